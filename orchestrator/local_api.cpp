/*
 * Hosts the local HTTP API: it owns the stores, the audio layer, the event loop and two thread
 * pools, and routes each request to a handler on one of them. The register functions fill routes_
 * and the hook lists; bind() then opens the port and serve() runs the loop until a shutdown is
 * requested. dispatch() runs on the loop, checks who is calling, picks the route and turns
 * exceptions into answers. shutdown_sequence() stops the server, runs the hooks, waits a limited
 * time for work to finish and stops the loop, which lets serve() return.
 */
#include "local_api.h"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <csignal>

#include "api_errors.h"
#include "audio/portaudio_backend.h"
#include "audio/pulse_backend.h"
#include "kolmir/log.h"
#include "kolmir/run_blocking.h"
#include "kolmir/settings.h"
#include "memory_return.h"

namespace kolmir {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Request = http::Request;
using Response = http::Response;

// dispatch() tests `blocking` to tell the two kinds apart; when it is set, pool must point to a
// pool, and for a loop route pool stays null.
struct LocalApiService::Route {
    bhttp::verb method;
    std::string path;
    BlockingHandler blocking;  // exactly one of the two is set
    LoopHandler on_loop;
    boost::asio::thread_pool* pool = nullptr;  // where `blocking` runs
};

namespace {

// The cast to unsigned char matters: tolower() is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string to_lower(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The comparison is exact, so scheme, host and port all have to agree with an entry of the list.
bool origin_allowed(const std::string& origin) {
    for (const char* allowed : ALLOWED_ORIGINS) {
        if (origin == allowed)
            return true;
    }
    return false;
}

Response detail(unsigned status, const std::string& message) {
    return Response::json(status, Json{{"detail", message}});
}

// Turns what a handler threw into the answer of the error convention.
Response answer_for_current_exception(const Request& request) {
    // The bare throw rethrows the exception being handled, so this may be called only from inside
    // a catch block; elsewhere it would end the process. HttpError and ValidationError come first
    // because their content is meant for the caller. The text of other exceptions goes to the log,
    // and the caller gets a fixed 500.
    try {
        throw;
    } catch (const HttpError& e) {
        return detail(e.status(), e.detail());
    } catch (const ValidationError& e) {
        return Response::json(422, Json{{"detail", e.problems()}});
    } catch (const std::exception& e) {
        log_error_line("[orchestrator] ERROR: " + request.method_text + " " + request.path +
                       " failed: " + e.what());
        return Response::text(500, "Internal Server Error");
    } catch (...) {
        log_error_line("[orchestrator] ERROR: " + request.method_text + " " + request.path +
                       " failed with an unknown error");
        return Response::text(500, "Internal Server Error");
    }
}

// Runs on the pool thread and converts the exception there, so a failing handler comes back to the
// loop as an ordinary Response.
Response run_guarded(const LocalApiService::BlockingHandler& handler, const Request& request) {
    try {
        return handler(request);
    } catch (...) {
        return answer_for_current_exception(request);
    }
}

audio::AudioLayer::BackendFactory platform_audio_backend(TargetPlatform platform,
                                                         const Settings& settings) {
    if (platform == TargetPlatform::macos)
        return audio::make_portaudio_backend;
    // The server the user's session names, if the settings name one (else libpulse's own lookup).
    return [server = settings.get_nonempty_or("PULSE_SERVER", "")] {
        // The name was copied when the factory was made, so later changes to the settings do not
        // affect it.
        return audio::make_pulse_backend(server);
    };
}

}  // namespace

LocalApiService::LocalApiService(Settings& settings, Options options)
    : settings_(settings),
      options_(std::move(options)),
      server_url_(settings.get_nonempty_or("KOLMIR_SERVER_URL", DEFAULT_SERVER_URL)),
      platform_(read_target_platform(settings)),
      stores_(resolve_user_data_dir(settings)),
      buffer_(std::make_unique<TranscriptBuffer>(stores_.buffer_path())),
      audio_(std::make_unique<audio::AudioLayer>(
          settings, options_.audio_backend ? options_.audio_backend
                                           : platform_audio_backend(platform_, settings))),
      pool_(options_.worker_threads),
      remote_pool_(options_.remote_threads) {
    http::ServerOptions server_options;
    server_options.host = options_.host;
    server_options.port = options_.port;
    server_options.read_timeout = options_.read_timeout;
    auto dispatcher = [this](Request& request) { return dispatch(request); };
    auto logger = [](const Request& request, unsigned status) {
        log_line("[http] " + request.method_text + " " + request.path + " " +
                 std::to_string(status));
    };
    server_ = std::make_unique<http::Server>(loop_, server_options, dispatcher, logger);
    // Registration comes last because it works on a fully built service: routes store the
    // addresses of pool_ and remote_pool_.
    register_routes(*this);
}

// Both pools are told to stop before either is joined, so jobs still queued are dropped while the
// joins wait for jobs already running. The joins must be done before the members those jobs use
// are destroyed.
LocalApiService::~LocalApiService() {
    pool_.stop();
    remote_pool_.stop();
    pool_.join();
    remote_pool_.join();
}

void LocalApiService::on_worker(bhttp::verb method, std::string path, BlockingHandler handler) {
    routes_.push_back(Route{method, std::move(path), std::move(handler), {}, &pool_});
}

// Same as on_worker() but on a separate pool, so handlers that wait long here do not use up the
// threads of the other routes.
void LocalApiService::on_remote(bhttp::verb method, std::string path, BlockingHandler handler) {
    routes_.push_back(Route{method, std::move(path), std::move(handler), {}, &remote_pool_});
}

// The handler runs on the event loop itself, so it must not block: other requests and timers wait
// while it computes.
void LocalApiService::on_loop(bhttp::verb method, std::string path, LoopHandler handler) {
    routes_.push_back(Route{method, std::move(path), {}, std::move(handler), nullptr});
}

void LocalApiService::add_startup_hook(std::function<void()> hook) {
    startup_hooks_.push_back(std::move(hook));
}

void LocalApiService::add_serving_task(std::function<void()> task) {
    serving_tasks_.push_back(std::move(task));
}

void LocalApiService::add_shutdown_hook(std::function<asio::awaitable<void>()> hook) {
    shutdown_hooks_.push_back(std::move(hook));
}

// Text that is not a number, zero or a negative value falls back to the default: "0.5" gives half
// a second, while "0" and "abc" give DEFAULT_BACKEND_TIMEOUT_S.
double LocalApiService::backend_timeout_s() const {
    // Tests shorten the wait through KOLMIR_BACKEND_TIMEOUT_S; the application keeps 20 s.
    const auto text = settings_.get("KOLMIR_BACKEND_TIMEOUT_S");
    if (text && !text->empty()) {
        try {
            const double seconds = std::stod(*text);
            if (seconds > 0)
                return seconds;
        } catch (const std::exception&) {
        }
    }
    return DEFAULT_BACKEND_TIMEOUT_S;
}

// The session is loaded on each call, so a client made after a sign-in or sign-out uses the token
// stored at that time. An empty token becomes nullopt.
KolmirClient LocalApiService::get_client() const {
    const std::string token = stored_token(stores_.load_session());
    return KolmirClient(server_url_, token.empty() ? std::nullopt : std::optional(token),
                        backend_timeout_s());
}

KolmirClient LocalApiService::client_without_token() const {
    return KolmirClient(server_url_, std::nullopt, backend_timeout_s());
}

// Separate from serve(), which only starts the server, so bind() has to be called first.
void LocalApiService::bind() {
    server_->listen();
}

std::uint16_t LocalApiService::port() const {
    return server_->port();
}

bool LocalApiService::host_allowed(const std::string& host) const {
    // Only our own address: a page on another name that resolves to 127.0.0.1 (DNS rebinding)
    // sends its own name here.
    const std::string port_text = std::to_string(port());
    // The port must be present and equal to ours: with port 8770, "LocalHost:8770" passes, while
    // "localhost", "localhost:80" and a missing Host header are refused.
    const std::string h = to_lower(host);
    return h == "127.0.0.1:" + port_text || h == "localhost:" + port_text;
}

// The order matters: Host and Origin are checked before any handler can run, and those refusals
// return at once without permission headers. A request with no Origin header, as from a
// command-line tool, passes the second check. Everything later sets response and falls through to
// the end, where an allowed origin gets its headers even on a 404 or 500, so the page can read the
// error.
asio::awaitable<Response> LocalApiService::dispatch(Request& request) {
    const std::string origin = request.header("Origin");
    const bool cross_origin_allowed = !origin.empty() && origin_allowed(origin);

    if (!host_allowed(request.header("Host"))) {
        co_return detail(403, "requests must be addressed to 127.0.0.1:" + std::to_string(port()) +
                                  " or localhost:" + std::to_string(port()));
    }
    // The permission headers only stop a foreign page from reading answers; refusing its
    // requests outright also stops it from changing anything.
    if (!origin.empty() && !cross_origin_allowed) {
        co_return detail(403, "origin " + origin + " is not allowed to call this service");
    }

    Response response;
    const std::string preflight_method = request.header("Access-Control-Request-Method");
    // A browser's preflight is answered here without looking at the routes. An OPTIONS request
    // without Access-Control-Request-Method is not a preflight and goes through routing like any
    // other.
    if (request.method == bhttp::verb::options && !preflight_method.empty()) {
        if (preflight_method != "GET" && preflight_method != "POST") {
            response = Response::text(400, "Disallowed CORS method");
        } else {
            response = Response::text(200, "OK");
            response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST");
            const std::string requested = request.header("Access-Control-Request-Headers");
            if (!requested.empty()) {
                response.headers.emplace_back("Access-Control-Allow-Headers", requested);
            }
            response.headers.emplace_back("Access-Control-Max-Age", "600");
        }
    } else {
        // The loop does not stop at the first hit, so when several routes fit the path and method,
        // the one registered last wins. path_known separates a wrong method (405) from an unknown
        // path (404). routes_ is read without a lock and match is used across co_await, so
        // registration must be finished before serving starts.
        const Route* match = nullptr;
        bool path_known = false;
        for (const auto& route : routes_) {
            // A path ending in "/*" takes everything below it (the handler reads the rest).
            const bool matches =
                route.path.ends_with("/*")
                    ? request.path.starts_with(
                          std::string_view(route.path).substr(0, route.path.size() - 1))
                    : route.path == request.path;
            if (!matches)
                continue;
            path_known = true;
            if (route.method == request.method)
                match = &route;
        }
        if (!match) {
            response = path_known ? detail(405, "Method Not Allowed") : detail(404, "Not Found");
        } else if (match->blocking) {
            const BlockingHandler* handler = &match->blocking;
            // request is captured by reference, which works because this coroutine stays suspended
            // at the co_await below while the job uses it.
            auto job = [handler, &request] {
                Response answer = run_guarded(*handler, request);
                // What a large body was parsed into is freed by now, on this thread's arena.
                if (request.body.size() >= LARGE_WORK_BYTES ||
                    answer.body.size() >= LARGE_WORK_BYTES)
                    release_free_memory();
                return answer;
            };
            response = co_await run_blocking(*match->pool, job);
        } else {
            std::exception_ptr failure;
            try {
                // Exceptions of loop handlers get the same conversion as those of pool handlers in
                // run_guarded().
                response = co_await match->on_loop(request);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (...) {
                    response = answer_for_current_exception(request);
                }
            }
        }
    }
    if (cross_origin_allowed) {
        response.headers.emplace_back("Access-Control-Allow-Origin", origin);
        // The answer depends on the Origin header, so a cache must not hand it to a page of
        // another origin.
        response.headers.emplace_back("Vary", "Origin");
    }
    co_return response;
}

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

// The mask applies to the calling thread and is inherited by threads it creates afterwards. Call
// this before the service is constructed, so that the pool threads start with the signals blocked;
// a signal that arrives meanwhile stays pending until serve() unblocks it.
void hold_stop_signals() {
    sigset_t stops = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

// Blocks the calling thread until shutdown. Returns true when no request and no serving task is
// left, and only then joins the pools, since a join would otherwise wait for the job that outlived
// the grace period.
bool LocalApiService::serve() {
    for (const auto& hook : startup_hooks_)
        hook();

    std::unique_ptr<asio::signal_set> signals;
    if (options_.handle_signals) {
        signals = std::make_unique<asio::signal_set>(loop_, SIGTERM, SIGINT, SIGHUP);
        // The wait is armed once. A second signal during shutdown is still caught by the signal
        // set, so it neither starts another shutdown nor kills the process.
        signals->async_wait([this](const boost::system::error_code& ec, int signal_number) {
            if (ec)
                return;
            const char* name = signal_number == SIGTERM  ? "SIGTERM"
                               : signal_number == SIGINT ? "SIGINT"
                                                         : "SIGHUP";
            log_line(std::string("[orchestrator] received ") + name + ", shutting down");
            request_shutdown();
        });
        // The handler is in place: a stop held during start-up is delivered now, to this thread
        // (the others keep the signals blocked).
        sigset_t stops = stop_signals();
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    }
    server_->start();
    for (const auto& task : serving_tasks_) {
        // Counted before the post, so a task still queued already holds up the shutdown. The
        // matching decrement comes after the catch blocks and is reached even when the task
        // throws.
        ++serving_tasks_running_;
        asio::post(remote_pool_, [this, task] {
            try {
                task();
            } catch (const std::exception& e) {
                log_error_line(std::string("[orchestrator] ERROR: a background task failed: ") +
                               e.what());
            } catch (...) {
                log_error_line("[orchestrator] ERROR: a background task failed");
            }
            --serving_tasks_running_;
        });
    }
    // Returns once shutdown_sequence() has called loop_.stop().
    loop_.run();
    const bool clean = server_->active_requests() == 0 && serving_tasks_running_ == 0;
    if (clean) {
        pool_.join();
        remote_pool_.join();
    }
    return clean;
}

// stopping_ is set at once, while the rest is posted to the loop. shutting_down_ is therefore read
// and written only there, and repeated requests start a single sequence.
void LocalApiService::request_shutdown() {
    stopping_ = true;
    auto begin = [this]() {
        if (shutting_down_)
            return;
        shutting_down_ = true;
        asio::co_spawn(loop_, shutdown_sequence(), asio::detached);
    };
    asio::post(loop_, begin);
}

// Hooks run one after another in the order they were added, and one that fails is logged without
// keeping the next from running.
asio::awaitable<void> LocalApiService::shutdown_sequence() {
    server_->stop();
    for (const auto& hook : shutdown_hooks_) {
        std::exception_ptr failure;
        try {
            co_await hook();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            log_error_line("[orchestrator] ERROR: a shutdown step failed");
    }
    // The deadline is fixed after the hooks and before the wait, so hooks do not use up the grace
    // period but requests do: with a grace of 5 s and requests done after 2 s, serving tasks have
    // 3 s left.
    const auto deadline = std::chrono::steady_clock::now() + options_.shutdown_grace;
    co_await server_->wait_until_idle(options_.shutdown_grace);
    if (server_->active_requests() > 0) {
        log_error_line("[orchestrator] WARN: " + std::to_string(server_->active_requests()) +
                       " request(s) still running at shutdown");
    }
    // A serving task (the start-up sync pass) gets what is left of the same grace period.
    asio::steady_timer tick(loop_);
    // Polls every 20 ms with a timer instead of sleeping, so the loop stays free for other work.
    while (serving_tasks_running_ > 0 && std::chrono::steady_clock::now() < deadline) {
        tick.expires_after(std::chrono::milliseconds(20));
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (serving_tasks_running_ > 0)
        log_error_line("[orchestrator] WARN: a background task is still running at shutdown");
    // Has to be last: it ends loop_.run() even if work is left, and serve() then reports that
    // through its return value.
    loop_.stop();
}

}  // namespace kolmir
