#pragma once
// The local API service: the HTTP face of the orchestrator on 127.0.0.1:8770.
//
// Threads: one event loop (loop(), run by serve() on the caller's thread) accepts connections,
// runs the connection coroutines, the routes registered with on_loop() and the shutdown hooks.
// Blocking routes run on one of two pools, so that neither the loop nor the quick local routes
// ever wait behind a slow peer:
// - on_worker(): the worker pool, for quick local work (the stores, the transcript buffer);
// - on_remote(): the remote pool, for routes that wait on a remote peer or an external program
//   (the backend, a hosted API, a helper command). Its fixed size is also the cap on how many
//   such waits run at once; further requests queue for a free thread, and local routes keep
//   answering meanwhile.
// The route table is filled during construction and only read afterwards.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_layer.h"
#include "kolmir/http_server.h"
#include "kolmir_client.h"
#include "local_stores.h"
#include "target_platform.h"
#include "transcript_buffer.h"

namespace kolmir {

// SIGTERM, SIGINT and SIGHUP held pending for the calling thread and every thread it starts from
// now on. The orchestrator calls it first thing, so a stop asked for while it starts is kept until
// `LocalApiService::serve` can handle it (exit 0 like any stop) instead of killing it half-started.
void hold_stop_signals();


class Settings;

inline constexpr const char* SERVICE_TITLE = "KOLMIR desktop orchestrator";
inline constexpr const char* DEFAULT_SERVER_URL = "http://127.0.0.1:8000";
inline constexpr const char* ALLOWED_ORIGINS[] = {"app://localhost", "http://localhost:1420"};

class LocalApiService {
  public:
    using Request = http::Request;
    using Response = http::Response;
    using BlockingHandler = std::function<Response(const Request&)>;
    using LoopHandler = std::function<boost::asio::awaitable<Response>(const Request&)>;

    struct Options {
        std::string host = "127.0.0.1";
        std::uint16_t port = 8770;
        std::size_t worker_threads = 8;  // quick local routes
        std::size_t remote_threads = 8;  // routes waiting on a remote peer or a program
        std::chrono::milliseconds shutdown_grace{5000};
        std::chrono::seconds read_timeout{30};  // a client must send a whole request within this
        bool handle_signals = false;            // SIGTERM, SIGINT and SIGHUP start the shutdown
        // Makes the audio backend at its first use: the platform's (PortAudio on the macOS path,
        // the sound server on Linux) unless a test gives another.
        audio::AudioLayer::BackendFactory audio_backend;
    };

    // Reads KOLMIR_SERVER_URL, KOLMIR_DATA_DIR and KOLMIR_PLATFORM, creates the data directory, opens the
    // transcript buffer and registers the routes.
    LocalApiService(Settings& settings, Options options);
    ~LocalApiService();
    LocalApiService(const LocalApiService&) = delete;
    LocalApiService& operator=(const LocalApiService&) = delete;

    // Route table: one line per route (see routes.cpp). A path ending in "/*" matches every path
    // below it ("/transcripts/*": "/transcripts/12").
    // A quick local route, on the worker pool.
    void on_worker(boost::beast::http::verb method, std::string path, BlockingHandler handler);
    // A route that waits on a remote peer or an external program, on the remote pool.
    void on_remote(boost::beast::http::verb method, std::string path, BlockingHandler handler);
    void on_loop(boost::beast::http::verb method, std::string path, LoopHandler handler);
    // Runs once, on the serving thread, after the address is bound and before the first request.
    void add_startup_hook(std::function<void()> hook);
    // Runs once on the remote pool as soon as the service serves (after the start-up hooks), so
    // that work waiting on a remote peer never holds up the start. The shutdown waits for it
    // within its grace period like for a request; a task still running then is abandoned with the
    // requests (serve() returns false), and a long task should look at stopping() between steps.
    void add_serving_task(std::function<void()> task);
    // Runs on the event loop when the service shuts down, before in-flight requests are awaited.
    void add_shutdown_hook(std::function<boost::asio::awaitable<void>()> hook);
    // Turns true once the shutdown has been asked for; readable from any thread.
    const std::atomic<bool>& stopping() const { return stopping_; }

    // Binds host:port; throws boost::system::system_error when that fails.
    void bind();
    std::uint16_t port() const;
    // Runs the start-up hooks, then serves until shutdown. Returns true when every request in
    // progress and every serving task finished within the grace period (the pools are then
    // joined).
    bool serve();
    // Starts the shutdown; callable from any thread and from signal-driven code.
    void request_shutdown();

    const std::string& server_url() const { return server_url_; }
    // The desktop served (KOLMIR_PLATFORM, read once at construction).
    TargetPlatform platform() const { return platform_; }
    // A backend client carrying the stored token (none when nobody is signed in); made afresh
    // for every use so that sign-in and sign-out take effect on the next request.
    KolmirClient get_client() const;
    // A backend client without credentials, for sign-in.
    KolmirClient client_without_token() const;
    const LocalStores& stores() const { return stores_; }
    TranscriptBuffer& buffer() { return *buffer_; }
    Settings& settings() { return settings_; }
    // The process's audio layer (devices, captures); brought up at first use.
    audio::AudioLayer& audio() { return *audio_; }
    boost::asio::io_context& loop() { return loop_; }
    boost::asio::thread_pool& pool() { return pool_; }
    // For work that waits on a remote peer or an external program (e.g. a sync pass).
    boost::asio::thread_pool& remote_pool() { return remote_pool_; }

  private:
    struct Route;
    boost::asio::awaitable<Response> dispatch(Request& request);
    boost::asio::awaitable<void> shutdown_sequence();
    bool host_allowed(const std::string& host) const;
    double backend_timeout_s() const;

    Settings& settings_;
    Options options_;
    std::string server_url_;
    TargetPlatform platform_;
    LocalStores stores_;
    std::unique_ptr<TranscriptBuffer> buffer_;
    std::unique_ptr<audio::AudioLayer> audio_;

    boost::asio::io_context loop_{1};
    boost::asio::thread_pool pool_;         // on_worker routes
    boost::asio::thread_pool remote_pool_;  // on_remote routes
    std::unique_ptr<http::Server> server_;
    std::vector<Route> routes_;
    std::vector<std::function<void()>> startup_hooks_;
    std::vector<std::function<boost::asio::awaitable<void>()>> shutdown_hooks_;
    std::vector<std::function<void()>> serving_tasks_;
    std::atomic<int> serving_tasks_running_{0};  // decremented by the remote pool's threads
    std::atomic<bool> stopping_{false};
    bool shutting_down_ = false;  // event loop only
};

// Every route of the service, registered on `api`.
void register_routes(LocalApiService& api);

}  // namespace kolmir
