/*
 * Runs a TLS WebSocket endpoint and a separate admin HTTP server on one event loop, with a small
 * thread pool for blocking decoder work. An accepted socket gets its own coroutine:
 * serve_connection does the handshakes and checks, then talk() moves audio into an engine and its
 * results back out. Admin routes change the faults, mode and script that later connections copy,
 * and reach open ones through LiveConnection. That shared state has no lock because the loop's
 * thread is the one that touches it, so jobs on the pool must stay away from it. The calls go
 * bind(), wait_until_ready(), serve().
 */
#include "server.h"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <ctime>
#include <deque>
#include <fstream>
#include <future>
#include <set>
#include <utility>
#include <vector>

#include "engines.h"
#include "faults.h"
#include "kolmir/http_server.h"
#include "kolmir/log.h"
#include "kolmir/run_blocking.h"
#include "kolmir/text.h"
#include "recognizer.h"
#include "test_pki.h"

namespace kolmir::stt_dev {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Stream = websocket::stream<ssl::stream<tcp::socket>>;

namespace {

// Completions yield their error code as a value, so a network error is an ordinary branch and does
// not throw out of a detached coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(10);
constexpr auto CLOSE_LIMIT = std::chrono::seconds(5);
constexpr auto SILENT_HOLD = std::chrono::seconds(120);  // a silent connection is held this long
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(5);
constexpr std::size_t CONNECTION_LOG_LIMIT = 500;
constexpr std::size_t LOGGED_TEXTS = 50;
constexpr std::size_t LOGGED_TEXT_CHARS = 200;
constexpr std::size_t MAX_AUDIO_MESSAGE = 4 * 1024 * 1024;
constexpr std::size_t DECODERS_IN_STOCK = 2;  // one connection's worth

// Names, values and order all count: the check compares this vector with the parsed query, so
// swapped, repeated or extra parameters are refused.
const std::vector<std::pair<std::string, std::string>>& expected_query() {
    static const std::vector<std::pair<std::string, std::string>> query = {
        {"model", "nova-3"},      {"encoding", "linear16"}, {"sample_rate", "16000"},
        {"channels", "2"},        {"multichannel", "true"}, {"interim_results", "true"},
        {"smart_format", "true"}, {"punctuate", "true"},    {"endpointing", "300"},
    };
    return query;
}

std::string utc_now_text() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// "a%20b+c" becomes "a b c", while an incomplete or non-hex escape such as "%4" or "%zz" is copied
// as it stands. Decoded bytes may be invalid UTF-8 or control characters, so the result goes
// through to_valid_utf8 or log_safe before it is shown.
std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splitting comes before decoding, so an encoded & or = stays inside its name or value. "a=1&&b"
// gives (a, 1) and (b, empty): empty pieces are skipped, a missing = means an empty value, and
// text after the first = belongs to the value.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto q = target.find('?');
    if (q == std::string::npos)
        return out;
    std::size_t pos = q + 1;
    while (pos <= target.size()) {
        const auto end = std::min(target.find('&', pos), target.size());
        const std::string pair = target.substr(pos, end - pos);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            out.emplace_back(percent_decode(pair.substr(0, eq)),
                             eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1)));
        }
        pos = end + 1;
    }
    return out;
}

std::string query_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs)
        out += (out.empty() ? "" : "&") + name + "=" + value;
    return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. It needs two buffers of
// one size, hence the length test first.
bool same_secret(const std::string& given, const std::string& expected) {
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// A decoded %0A would otherwise split a log entry in two; control characters become spaces after
// the text is made valid and cut.
std::string log_safe(const std::string& text) {
    std::string out = utf8_prefix(to_valid_utf8(text), LOGGED_TEXT_CHARS);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    }
    return out;
}

