/*
 * A WebSocket client over TLS, written as coroutines on Boost.Asio and Beast. connect must succeed
 * first and can be tried once per object; after that one reader, queued writers and an optional
 * keepalive share the Impl. The coroutines hold a shared_ptr to it, so destroying the WssClient
 * closes the socket while pending operations still have valid memory to finish in. Deadlines, the
 * keepalive, abort and the destructor all end waits by closing that socket, and flags or
 * lost_reason tell the woken code why. No lock guards this state, so calls and completions must
 * not run at the same time.
 */
#include "wss_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <optional>

#include "kolmir/text.h"
#include "loop_signal.h"

namespace kolmir::stt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so each step can choose its own message.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t MAX_REFUSAL_BODY = 200;  // characters of a refusal's body in the message
constexpr std::size_t READ_PIECE = 64 * 1024;

// 2000 ms reads "2 s", while 1500 ms stays "1500 ms" because whole seconds would lose the half.
std::string seconds_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// A refusal's body as a short, single-line, valid text for an error message.
std::string body_excerpt(const std::string& body) {
    std::string text = utf8_prefix(to_valid_utf8(body), MAX_REFUSAL_BODY);
    // Working byte by byte leaves multi-byte characters whole, since all their bytes are 0x80 or
    // above.
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = ' ';
    }
    text = trim(text);
    if (text.size() < body.size() && !text.empty())
        text += "…";
    return text;
}

}  // namespace

// Splits the text after the scheme at the first slash: host:8443/v1?x=1 gives host "host", port
// "8443" and target "/v1?x=1". Without a slash the target is "/".
WssUrl parse_wss_url(const std::string& url) {
    constexpr std::string_view scheme = "wss://";
    std::string lowered = url.substr(0, scheme.size());
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered != scheme)
        throw WssError("not a wss:// address: \"" + to_valid_utf8(url) + "\"");
    const std::string rest = url.substr(scheme.size());
    const auto path_at = rest.find('/');
    const std::string authority = rest.substr(0, path_at);
    WssUrl out;
    out.target = path_at == std::string::npos ? "/" : rest.substr(path_at);
    std::string port;
    // An IPv6 literal contains colons itself, so its brackets show where the port begins. The host
    // is stored without them, as the resolver needs it, and connect puts them back for the Host
    // header.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            throw WssError("bad address: \"" + to_valid_utf8(url) + "\"");
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                throw WssError("bad address: \"" + to_valid_utf8(url) + "\"");
            port = authority.substr(close + 2);
        }
    } else {
        const auto colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
    }
    // An @ would mean user information before the host, which is refused rather than taken as part
    // of the name.
    if (out.host.empty() || out.host.find('@') != std::string::npos)
        throw WssError("bad address: \"" + to_valid_utf8(url) + "\"");
    // A colon with nothing after it also ends here and gets the default port.
    if (port.empty()) {
        out.port = "443";
    } else {
        for (const char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                throw WssError("bad port in \"" + to_valid_utf8(url) + "\"");
        }
        // The length test runs first, so stoi sees at most five digits and cannot go out of range.
        if (port.size() > 5 || std::stoi(port) == 0 || std::stoi(port) > 65535)
            throw WssError("bad port in \"" + to_valid_utf8(url) + "\"");
        out.port = port;
    }
    // A space would end the target early in the HTTP request line, and a line break could start a
    // new header.
    for (const char c : out.target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F)
            throw WssError("bad path in \"" + to_valid_utf8(url) + "\"");
    }
    return out;
}

struct WssClient::Impl : std::enable_shared_from_this<Impl> {
    using Stream = websocket::stream<ssl::stream<tcp::socket>>;

    explicit Impl(asio::any_io_executor ex)
        : executor(ex),
          tls(ssl::context::tls_client),
          resolver(ex),
          keepalive_timer(ex),
          write_idle(ex) {}

