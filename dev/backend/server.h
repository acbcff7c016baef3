#pragma once
// kolmir-backend-dev's HTTP service: the backend routes (sign-in, entities, ingest), the /admin
// routes that inject faults and show what arrived, and the shutdown sequence.
//
// Threads: one event loop (run by serve() on the caller's thread) accepts connections, runs the
// dispatcher, the /admin routes that touch in-memory state, the fault delays and the shutdown.
// Everything that touches SQLite runs on a small worker pool (run_blocking). The fault plan, the
// request log and the set of waiting timers belong to the event loop; the configuration is
// read-only after construction; the store locks for itself.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "faults.h"
#include "kolmir/http_server.h"
#include "store.h"

namespace kolmir::backend_dev {

class BackendDevServer {
  public:
    using Request = http::Request;
    using Response = http::Response;

    // Opens (or creates) backend.db in the configured data directory.
    explicit BackendDevServer(Config config);
    ~BackendDevServer();
    BackendDevServer(const BackendDevServer&) = delete;
    BackendDevServer& operator=(const BackendDevServer&) = delete;

    // Binds host:port; throws boost::system::system_error when that fails.
    void bind();
    std::uint16_t port() const;
    // Makes SIGTERM and SIGINT start the shutdown. Call it before announcing the address: a
    // signal sent right after the announcement then stops the server cleanly instead of
    // killing it.
    void watch_signals();
    // Serves until request_shutdown() (or SIGTERM/SIGINT with `handle_signals`), then waits for
    // the requests in progress (delayed answers are cut short) and returns.
    void serve(bool handle_signals);
    // Callable from any thread.
    void request_shutdown();

  private:
    using Handler = Response (BackendDevServer::*)(const Request&);
    struct Route {
        boost::beast::http::verb method;
        std::string path;
        Handler handler;
    };
    struct LoggedRequest;

    boost::asio::awaitable<Response> dispatch(Request& request);
    boost::asio::awaitable<Response> run_route(const Request& request);
    boost::asio::awaitable<Response> admin(const Request& request);
    // Waits on the event loop; false when the shutdown cut the wait short.
    boost::asio::awaitable<bool> wait(std::chrono::milliseconds delay);
    boost::asio::awaitable<void> shutdown_sequence();

    // Backend routes; run on the worker pool.
    Response health(const Request& request);
    Response login(const Request& request);
    Response list_entities(const Request& request);
    Response create_entity(const Request& request);
    Response ingest(const Request& request);
    // The account the request's bearer token belongs to; throws a 401 ApiError otherwise.
    const Account& authenticate(const Request& request);
    const Account* find_account(const std::string& email) const;

    const Config config_;
    BackendStore store_;
    std::vector<Route> routes_;  // filled in the constructor, read-only afterwards

    boost::asio::io_context loop_{1};
    boost::asio::thread_pool pool_{4};
    std::unique_ptr<http::Server> server_;
    std::unique_ptr<boost::asio::signal_set> signals_;  // set by watch_signals()

    // Event loop only.
    FaultPlan faults_;
    std::deque<std::shared_ptr<LoggedRequest>> request_log_;
    std::int64_t next_request_seq_ = 1;
    std::set<boost::asio::steady_timer*> waiting_;
    bool shutting_down_ = false;
};

}  // namespace kolmir::backend_dev