// What one connection did, for the admin route and the log. Event loop only.
struct ConnectionRecord {
    std::int64_t id = 0;
    std::string opened_at;
    std::string target;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<std::string> authorization;
    // The exact text "accepted" is tested by the drop and silence routes; the other values are
    // free text for people.
    std::string handshake = "incomplete";
    std::string mode;
    std::uint64_t bytes_received = 0;
    std::uint64_t audio_messages = 0;
    std::vector<std::string> text_messages;
    bool close_stream_seen = false;
    std::uint64_t messages_sent = 0;
    std::uint64_t pings_received = 0;
    bool silent = false;
    // Set before the socket closes, so the coroutine that sees its read fail can tell a drop from
    // a client that left.
    bool dropped = false;
    std::optional<std::string> closed;
    std::optional<std::string> closed_at;

    Json to_json() const {
        Json out = Json::object();
        out["id"] = id;
        out["opened_at"] = opened_at;
        out["target"] = to_valid_utf8(target);
        out["path"] = to_valid_utf8(path);
        Json pairs = Json::array();
        for (const auto& [name, value] : query)
            pairs.push_back(Json::array({to_valid_utf8(name), to_valid_utf8(value)}));
        out["query"] = pairs;
        out["authorization"] = authorization ? Json(to_valid_utf8(*authorization)) : Json(nullptr);
        out["handshake"] = handshake;
        out["mode"] = mode;
        out["bytes_received"] = bytes_received;
        out["audio_messages"] = audio_messages;
        Json texts = Json::array();
        for (const auto& text : text_messages)
            texts.push_back(to_valid_utf8(text));
        out["text_messages"] = texts;
        out["close_stream_seen"] = close_stream_seen;
        out["messages_sent"] = messages_sent;
        out["pings_received"] = pings_received;
        out["silent"] = silent;
        out["dropped"] = dropped;
        out["closed"] = closed ? Json(*closed) : Json(nullptr);
        out["closed_at"] = closed_at ? Json(*closed_at) : Json(nullptr);
        return out;
    }
};

// A connection that is still open, as the admin routes reach it. Event loop only.
struct LiveConnection {
    std::shared_ptr<ConnectionRecord> record;
    tcp::socket* socket = nullptr;  // none once the connection's coroutine has ended
    bool silence_requested = false;

    void drop() {
        if (!socket)
            return;
        record->dropped = true;
        error_code ignored;
        socket->close(ignored);
    }
    void silence() {
        if (!socket || silence_requested)
            return;
        // The flag comes before the cancel, so the woken read finds it set and turns to the silent
        // stage instead of reporting a lost connection.
        silence_requested = true;
        error_code ignored;
        socket->cancel(ignored);  // ends the pending read; the connection then stays mute
    }
};

}  // namespace

