#include "kolmir/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <optional>

#include "kolmir/log.h"
#include "kolmir/text.h"

namespace kolmir::http {

namespace beast = boost::beast;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string Request::header(std::string_view name) const {
    const auto it = headers.find(beast::string_view(name.data(), name.size()));
    if (it == headers.end())
        return {};
    return std::string(it->value());
}

Response Response::json(unsigned status, const Json& value) {
    Response r;
    r.status = status;
    r.body = json_text(value);
    return r;
}

Response Response::text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(body);
    return r;
}

struct Server::Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    bool busy = false;  // a request is being handled
};

namespace {

class ChunkWriter final : public StreamWriter {
  public:
    ChunkWriter(beast::tcp_stream& stream, std::chrono::seconds timeout)
        : stream_(stream), timeout_(timeout) {}

    asio::awaitable<bool> write(std::string_view piece) override {
        if (gone_)
            co_return false;
        if (piece.empty())
            co_return true;  // an empty chunk would end the body
        stream_.expires_after(timeout_);
        auto [ec, n] = co_await asio::async_write(
            stream_, bhttp::make_chunk(asio::const_buffer(piece.data(), piece.size())), use_tuple);
        stream_.expires_never();
        if (ec)
            gone_ = true;
        co_return !gone_;
    }
    bool gone() const { return gone_; }

  private:
    beast::tcp_stream& stream_;
    std::chrono::seconds timeout_;
    bool gone_ = false;
};

// Completes when the peer closes its side (or the connection breaks) while a stream runs.
asio::awaitable<void> wait_for_peer_close(beast::tcp_stream& stream) {
    char scratch[512];
    for (;;) {
        auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(scratch), use_tuple);
        if (ec)
            co_return;
    }
}

// Reads and drops whatever the peer still sends, until it closes or the stream's timer expires.
asio::awaitable<void> drain_until_close(beast::tcp_stream& stream) {
    char scratch[4096];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec)
            co_return;
    }
}

bhttp::response<bhttp::string_body> make_head(const Response& res) {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), 11};
    out.set(bhttp::field::server, "kolmir");
    // Header values may carry text from outside (an echoed request header, a peer's reply):
    // one with CR or LF would end the header early and let that text write header fields.
    const auto insert = [&out](std::string_view name, std::string_view value) {
        if (!is_http_token(name) || !is_safe_header_value(value)) {
            log_error_line("[http] ERROR: header " + to_valid_utf8(name) +
                           " dropped from an answer: it holds characters a header cannot carry");
            return;
        }
        out.insert(beast::string_view(name.data(), name.size()),
                   beast::string_view(value.data(), value.size()));
    };
    insert("Content-Type", res.content_type);
    for (const auto& [name, value] : res.headers)
        insert(name, value);
    return out;
}

// True for the errors that say the process (or the system) is out of descriptors or buffers:
// accepting again at once would fail again at once.
// (Compared by value: comparing with an errc condition trips UBSan's vptr check on Boost
// 1.81's constexpr generic category.)
bool out_of_resources(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category())
        return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

// Reads one request whole, with every part the peer sends bounded:
// - the buffer never holds more unparsed bytes than the header limit, so a header section, a
//   chunk-size line, a chunk extension or a trailer section that never ends is cut off there
//   (body data goes to the parser as it arrives and never piles up);
// - chunk extensions together count against the header limit;
// - everything after the header (chunk framing, extensions and trailers included) counts
//   against the body limit, like the body itself.
// Returns the error (none for a whole request) and whether any byte of a request arrived.
asio::awaitable<std::pair<boost::system::error_code, bool>> read_request(
    beast::tcp_stream& stream, beast::flat_buffer& buffer,
    bhttp::request_parser<bhttp::string_body>& parser, const ServerOptions& options) {
    std::size_t extension_bytes = 0;
    auto count_extensions = [&extension_bytes, &options](std::uint64_t,
                                                         beast::string_view extensions,
                                                         boost::system::error_code& ec) {
        extension_bytes += extensions.size();
        if (extension_bytes > options.header_limit)
            ec = bhttp::error::header_limit;
    };
    parser.header_limit(options.header_limit);
    parser.body_limit(options.body_limit);
    parser.on_chunk_header(count_extensions);

    std::size_t consumed = 0;
    std::optional<std::size_t> header_bytes;
    while (!parser.is_done()) {
        auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
        consumed += n;
        if (!header_bytes && parser.is_header_done())
            header_bytes = consumed;
        if (ec)
            co_return std::pair{ec, consumed > 0 || buffer.size() > 0};
        if (header_bytes && consumed - *header_bytes > options.body_limit) {
            co_return std::pair{boost::system::error_code(bhttp::error::body_limit), true};
        }
    }
    co_return std::pair{boost::system::error_code(), true};
}

Response refusal(unsigned status, const std::string& detail) {
    return Response::json(status, Json{{"detail", detail}});
}

}  // namespace

Server::Server(asio::io_context& loop, ServerOptions options, Dispatcher dispatcher,
               RequestLogger logger)
    : loop_(loop),
      options_(std::move(options)),
      dispatcher_(std::move(dispatcher)),
      logger_(std::move(logger)),
      acceptor_(loop),
      accept_pause_(loop) {}

Server::~Server() = default;