    // Closes the socket (and stops a name lookup); pending operations end with errors.
    void close_socket() {
        resolver.cancel();
        // The stream is closed but not destroyed, because suspended operations still refer to it.
        // Nothing is sent to the peer, neither a close frame nor a TLS shutdown, and repeated
        // calls do no harm.
        if (stream) {
            error_code ignored;
            beast::get_lowest_layer(*stream).close(ignored);
        }
    }

    // Closes the socket when `timeout` passes before disarm(); fired() tells whether it did.
    class Deadline {
      public:
        Deadline(const std::shared_ptr<Impl>& impl, std::chrono::milliseconds timeout)
            : timer_(impl->executor, timeout), state_(std::make_shared<State>()) {
            // The handler owns shares of both Impl and State, so it may run after the Deadline
            // object is gone.
            auto on_expiry = [impl, state = state_](const error_code& ec) {
                // Cancelling a timer cannot recall a handler that is already queued with success;
                // the armed flag stops that one from closing a healthy connection.
                if (ec || !state->armed)
                    return;
                // Set before the socket closes, so the operation that fails as a result can be
                // reported as a timeout.
                state->fired = true;
                impl->close_socket();
            };
            timer_.async_wait(std::move(on_expiry));
        }
        ~Deadline() { disarm(); }
        void disarm() {
            state_->armed = false;
            timer_.cancel();
        }
        bool fired() const { return state_->fired; }

      private:
        struct State {
            bool armed = true;
            bool fired = false;
        };
        asio::steady_timer timer_;
        std::shared_ptr<State> state_;
    };

    // Each round waits one interval, pings, waits another and then looks for the pong. With 10 s
    // the first ping goes out at about 10 s, the verdict falls at 20 s and the next ping at 30 s.
    static asio::awaitable<void> keepalive(std::shared_ptr<Impl> self,
                                           std::chrono::milliseconds interval) {
        while (!self->stopped) {
            self->keepalive_timer.expires_after(interval);
            co_await self->keepalive_timer.async_wait(use_tuple);
            if (self->stopped)
                break;
            if (!self->reading)
                continue;  // pongs are only seen while a read is pending
            // Cleared before the ping is sent, so a pong from an earlier round cannot answer for
            // this one.
            self->pong_seen = false;
            auto [ping_error] = co_await self->stream->async_ping({}, use_tuple);
            if (ping_error || self->stopped)
                break;
            self->keepalive_timer.expires_after(interval);
            co_await self->keepalive_timer.async_wait(use_tuple);
            if (self->stopped)
                break;
            // If the read has ended meanwhile, a pong may be waiting unread in the socket, so
            // silence proves nothing and the round is dropped.
            if (!self->pong_seen && self->reading) {
                // Stored before closing, so that the pending read reports this cause and not the
                // bare socket error.
                self->lost_reason = "connection lost: no pong within " + seconds_text(interval);
                self->close_socket();
                break;
            }
        }
    }

    void stop_keepalive() {
        // The flag comes first because cancel() only wakes a wait in progress; a keepalive busy
        // elsewhere sees the flag at its next check.
        stopped = true;
        keepalive_timer.cancel();
    }

    // Lets one message through at a time, because Beast allows only one pending write per stream.
    // The data is not copied, so the caller must keep it alive until the write completes.
    asio::awaitable<error_code> write(bool binary, std::string_view data) {
        try {
            // Checked again after each wake-up, since another waiting writer may have taken the
            // turn first. Nothing suspends between leaving this loop and setting the flag, so two
            // writers cannot both pass.
            while (writing)
                co_await write_idle.wait();
        } catch (const boost::system::system_error& e) {
            co_return e.code();
        }
        if (!stream)
            co_return asio::error::not_connected;
        writing = true;
        // Set only once the turn is held, because the message type is a property of the stream,
        // not of the single write.
        stream->binary(binary);
        auto [ec, written] = co_await stream->async_write(asio::buffer(data), use_tuple);
        // Released on failure too; otherwise the writers in the queue would wait for ever.
        writing = false;
        write_idle.notify_all();
        co_return ec;
    }