struct SttDevServer::Impl {
    explicit Impl(Config cfg)
        : config(std::move(cfg)),
          pki(make_test_pki(config.san)),
          tls(ssl::context::tls_server),
          acceptor(loop),
          mode(config.mode) {
        // With these versions off, TLS 1.2 is the lowest a client can agree on.
        tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        tls.use_certificate_chain(asio::buffer(pki.cert_chain_pem));
        tls.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);
        if (config.script)
            script = parse_script(*config.script);
        if (config.mode == Mode::recognizer) {
            // Loading starts on its own thread right away, so bind() and the CA file need not wait
            // for it; the future carries a load error to wait_until_ready(). The lambda holds its
            // own reference to the stock.
            stock = std::make_shared<DecoderStock>(config.model_dir, DECODERS_IN_STOCK);
            auto load = [stock = stock]() {
                stock->refill();
                return true;
            };
            stock_ready = std::async(std::launch::async, load);
        }
        http::ServerOptions options;
        options.host = config.host;
        options.port = config.admin_port;
        auto dispatcher = [this](http::Request& request) { return admin(request); };
        admin_server = std::make_unique<http::Server>(loop, options, dispatcher);
    }

    // The destructor body runs before the members go, so jobs on the pool are over by then. stop()
    // discards queued jobs and join() waits for those running, which may take a whole model load.
    ~Impl() {
        pool.stop();
        pool.join();
    }

    // The engine belongs to one connection: a scripted one gets a copy of the script, so a script
    // posted later does not change a running conversation.
    asio::awaitable<std::unique_ptr<ResultEngine>> make_engine(Mode engine_mode) {
        if (engine_mode == Mode::immediate)
            co_return std::make_unique<ImmediateEngine>();
        if (engine_mode == Mode::scripted)
            co_return std::make_unique<ScriptedEngine>(script ? *script : Script{});
        // Reached without a stock when the server started in another mode and was switched; the
        // stock then stays for later connections.
        if (!stock)
            stock = std::make_shared<DecoderStock>(config.model_dir, DECODERS_IN_STOCK);
        auto job = [stock = stock]() -> std::unique_ptr<ResultEngine> {
            return std::make_unique<RecognizerEngine>(*stock);
        };
        auto engine = co_await run_blocking(pool, job);
        // Load the next connection's decoders while this one talks.
        auto refill = [stock = stock]() {
            // An exception that left a handler on a pool thread would end the process. With the
            // stock short, a later take() loads for itself and reports its own error.
            try {
                stock->refill();
            } catch (const std::exception& e) {
                log_error_line(std::string("[stt-dev] cannot load decoders: ") + e.what());
            }
        };
        asio::post(pool, refill);
        co_return engine;
    }

    // Closing the acceptor ends the pending accept with operation_aborted, which is how shutdown
    // stops this loop; after other accept errors it goes on to the next attempt.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) {
                if (shutting_down || ec == asio::error::operation_aborted)
                    co_return;
                continue;
            }
            ++tcp_accepts;
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);  // answers go out at once
            asio::co_spawn(loop, serve_connection(std::move(socket)), asio::detached);
        }
    }

    // The first reason given stands; later calls change nothing and log nothing.
    void finish_record(ConnectionRecord& record, const std::string& how) {
        if (record.closed)
            return;
        record.closed = how;
        record.closed_at = utc_now_text();
        log_line("[stt-dev] #" + std::to_string(record.id) + " closed: " + how + " (" +
                 std::to_string(record.bytes_received) + " bytes of audio, CloseStream " +
                 (record.close_stream_seen ? "seen" : "not seen") + ", " +
                 std::to_string(record.messages_sent) + " messages sent)");
    }

    // Beast allows one write at a time on a stream. That holds because a connection's one
    // coroutine does the sends and waits for each, so a timer or admin route must not call this.
    // The frame type is set per message, as a binary injected message may be followed by text.
    asio::awaitable<error_code> send(Stream& ws, const Outgoing& message,
                                     ConnectionRecord& record) {
        ws.binary(message.binary);
        auto [ec, written] = co_await ws.async_write(asio::buffer(message.data), use_tuple);
        if (!ec)
            ++record.messages_sent;
        co_return ec;
    }

    // Answers in plain HTTP over the TLS layer, since the WebSocket is not open yet. The string
    // references are held across an await, so callers must keep them alive until it returns. A
    // failed write is ignored: the connection ends either way.
    asio::awaitable<void> refuse(Stream& ws, ConnectionRecord& record, unsigned status,
                                 const std::string& body, const std::string& why) {
        bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(status), 11};
        response.set(bhttp::field::server, "kolmir-stt-dev");
        response.set(bhttp::field::content_type, "application/json");
        response.body() = body;
        response.keep_alive(false);
        response.prepare_payload();
        co_await bhttp::async_write(ws.next_layer(), response, use_tuple);
        record.handshake = why;
        log_line("[stt-dev] #" + std::to_string(record.id) + " " + why);
        finish_record(record, "refused");
    }

    asio::awaitable<void> serve_connection(tcp::socket socket) {
        auto record = std::make_shared<ConnectionRecord>();
        record->id = next_connection_id++;
        record->opened_at = utc_now_text();
        connection_log.push_back(record);
        while (connection_log.size() > CONNECTION_LOG_LIMIT)
            connection_log.pop_front();

        Stream ws(std::move(socket), tls);
        auto live = std::make_shared<LiveConnection>();
        live->record = record;
        live->socket = &beast::get_lowest_layer(ws);
        live_connections.insert(live);
        // Declared after ws and so destroyed before it: when the coroutine returns, the raw socket
        // pointer is cleared before the socket it points to goes. The last connection to end
        // during shutdown cancels the timer that shutdown_sequence waits on.
        struct Unregister {
            Impl* impl;
            std::shared_ptr<LiveConnection> live;
            ~Unregister() {
                live->socket = nullptr;
                impl->live_connections.erase(live);
                if (impl->shutting_down && impl->live_connections.empty())
                    impl->all_closed_timer.cancel();
            }
        } unregister{this, live};
        // An accept can complete just as shutdown begins; this connection was not in the set when
        // shutdown_sequence went through it, so it drops itself.
        if (shutting_down) {
            live->drop();
            co_return;
        }

        // Handshakes: TLS, then the HTTP upgrade request, within one time limit.
        asio::steady_timer limit(loop, HANDSHAKE_LIMIT);
        // Cancelling the timer calls this with an error, so a finished handshake is left alone. On
        // expiry the close makes the pending step fail, and the error branches below end the
        // coroutine.
        auto on_limit = [live](const error_code& ec) {
            if (!ec && live->socket) {
                error_code ignored;
                live->socket->close(ignored);
            }
        };
        limit.async_wait(on_limit);
        auto [tls_error] =
            co_await ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
        if (tls_error) {
            record->handshake = "tls failed: " + tls_error.message();
            finish_record(*record, "TLS handshake failed");
            co_return;
        }
        beast::flat_buffer buffer;
        // empty_body makes a request with a body a parse error, and a header above 16384 bytes
        // fails the read.
        bhttp::request_parser<bhttp::empty_body> parser;
        parser.header_limit(16 * 1024);
        auto [read_error, read_bytes] =
            co_await bhttp::async_read(ws.next_layer(), buffer, parser, use_tuple);
        limit.cancel();
        if (read_error) {
            record->handshake = "no upgrade request: " + read_error.message();
            finish_record(*record, "no upgrade request");
            co_return;
        }
        auto request = parser.release();
        record->target = std::string(request.target());
        record->path = record->target.substr(0, record->target.find('?'));
        record->query = query_pairs(record->target);
        if (const auto it = request.find(bhttp::field::authorization); it != request.end())
            record->authorization = std::string(it->value());

        // The injected refusal comes before the checks, so a request with a bad path or key uses
        // up a count too.
        if (faults.refuse_handshake) {
            RefuseHandshake& rule = *faults.refuse_handshake;
            // Status and body are copied out because reset() below destroys the rule.
            const unsigned status = rule.status;
            std::string body = rule.body;
            if (body.empty())
                body = R"({"err_code": "INJECTED_FAULT", "err_msg": "refused by kolmir-stt-dev"})";
            // The count changes before the await, so a connection that arrives meanwhile sees the
            // new one. A count of 2 refuses two: 2 becomes 1, then 0, and the rule goes; -1 fails
            // the first test and stays.
            if (rule.remaining > 0 && --rule.remaining == 0)
                faults.refuse_handshake.reset();
            const std::string why = "refused: HTTP " + std::to_string(status) + " (fault)";
            co_await refuse(ws, *record, status, body, why);
            co_return;
        }
        // Checks run from path to key and the first failure answers: a bad query with a wrong key
        // gets 400, not 401.
        if (record->path != "/v1/listen") {
            const std::string body = R"({"err_code": "NOT_FOUND", "err_msg": "no such path"})";
            const std::string why = "rejected: HTTP 404 (path " + log_safe(record->path) + ")";
            co_await refuse(ws, *record, 404, body, why);
            co_return;
        }
        if (!websocket::is_upgrade(request)) {
            const std::string body =
                R"({"err_code": "BAD_REQUEST", "err_msg": "expected a WebSocket upgrade"})";
            const std::string why = "rejected: HTTP 400 (not an upgrade)";
            co_await refuse(ws, *record, 400, body, why);
            co_return;
        }
        if (record->query != expected_query()) {
            const std::string want = query_text(expected_query());
            const std::string body = json_text(Json{
                {"err_code", "BAD_REQUEST"}, {"err_msg", "the query must be exactly " + want}});
            const std::string why =
                "rejected: HTTP 400 (query " + log_safe(query_text(record->query)) + ")";
            co_await refuse(ws, *record, 400, body, why);
            co_return;
        }
        const std::string expected_auth = "Token " + config.api_key;
        if (!record->authorization || !same_secret(*record->authorization, expected_auth)) {
            const std::string why = record->authorization ? "rejected: HTTP 401 (wrong key)"
                                                          : "rejected: HTTP 401 (no Authorization)";
            const std::string body =
                R"({"err_code": "INVALID_AUTH", "err_msg": "Invalid credentials."})";
            co_await refuse(ws, *record, 401, body, why);
            co_return;
        }

        // The decorator shapes the upgrade response, so it must be set before async_accept.
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(bhttp::field::server, "kolmir-stt-dev");
        }));
        ws.read_message_max(MAX_AUDIO_MESSAGE);
        ws.auto_fragment(false);
        // Beast answers pings itself while a read is pending; the callback just counts them.
        ws.control_callback([record](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping)
                ++record->pings_received;
        });
        auto [accept_error] = co_await ws.async_accept(request, use_tuple);
        if (accept_error) {
            record->handshake = "upgrade failed: " + accept_error.message();
            finish_record(*record, "upgrade failed");
            co_return;
        }
        // Copies, so admin changes reach later connections and not this one; talk() also holds the
        // faults by reference across its awaits.
        const Faults connection_faults = faults;
        const Mode connection_mode = mode;
        record->handshake = "accepted";
        record->mode = mode_name(connection_mode);
        log_line("[stt-dev] #" + std::to_string(record->id) + " accepted (" + record->mode + ")");

        co_await talk(ws, live, connection_faults, connection_mode);
        if (live->socket) {
            error_code ignored;
            live->socket->close(ignored);
        }
    }

    // The WebSocket conversation of one accepted connection.
    asio::awaitable<void> talk(Stream& ws, std::shared_ptr<LiveConnection> live_ref,
                               const Faults& connection_faults, Mode connection_mode) {
        LiveConnection& live = *live_ref;
        ConnectionRecord& record = *live.record;
        std::unique_ptr<ResultEngine> engine;
        try {
            // The upgrade is already accepted here, so the client may send audio during a model
            // load; it waits in the socket until the read loop starts.
            engine = co_await make_engine(connection_mode);
        } catch (const std::exception& e) {
            log_error_line(std::string("[stt-dev] cannot start the engine: ") + e.what());
        }
        // co_await is not allowed inside a catch handler, so failure is passed on as a null engine
        // and the close happens here.
        if (!engine) {
            co_await ws.async_close(websocket::close_code::internal_error, use_tuple);
            finish_record(record, "engine failed");
            co_return;
        }
        // Sent before the timers start, so drop_after_s and silent_after_s count from the end of
        // the injected messages.
        for (const auto& message : injected_messages(connection_faults.inject)) {
            if (co_await send(ws, message, record)) {
                finish_record(record, "lost while sending");
                co_return;
            }
        }

        asio::steady_timer drop_timer(loop);
        asio::steady_timer silence_timer(loop);
        if (connection_faults.drop_after_s) {
            // Cut to whole milliseconds: 1.5 gives 1500, and 0.0004 gives 0, which fires at once.
            // When the coroutine ends, the timer's destructor cancels the wait and the handler
            // sees an error, so it drops nothing.
            drop_timer.expires_after(std::chrono::milliseconds(
                static_cast<long long>(*connection_faults.drop_after_s * 1000)));
            drop_timer.async_wait([live_ref](const error_code& ec) {
                if (!ec)
                    live_ref->drop();
            });
        }
        if (connection_faults.silent_after_s) {
            silence_timer.expires_after(std::chrono::milliseconds(
                static_cast<long long>(*connection_faults.silent_after_s * 1000)));
            silence_timer.async_wait([live_ref](const error_code& ec) {
                if (!ec)
                    live_ref->silence();
            });
        }

        beast::flat_buffer buffer;
        for (;;) {
            // Tested before the read because silence can arrive during decoding, when no read is
            // pending to cancel, and after it because a cancelled read returns an error that would
            // pass for a lost connection.
            if (live.silence_requested)
                break;
            auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
            if (live.silence_requested)
                break;
            if (ec) {
                if (record.dropped) {
                    finish_record(record, "dropped by the stand-in");
                } else if (ec == websocket::error::closed) {
                    finish_record(record,
                                  "client closed (code " + std::to_string(ws.reason().code) + ")");
                } else {
                    finish_record(record, "lost: " + ec.message());
                }
                co_return;
            }
            std::string data = beast::buffers_to_string(buffer.data());
            buffer.consume(size);
            if (ws.got_binary()) {
                record.bytes_received += data.size();
                ++record.audio_messages;
                std::vector<Outgoing> out;
                if (engine->blocking()) {
                    // The coroutine waits for the job, so the captured references stay valid and
                    // one thread at a time uses the engine. Nothing is read meanwhile, so a slow
                    // decoder holds the client back through TCP.
                    auto job = [&engine, &data]() { return engine->on_audio(data); };
                    out = co_await run_blocking(pool, job);
                } else {
                    out = engine->on_audio(data);
                }
                for (const auto& message : out) {
                    // A drop or silence can come during the job or between sends. The result of a
                    // send is not tested; a lost connection is left for the next read to report.
                    if (live.silence_requested || record.dropped)
                        break;
                    co_await send(ws, message, record);
                }
                continue;
            }
            if (record.text_messages.size() < LOGGED_TEXTS)
                record.text_messages.push_back(utf8_prefix(data, LOGGED_TEXT_CHARS));
            const auto parsed = parse_json(data);
            // The null default keeps value() from converting, so {"type": 5} compares unequal and
            // does not throw.
            const bool close_stream =
                parsed && parsed->is_object() && parsed->value("type", Json()) == "CloseStream";
            if (!close_stream)
                continue;  // KeepAlive, Finalize and anything else change nothing here
            record.close_stream_seen = true;
            if (connection_faults.ignore_close_stream)
                continue;
            if (connection_faults.close_stream_delay_ms > 0) {
                asio::steady_timer delay(
                    loop, std::chrono::milliseconds(connection_faults.close_stream_delay_ms));
                co_await delay.async_wait(use_tuple);
            }
            std::vector<Outgoing> rest;
            if (engine->blocking()) {
                auto job = [&engine]() { return engine->on_close_stream(); };
                rest = co_await run_blocking(pool, job);
            } else {
                rest = engine->on_close_stream();
            }
            for (const auto& message : rest) {
                if (live.silence_requested || record.dropped)
                    break;
                co_await send(ws, message, record);
            }
            if (live.silence_requested)
                break;
            // async_close waits for the client's close frame; a client that sends none is dropped
            // after 5 seconds, which makes the close return with an error.
            asio::steady_timer close_limit(loop, CLOSE_LIMIT);
            auto on_close_limit = [live_ref](const error_code& timer_error) {
                if (!timer_error)
                    live_ref->drop();
            };
            close_limit.async_wait(on_close_limit);
            auto [close_error] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
            finish_record(record, close_error
                                      ? "closed after CloseStream (" + close_error.message() + ")"
                                      : "closed after CloseStream");
            co_return;
        }

        // Silent: neither read nor write, so pings go unanswered; notice only the client
        // leaving (by reading raw bytes below TLS and throwing them away).
        record.silent = true;
        log_line("[stt-dev] #" + std::to_string(record.id) + " silent");
        // A drop timer still running from above also applies here; whichever fires first sets
        // record.dropped and closes the socket, which ends the read below.
        asio::steady_timer hold(loop, SILENT_HOLD);
        hold.async_wait([live_ref](const error_code& ec) {
            if (!ec)
                live_ref->drop();
        });
        char scratch[4096];
        for (;;) {
            if (!live.socket)
                break;
            // Bytes taken here are lost to the TLS layer, so a silent connection cannot go back to
            // talking.
            auto [ec, n] = co_await live.socket->async_read_some(asio::buffer(scratch), use_tuple);
            if (ec) {
                finish_record(record, record.dropped ? "dropped while silent"
                                                     : "client went away while silent");
                break;
            }
        }
    }

    asio::awaitable<http::Response> admin(http::Request& request) {
        // Without a configured token no request is let in, so the routes are off and not open.
        const bool allowed =
            config.admin_token && same_secret(request.header("X-Admin-Token"), *config.admin_token);
        if (!allowed) {
            co_return http::Response::json(
                403,
                Json{{"error", config.admin_token ? "wrong or missing X-Admin-Token"
                                                  : "admin routes are off (set " +
                                                        std::string(ADMIN_TOKEN_SETTING) + ")"}});
        }
        // Called inside the try below, so bad JSON becomes a 422. An empty body counts as {}, so
        // an empty POST to /admin/faults sets all faults back to their defaults.
        const auto body = [&]() -> Json {
            if (request.body.empty())
                return Json::object();
            auto parsed = parse_json(request.body);
            if (!parsed)
                throw FaultError("the body is not JSON");
            return std::move(*parsed);
        };
        const bool get = request.method == bhttp::verb::get;
        const bool post = request.method == bhttp::verb::post;
        try {
            if (request.path == "/admin/faults" && get) {
                co_return http::Response::json(200, Json{{"faults", faults_json(faults)}});
            }
            if (request.path == "/admin/faults" && post) {
                faults = parse_faults(body());
                co_return http::Response::json(200, Json{{"faults", faults_json(faults)}});
            }
            if (request.path == "/admin/script" && post) {
                // ScriptError is turned into FaultError so that it meets the 422 handler; the mode
                // changes after a good parse.
                try {
                    script = parse_script(body());
                } catch (const ScriptError& e) {
                    throw FaultError(e.what());
                }
                mode = Mode::scripted;
                co_return http::Response::json(
                    200, Json{{"mode", mode_name(mode)}, {"entries", script->size()}});
            }
            if (request.path == "/admin/mode" && post) {
                const Json value = body();
                const auto name = value.value("mode", Json());
                const auto wanted =
                    name.is_string() ? mode_from_name(name.get<std::string>()) : std::nullopt;
                if (!wanted)
                    throw FaultError("\"mode\" is recognizer, scripted or immediate");
                if (*wanted == Mode::scripted && !script)
                    throw FaultError("no script yet: POST /admin/script first");
                mode = *wanted;
                co_return http::Response::json(200, Json{{"mode", mode_name(mode)}});
            }
            if (request.path == "/admin/connections" && get) {
                Json list = Json::array();
                for (const auto& record : connection_log)
                    list.push_back(record->to_json());
                co_return http::Response::json(
                    200, Json{{"tcp_accepts", tcp_accepts}, {"connections", list}});
            }
            if (request.path == "/admin/drop" && post) {
                std::size_t count = 0;
                // Walks a copy of the set, since a dropped connection leaves the set when its
                // coroutine ends. Connections still in their handshake are left out.
                for (const auto& live :
                     std::vector(live_connections.begin(), live_connections.end())) {
                    if (live->record->handshake == "accepted") {
                        live->drop();
                        ++count;
                    }
                }
                co_return http::Response::json(200, Json{{"dropped", count}});
            }
            if (request.path == "/admin/silence" && post) {
                std::size_t count = 0;
                for (const auto& live : live_connections) {
                    // Those already silenced are not counted, so a second call in a row gives 0
                    // unless a new one was accepted.
                    if (live->record->handshake == "accepted" && !live->silence_requested) {
                        live->silence();
                        ++count;
                    }
                }
                co_return http::Response::json(200, Json{{"silenced", count}});
            }
            if (request.path == "/admin/reset" && post) {
                // Open connections go on with their own copies; their records leave the list but
                // are still written. next_connection_id is kept, so ids in the log stay unique
                // within a run.
                faults = Faults{};
                connection_log.clear();
                tcp_accepts = 0;
                mode = config.mode;
                script = config.script ? std::optional<Script>(parse_script(*config.script))
                                       : std::nullopt;
                co_return http::Response::json(200, Json{{"ok", true}});
            }
        } catch (const FaultError& e) {
            co_return http::Response::json(422, Json{{"error", e.what()}});
        }
        co_return http::Response::json(
            404, Json{{"error", "no admin route " + request.method_text + " " + request.path}});
    }

    // New connections are stopped first, then the open ones are dropped and given up to 5 seconds
    // to end. loop.stop() comes last because it makes serve() return, and nothing on the loop runs
    // after it.
    asio::awaitable<void> shutdown_sequence() {
        error_code ignored;
        acceptor.close(ignored);
        admin_server->stop();
        for (const auto& live : std::vector(live_connections.begin(), live_connections.end()))
            live->drop();
        // With no await since the drops, no coroutine can have ended in between, so the last one
        // cancels this timer after it is armed. With an empty set nobody would cancel it and the
        // full grace would pass.
        if (!live_connections.empty()) {
            all_closed_timer.expires_after(SHUTDOWN_GRACE);
            co_await all_closed_timer.async_wait(use_tuple);
        }
        co_await admin_server->wait_until_idle(std::chrono::milliseconds(1000));
        loop.stop();
    }

    const Config config;
    const TestPki pki;
    asio::io_context loop{1};
    // At most two blocking jobs run at once; a refill takes one of the two while it loads.
    asio::thread_pool pool{2};
    ssl::context tls;
    tcp::acceptor acceptor;
    std::unique_ptr<http::Server> admin_server;
    std::shared_ptr<DecoderStock> stock;  // recognizer mode (and a later switch to it)
    std::future<bool> stock_ready;
    asio::steady_timer all_closed_timer{loop};

    // Event loop only.
    Faults faults;
    Mode mode;
    std::optional<Script> script;
    std::deque<std::shared_ptr<ConnectionRecord>> connection_log;
    std::set<std::shared_ptr<LiveConnection>> live_connections;
    std::int64_t next_connection_id = 1;
    std::uint64_t tcp_accepts = 0;
    bool shutting_down = false;
};

