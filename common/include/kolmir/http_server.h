#pragma once
// A small HTTP/1.1 server on Boost.Beast: one event loop (the caller's io_context) accepts
// connections and runs one coroutine per connection; what a request does is decided by the
// dispatcher the owner supplies. Blocking work is handed to a thread pool with run_blocking().
//
// Threads: everything in Server runs on the io_context's single thread (the event loop), except
// the constructor, listen() and port(), which the owner calls before the loop runs.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kolmir/json.h"

namespace kolmir::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

struct Request {
    bhttp::verb method = bhttp::verb::unknown;
    std::string method_text;
    std::string target;  // as sent, with the query
    std::string path;    // target without query
    bhttp::fields headers;
    std::string body;
    bool has_body = false;  // a body was sent (Content-Length or chunked), even an empty one

    std::string header(std::string_view name) const;
};

class StreamWriter;

struct Response {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // For a streamed answer: called after the header went out; it writes the body in pieces and
    // returns when the stream is over. The stream also ends when the client goes away.
    std::function<asio::awaitable<void>(StreamWriter&)> stream;
    // Close the connection without writing anything, as a server that died mid-request would
    // (the dev backend imitates such failures).
    bool close_without_answer = false;

    static Response json(unsigned status, const Json& value);
    static Response text(unsigned status, std::string body);
};

// Writes pieces of a streamed (chunked) answer. Owned by the connection; event loop only.
class StreamWriter {
  public:
    virtual ~StreamWriter() = default;
    // Writes one piece; false when the client has gone.
    virtual asio::awaitable<bool> write(std::string_view piece) = 0;
};

using Dispatcher = std::function<asio::awaitable<Response>(Request&)>;
// Called after each answered request (event loop): for a per-request log line.
using RequestLogger = std::function<void(const Request&, unsigned status)>;

// How long accepting rests when the process has run out of descriptors (EMFILE, ENFILE).
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

// Limits on what a client may send. A chunked request's framing counts too: chunk extensions
// (together) and an unfinished chunk-size line or trailer section against the header limit
// (431), everything after the header against the body limit (413).
struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::size_t body_limit = 16 * 1024 * 1024;
    std::uint32_t header_limit = 16 * 1024;
    std::chrono::seconds read_timeout{30};   // for reading one whole request
    std::chrono::seconds write_timeout{30};  // for writing one answer (or one streamed piece)
};

class Server {
  public:
    Server(asio::io_context& loop, ServerOptions options, Dispatcher dispatcher,
           RequestLogger logger = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; throws boost::system::system_error when the address cannot be bound.
    void listen();
    std::uint16_t port() const;

    // Starts the accept loop on the event loop.
    void start();
    // Stops accepting and closes connections that are idle between requests; requests in
    // progress finish and their connections close after answering. Event loop only.
    void stop();
    // Requests being handled right now (streams included). Event loop only.
    std::size_t active_requests() const { return active_requests_; }
    // Completes when no request is being handled any more, or when `grace` has passed.
    asio::awaitable<void> wait_until_idle(std::chrono::milliseconds grace);

  private:
    struct Connection;
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn);

    asio::io_context& loop_;
    ServerOptions options_;
    Dispatcher dispatcher_;
    RequestLogger logger_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_pause_;  // the rest after EMFILE/ENFILE
    bool stopping_ = false;
    std::size_t active_requests_ = 0;
    std::list<std::weak_ptr<Connection>> connections_;
};

}  // namespace kolmir::http
