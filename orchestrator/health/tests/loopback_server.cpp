/*
 * Runs an HTTP server on a thread of its own for tests: the constructor listens, starts the server
 * and launches the thread that drives loop_. A request is recorded in seen_, then handed to
 * handler_, whose Reply goes out after its delay. The test reads copies through requests(), with
 * mutex_ between the two threads.
 */
#include "loopback_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kolmir::testing {

namespace asio = boost::asio;

std::string Seen::header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    http::ServerOptions options;
    options.port = 0;
    auto dispatcher = [this](http::Request& request) -> asio::awaitable<http::Response> {
        {
            // The lock covers only the push and is released before handler_ runs, so a handler
            // that calls requests() does not deadlock.
            std::lock_guard lock(mutex_);
            seen_.push_back({request.method_text, request.target, request.body,
                             request.header("User-Agent"), request.headers});
        }
        Reply reply = handler_(request);
        if (reply.delay.count() > 0) {
            asio::steady_timer timer(loop_, reply.delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return reply.response;
    };
    server_ = std::make_unique<http::Server>(loop_, options, dispatcher);
    // With port 0 the system picks a free port, so port_ can be read only after listen().
    server_->listen();
    port_ = server_->port();
    server_->start();
    thread_ = std::thread([this] { loop_.run(); });
}

LoopbackServer::~LoopbackServer() {
    // The stop runs on the loop's own thread; join() then waits for run() to return before the
    // members are destroyed.
    asio::post(loop_, [this] {
        server_->stop();
        loop_.stop();
    });
    thread_.join();
}

std::string LoopbackServer::url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::vector<Seen> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

Reply answer(unsigned status, std::string body, std::string content_type) {
    http::Response response;
    response.status = status;
    response.body = std::move(body);
    response.content_type = std::move(content_type);
    return {std::move(response), std::chrono::milliseconds(0)};
}

}  // namespace kolmir::testing
