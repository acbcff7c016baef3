#pragma once
// A stand-in web server on 127.0.0.1 (a free port) for the installer's download sources and the
// advisor's API: each request is recorded and answered by the test's handler, optionally late.
//
// Threads: the server runs its own event loop thread; the handler runs there. requests() may be
// read from the test's thread at any time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "kolmir/http_server.h"

namespace kolmir::testing {

struct Seen {
    std::string method;
    std::string target;
    std::string body;
    std::string user_agent;
    std::string header(const std::string& name) const;
    boost::beast::http::fields headers;
};

struct Reply {
    http::Response response;
    std::chrono::milliseconds delay{0};  // wait this long before answering
};

class LoopbackServer {
  public:
    using Handler = std::function<Reply(const http::Request&)>;

    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& target) const;
    std::vector<Seen> requests() const;

  private:
    boost::asio::io_context loop_{1};
    Handler handler_;
    std::unique_ptr<http::Server> server_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;  // guarded by mutex_
    std::thread thread_;
};

// A plain answer with a status and a body.
Reply answer(unsigned status, std::string body, std::string content_type = "text/plain");

}  // namespace kolmir::testing