SttDevServer::SttDevServer(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
SttDevServer::~SttDevServer() = default;

// Failures throw, and main turns a system_error from here into exit code 2. host must be an IP
// address, as make_address does not look names up. With port 0 the system picks one, so port() is
// read after this.
void SttDevServer::bind() {
    const auto address = asio::ip::make_address(impl_->config.host);
    const tcp::endpoint endpoint(address, impl_->config.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->admin_server->listen();
}

std::uint16_t SttDevServer::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::uint16_t SttDevServer::admin_port() const {
    return impl_->admin_server->port();
}

const std::string& SttDevServer::ca_pem() const {
    return impl_->pki.ca_pem;
}

// Returns at once when no load was started; get() empties the future, so a second call returns at
// once too.
void SttDevServer::wait_until_ready() {
    if (impl_->stock_ready.valid())
        impl_->stock_ready.get();  // rethrows a failed model load
}

// Blocks until shutdown_sequence stops the loop, which runs on the calling thread. The signal set
// must live until run() returns, as destroying it cancels its wait.
void SttDevServer::serve(bool handle_signals) {
    std::unique_ptr<asio::signal_set> signals;
    if (handle_signals) {
        signals = std::make_unique<asio::signal_set>(impl_->loop, SIGTERM, SIGINT);
        signals->async_wait([this](const error_code& ec, int signal_number) {
            if (ec)
                return;
            log_line(std::string("[stt-dev] received ") +
                     (signal_number == SIGTERM ? "SIGTERM" : "SIGINT") + ", shutting down");
            request_shutdown();
        });
    }
    impl_->admin_server->start();
    asio::co_spawn(impl_->loop, impl_->accept_loop(), asio::detached);
    impl_->loop.run();
}

// Posting moves the work to the loop's thread, so other threads may call this, and repeated calls
// find the flag set. Called before serve(), the request stays queued until the loop runs.
void SttDevServer::request_shutdown() {
    Impl* impl = impl_.get();
    auto begin = [impl] {
        if (impl->shutting_down)
            return;
        impl->shutting_down = true;
        asio::co_spawn(impl->loop, impl->shutdown_sequence(), asio::detached);
    };
    asio::post(impl->loop, begin);
}

}  // namespace kolmir::stt_dev