    asio::any_io_executor executor;
    ssl::context tls;
    tcp::resolver resolver;
    // Empty until connect has prepared the TLS context, which is why other members test it before
    // use.
    std::optional<Stream> stream;
    beast::flat_buffer buffer;
    asio::steady_timer keepalive_timer;
    // Wakes writers that wait for `writing` to become false.
    LoopSignal write_idle;

    bool connect_started = false;
    // Lets a pending read tell a closing begun on this side from one begun by the peer.
    bool close_started = false;
    bool aborted = false;  // closed from this side without a closing handshake
    bool reading = false;  // a read is pending
    bool writing = false;  // a write is pending
    bool pong_seen = false;
    bool stopped = false;  // the keepalive must end
    // Set by the certificate callback and read after a failed handshake to choose the error text.
    bool host_mismatch = false;
    std::string lost_reason;  // set by the keepalive when the peer stopped answering
    std::size_t max_message_bytes = 0;
};

WssClient::WssClient(asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(std::move(executor))) {}

// Does not wait for anything: operations in flight end with errors and release their share of
// Impl.
WssClient::~WssClient() {
    impl_->stop_keepalive();
    impl_->close_socket();
}

bool WssClient::is_open() const {
    // Beast may still call the stream open after abort has closed the socket beneath it, hence the
    // extra flag.
    return impl_->stream && impl_->stream->is_open() && !impl_->aborted;
}

