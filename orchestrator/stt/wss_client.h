#pragma once
// A secure WebSocket client connection (wss only), kept behind this small interface so that
// Beast's WebSocket and TLS templates are compiled in one file.
//
// The peer's certificate is always verified: against OpenSSL's default trust store (which
// honours SSL_CERT_FILE and SSL_CERT_DIR) and against the host of the URL, a host name or an
// IP address (an IP-literal URL is matched against the certificate's IP addresses).
//
// Threads: every member is used on one event loop (the executor given at construction). One
// read at a time; writes may come from several coroutines and are sent one after another; close
// and abort may be called while a read or a write is pending.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolmir::stt {

// A connection that could not be opened, or that broke; the message says what happened and
// never carries header values.
class WssError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct WssUrl {
    std::string host;    // a name, an IPv4 address or an IPv6 address without brackets
    std::string port;    // "443" when the URL names none
    std::string target;  // path and query
};

// Splits "wss://host[:port]/path[?query]"; throws WssError for anything else (other schemes
// included: the connection is always encrypted).
WssUrl parse_wss_url(const std::string& url);

struct WssConnectOptions {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // on the opening handshake
    std::chrono::milliseconds handshake_timeout{10000};        // TCP, TLS and upgrade together
    std::size_t max_message_bytes = 1024 * 1024;  // a larger incoming message fails the read
    // A ping every interval while a read is pending; no pong within the next interval and the
    // connection counts as lost. Zero: no pings.
    std::chrono::milliseconds ping_interval{0};
};

struct WssMessage {
    enum class Kind { text, binary, closed };
    Kind kind = Kind::closed;
    std::string data;         // the payload; for `closed`, the peer's close reason
    unsigned close_code = 0;  // for `closed`: the peer's close code (1000 is a normal close)
};

class WssClient {
  public:
    explicit WssClient(boost::asio::any_io_executor executor);
    ~WssClient();
    WssClient(const WssClient&) = delete;
    WssClient& operator=(const WssClient&) = delete;

    // Opens the connection; throws WssError ("... timed out after 10 s", "certificate verify
    // failed ...", "the server refused the WebSocket upgrade: HTTP 401 ..."). Once only.
    boost::asio::awaitable<void> connect(WssConnectOptions options);
    bool is_open() const;

    // The next message. Kind::closed when the peer closed the connection with a close frame;
    // throws WssError when the connection broke (no pong, reset, a message over the size cap)
    // and boost::system::system_error when the read was cancelled or the connection was closed
    // or aborted from this side.
    boost::asio::awaitable<WssMessage> read();

    // Sends one message; the error (if any) is returned, never thrown.
    boost::asio::awaitable<boost::system::error_code> write_text(std::string_view text);
    boost::asio::awaitable<boost::system::error_code> write_binary(std::string_view data);

    // The closing handshake (close frame, then the peer's, then TLS shutdown) within `timeout`;
    // after that the socket is closed regardless. Never throws; a second call does nothing.
    boost::asio::awaitable<void> close(std::chrono::milliseconds timeout);
    // Closes the socket at once; pending operations end with errors.
    void abort();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kolmir::stt