void Server::listen() {
    const tcp::endpoint endpoint(asio::ip::make_address(options_.host), options_.port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

std::uint16_t Server::port() const {
    return acceptor_.local_endpoint().port();
}

void Server::start() {
    asio::co_spawn(loop_, accept_loop(), asio::detached);
}

void Server::stop() {
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    accept_pause_.cancel();
    for (auto& weak : connections_) {
        if (auto conn = weak.lock(); conn && !conn->busy) {
            conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            conn->stream.socket().close(ignored);
        }
    }
}

asio::awaitable<void> Server::wait_until_idle(std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    asio::steady_timer poll(loop_);
    while (active_requests_ > 0 && std::chrono::steady_clock::now() < deadline) {
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(use_tuple);
    }
}

asio::awaitable<void> Server::accept_loop() {
    bool paused = false;  // logged once per shortage, not once per try
    while (!stopping_) {
        auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
        if (ec) {
            if (stopping_ || ec == asio::error::operation_aborted)
                break;
            if (out_of_resources(ec)) {
                // The pending connection stays in the backlog and the listening socket stays
                // readable: trying again at once would spin. Keep serving the connections we
                // have and try again shortly.
                if (!paused)
                    log_error_line("[http] cannot accept connections (" + ec.message() +
                                   "): trying again every " +
                                   std::to_string(ACCEPT_RETRY_PAUSE.count()) + " ms");
                paused = true;
                accept_pause_.expires_after(ACCEPT_RETRY_PAUSE);
                co_await accept_pause_.async_wait(use_tuple);
            }
            continue;  // e.g. a connection reset before it was accepted
        }
        if (paused)
            log_line("[http] accepting connections again");
        paused = false;
        auto conn = std::make_shared<Connection>(std::move(socket));
        connections_.remove_if([](const auto& w) { return w.expired(); });
        connections_.push_back(conn);
        asio::co_spawn(loop_, serve_connection(conn), asio::detached);
    }
}

asio::awaitable<void> Server::serve_connection(std::shared_ptr<Connection> conn) {
    auto& stream = conn->stream;
    // Holds what the parser has not taken yet; bounded so that no part of a request can pile up.
    beast::flat_buffer buffer(options_.header_limit);
    while (!stopping_) {
        bhttp::request_parser<bhttp::string_body> parser;
        stream.expires_after(options_.read_timeout);
        auto [read_ec, got_bytes] = co_await read_request(stream, buffer, parser, options_);
        stream.expires_never();
        if (read_ec) {
            // Answer what can be answered; anything else (timeout, close) just ends the
            // connection.
            Response res;
            if (read_ec == bhttp::error::body_limit) {
                res = refusal(413, "request body is larger than " +
                                       std::to_string(options_.body_limit) + " bytes");
            } else if (read_ec == bhttp::error::header_limit ||
                       read_ec == bhttp::error::buffer_overflow) {
                res = refusal(431, "request header fields are too large");
            } else if (read_ec != bhttp::error::end_of_stream &&
                       read_ec != asio::error::operation_aborted &&
                       read_ec != beast::error::timeout && read_ec != asio::error::eof &&
                       read_ec != asio::error::connection_reset && got_bytes) {
                res = refusal(400, "malformed request: " + read_ec.message());
            } else {
                break;
            }
            auto out = make_head(res);
            out.body() = res.body;
            out.keep_alive(false);
            out.prepare_payload();
            stream.expires_after(options_.write_timeout);
            co_await bhttp::async_write(stream, out, use_tuple);
            // Closing with unread request bytes pending would reset the connection and could
            // destroy the answer before the client reads it: read and drop the rest first.
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream.expires_after(std::chrono::seconds(2));
            co_await drain_until_close(stream);
            break;
        }

        auto message = parser.release();
        // Read before the header is moved into the request below.
        const bool keep_alive = message.keep_alive();
        Request req;
        req.method = message.method();
        req.method_text = std::string(message.method_string());
        req.target = std::string(message.target());
        req.path = req.target.substr(0, req.target.find('?'));
        req.has_body = message.has_content_length() || message.chunked();
        req.body = std::move(message.body());
        req.headers = std::move(message.base());

        conn->busy = true;
        ++active_requests_;
        Response res;
        try {
            res = co_await dispatcher_(req);
        } catch (const std::exception& e) {
            log_error_line(std::string("[http] ERROR: unhandled failure in ") + req.method_text +
                           " " + req.path + ": " + e.what());
            res = Response::text(500, "Internal Server Error");
        }
        if (logger_)
            logger_(req, res.status);
        if (res.close_without_answer) {
            --active_requests_;
            conn->busy = false;
            break;
        }

        auto out = make_head(res);
        // A HEAD answer has no body whatever the route answered: its header says what the body
        // would have been, and the client reads none.
        const bool head_only = req.method == bhttp::verb::head;
        const bool keep = keep_alive && !stopping_ && !res.stream;
        out.keep_alive(keep);
        bool ok = true;
        if (res.stream && !head_only) {
            out.chunked(true);
            out.set(bhttp::field::cache_control, "no-cache");
            bhttp::response_serializer<bhttp::string_body> serializer(out);
            stream.expires_after(options_.write_timeout);
            auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
            stream.expires_never();
            if (!ec) {
                ChunkWriter writer(stream, options_.write_timeout);
                // The stream ends when the producer is done or the client leaves, whichever
                // comes first; the other side is cancelled.
                co_await (res.stream(writer) || wait_for_peer_close(stream));
                if (!writer.gone()) {
                    stream.expires_after(options_.write_timeout);
                    co_await asio::async_write(stream, bhttp::make_chunk_last(), use_tuple);
                }
            }
            ok = false;
        } else {
            if (head_only) {
                if (!res.stream)
                    out.content_length(res.body.size());
            } else {
                out.body() = std::move(res.body);
                out.prepare_payload();
            }
            stream.expires_after(options_.write_timeout);
            auto [ec, n] = co_await bhttp::async_write(stream, out, use_tuple);
            stream.expires_never();
            ok = !ec;
        }
        --active_requests_;
        conn->busy = false;
        if (!ok || !keep)
            break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

}  // namespace kolmir::http