// The options are taken by value so that they live in the coroutine through all its suspensions.
asio::awaitable<void> WssClient::connect(WssConnectOptions options) {
    const std::shared_ptr<Impl> self = impl_;
    if (self->connect_started)
        throw WssError("connect called twice");
    // Set before the address is even parsed, so a failed attempt also uses up the object.
    self->connect_started = true;
    const WssUrl url = parse_wss_url(options.url);
    const std::string where = url.host + ":" + url.port;
    self->max_message_bytes = options.max_message_bytes;

    error_code ec;
    asio::ip::make_address(url.host, ec);
    const bool host_is_ip = !ec;

    // Leaves TLS 1.2 and newer.
    self->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1);
    // A failure to load the trusted roots is not reported here; it shows up later as a failed
    // certificate check.
    self->tls.set_default_verify_paths(ec);  // honours SSL_CERT_FILE / SSL_CERT_DIR
    // Comes after the context options because a TLS session copies them when it is created.
    self->stream.emplace(self->executor, self->tls);
    auto& tls_stream = self->stream->next_layer();
    if (!host_is_ip) {
        // Server name indication is for names only; an IP literal is never sent there.
        SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str());
    }
    tls_stream.set_verify_mode(ssl::verify_peer);
    // Holds a plain pointer because the stream that owns this callback lives inside Impl. A
    // shared_ptr here would form a cycle and keep Impl alive for good.
    auto check_host = [impl = self.get(), matches = ssl::host_name_verification(url.host)](
                          bool preverified, ssl::verify_context& context) mutable {
        // Depth 0 is the server's own certificate: the one that must carry the host.
        const bool leaf = X509_STORE_CTX_get_error_depth(context.native_handle()) == 0;
        const bool ok = matches(preverified, context);
        // The chain passed up to this point but the name did not match, a case worth its own
        // message.
        if (preverified && leaf && !ok)
            impl->host_mismatch = true;
        return ok;
    };
    tls_stream.set_verify_callback(check_host);

    // One time limit spans name lookup, TCP connect, TLS handshake and upgrade together. If a step
    // throws, the destructor disarms it.
    Impl::Deadline deadline(self, options.handshake_timeout);
    // A timeout makes the current step fail with a plain socket or cancellation error, so the
    // fired deadline takes precedence over the step's own text.
    const auto failure = [&](const std::string& what) {
        if (deadline.fired())
            return WssError("connection to " + where + " timed out after " +
                            seconds_text(options.handshake_timeout));
        return WssError(what);
    };

    auto [resolve_error, endpoints] =
        co_await self->resolver.async_resolve(url.host, url.port, use_tuple);
    // The deadline is also checked on success, since it may have closed the socket just as the
    // step completed.
    if (resolve_error || deadline.fired())
        throw failure("cannot resolve " + url.host + ": " + resolve_error.message());
    // Connecting would open a fresh socket and so undo an abort made during the lookup.
    if (self->aborted)
        throw WssError("connection to " + where + " aborted");

    // Tries the resolved addresses in turn until one accepts.
    auto [connect_error, endpoint] =
        co_await asio::async_connect(beast::get_lowest_layer(*self->stream), endpoints, use_tuple);
    if (connect_error || deadline.fired())
        throw failure("cannot connect to " + where + ": " + connect_error.message());
    // Small messages both ways: without this, Nagle's algorithm and delayed acknowledgements
    // hold results back by tens of milliseconds.
    beast::get_lowest_layer(*self->stream).set_option(tcp::no_delay(true), ec);

    auto [tls_error] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_error || deadline.fired()) {
        std::string detail = tls_error.message();
        // Separates a rejected certificate from other handshake failures, which keep the message
        // of the error code.
        const long verify = SSL_get_verify_result(tls_stream.native_handle());
        if (self->host_mismatch) {
            detail =
                "certificate verify failed (the certificate is not valid for " + url.host + ")";
        } else if (verify != X509_V_OK) {
            detail = std::string("certificate verify failed (") +
                     X509_verify_cert_error_string(verify) + ")";
        }
        throw failure("TLS handshake with " + where + " failed: " + detail);
    }

    auto& ws = *self->stream;
    // Our own deadlines and keepalive govern the connection; Beast's timers stay off.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    // The decorator owns a copy of the headers. They are applied after the user agent, and set()
    // replaces, so a caller's User-Agent wins.
    auto decorate = [headers = options.headers](websocket::request_type& request) {
        request.set(beast::http::field::user_agent, "kolmir-orchestrator");
        for (const auto& [name, value] : headers)
            request.set(name, value);
    };
    ws.set_option(websocket::stream_base::decorator(decorate));
    ws.read_message_max(0);  // no limit in Beast: read() enforces ours
    // Each message goes out as a single frame.
    ws.auto_fragment(false);
    ws.control_callback([impl = self.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong)
            impl->pong_seen = true;
    });

    // The Host header names the port only when it is not the default: port 443 gives "host" and
    // port 8443 gives "host:8443".
    const bool default_port = url.port == "443";
    const std::string host_header =
        (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
        (default_port ? "" : ":" + url.port);
    websocket::response_type response;
    auto [upgrade_error] =
        co_await ws.async_handshake(response, host_header, url.target, use_tuple);
    if (upgrade_error || deadline.fired()) {
        // Here the server did answer, so its status, reason and body go into the message, with the
        // texts it chose cut and cleaned by body_excerpt.
        if (upgrade_error == websocket::error::upgrade_declined) {
            std::string message = "the server refused the WebSocket upgrade: HTTP " +
                                  std::to_string(response.result_int());
            const std::string reason(response.reason());
            if (!reason.empty())
                message += " " + body_excerpt(reason);
            const std::string body = body_excerpt(response.body());
            if (!body.empty())
                message += " (" + body + ")";
            throw failure(message);
        }
        throw failure("WebSocket handshake with " + where + " failed: " + upgrade_error.message());
    }
    deadline.disarm();
    // Catches an abort that came in while the last step was completing successfully.
    if (self->aborted) {
        self->close_socket();
        throw WssError("connection to " + where + " aborted");
    }
    // Zero or a negative interval turns the keepalive off. The detached coroutine holds its own
    // share of Impl until stop_keepalive ends it, which the destructor does.
    if (options.ping_interval.count() > 0)
        asio::co_spawn(self->executor, Impl::keepalive(self, options.ping_interval),
                       asio::detached);
}

// Returns one whole message per call. Only one read may be pending, as the buffer is shared, and
// callers should read continuously because Beast handles pings, pongs and close frames during
// reads.
asio::awaitable<WssMessage> WssClient::read() {
    const std::shared_ptr<Impl> self = impl_;
    if (!self->stream)
        throw WssError("not connected");
    self->buffer.clear();
    self->reading = true;
    // Read in pieces and check the size ourselves: when Beast's own limit trips (it does so at a
    // frame's header), it fails the connection and reports the closing's error instead.
    error_code ec;
    for (;;) {
        auto [piece_error, piece] =
            co_await self->stream->async_read_some(self->buffer, READ_PIECE, use_tuple);
        if (piece_error) {
            ec = piece_error;
            break;
        }
        // Tested after each piece, so the buffer can pass the limit by at most one piece: a limit
        // of 1000000 bytes stops the read by 1065536. A message of exactly the limit is accepted.
        if (self->buffer.size() > self->max_message_bytes) {
            self->reading = false;
            // Kept in Impl so that later reads give the same reason.
            self->lost_reason = "connection lost: a message larger than " +
                                std::to_string(self->max_message_bytes) + " bytes arrived";
            self->stop_keepalive();
            self->close_socket();
            throw WssError(self->lost_reason);
        }
        if (self->stream->is_message_done())
            break;
    }
    self->reading = false;
    WssMessage message;
    if (!ec) {
        message.kind =
            self->stream->got_binary() ? WssMessage::Kind::binary : WssMessage::Kind::text;
        message.data = beast::buffers_to_string(self->buffer.data());
        self->buffer.clear();
        co_return message;
    }
    // Comes before the tests of the error code, because once this side has closed the socket that
    // code shows only the effect, not the cause.
    if (!self->lost_reason.empty())
        throw WssError(self->lost_reason);
    // A closing by the peer is returned as a message with its code and reason, not thrown.
    if (ec == websocket::error::closed && !self->close_started) {
        const auto& reason = self->stream->reason();
        message.kind = WssMessage::Kind::closed;
        message.close_code = reason.code;
        message.data = to_valid_utf8(std::string(reason.reason.data(), reason.reason.size()));
        co_return message;
    }
    // A shutdown from this side surfaces as operation_aborted, which callers can tell apart from
    // the WssError of a lost connection.
    if (self->close_started || self->aborted || ec == asio::error::operation_aborted)
        throw boost::system::system_error(asio::error::operation_aborted);
    throw WssError("connection lost: " + ec.message());
}

asio::awaitable<error_code> WssClient::write_text(std::string_view text) {
    const std::shared_ptr<Impl> self = impl_;
    co_return co_await self->write(false, text);
}

asio::awaitable<error_code> WssClient::write_binary(std::string_view data) {
    const std::shared_ptr<Impl> self = impl_;
    co_return co_await self->write(true, data);
}

// Attempts a normal closing handshake for at most `timeout`, then closes the socket in either
// case. A second call returns at once without waiting for the first.
asio::awaitable<void> WssClient::close(std::chrono::milliseconds timeout) {
    const std::shared_ptr<Impl> self = impl_;
    if (self->close_started)
        co_return;
    // Set before the handshake starts, so a read that ends because of it reports a local shutdown.
    self->close_started = true;
    self->stop_keepalive();
    if (self->stream && self->stream->is_open() && !self->aborted) {
        Impl::Deadline deadline(self, timeout);
        // The result is ignored since the socket is closed next whatever the peer answered; on a
        // timeout the deadline has closed it already.
        co_await self->stream->async_close(websocket::close_code::normal, use_tuple);
    }
    self->close_socket();
}

// Ends the connection at once without telling the peer, and unlike close it needs no co_await. The
// flag is set first, so a connect in progress finds it when it resumes.
void WssClient::abort() {
    impl_->aborted = true;
    impl_->stop_keepalive();
    impl_->close_socket();
}

}  // namespace kolmir::stt
