#pragma once
// Outbound HTTP(S) on libcurl: the one way the programs talk to servers outside the process (the
// backend, download sources, hosted APIs). Every request is bounded: a connect time-out, an
// overall deadline from connecting to the last byte, a stall bound (no byte moving), and a cap
// on the reply's size, so no peer can hold a thread or grow memory for as long as it likes.
//
// Threads: fetch() blocks the calling thread (a worker, never the event loop); requests share
// nothing and may run side by side.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolmir {

inline constexpr std::size_t DEFAULT_MAX_REPLY_BYTES = 4 * 1024 * 1024;
// Far above any real reply's header section, and low enough that a peer sending header lines
// forever is cut off at once.
inline constexpr std::size_t DEFAULT_MAX_HEADER_BYTES = 64 * 1024;

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    // Extra header fields as (name, value); a value with control characters is refused.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // sent as is when set
    std::string user_agent;           // empty: none
    std::chrono::milliseconds connect_timeout{20000};
    std::chrono::milliseconds deadline{20000};  // the whole request; zero: no overall deadline
    // No byte moving either way for this long ends it (checked about once a second); zero: none.
    std::chrono::seconds stall_timeout{20};
    std::size_t max_reply_bytes = DEFAULT_MAX_REPLY_BYTES;    // the body
    std::size_t max_header_bytes = DEFAULT_MAX_HEADER_BYTES;  // every header line received
    // At most 10; http and https only, and https only once the request started on https.
    bool follow_redirects = false;
    // When set, the reply body goes here piece by piece instead of into FetchReply::body;
    // returning false aborts the request (FetchError::Kind::aborted).
    std::function<bool(std::string_view piece)> sink;
};

struct FetchReply {
    int status = 0;
    std::string body;          // empty when a sink took it
    std::string content_type;  // as sent, empty when absent
    std::size_t body_bytes = 0;
};

class FetchError : public std::runtime_error {
  public:
    enum class Kind { transport, too_large, aborted, bad_request };
    FetchError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// Sends one request on a fresh connection and reads the whole reply (any status). Throws
// FetchError when no complete reply arrives: the message reads like curl's ("Couldn't connect
// to server: ...", "Timeout was reached: ...") or "reply too large (over N bytes)" (or "reply
// header too large (over N bytes)"); a method, header or user agent that could break the
// request's framing is refused (Kind::bad_request) before anything is sent. Messages are valid
// UTF-8.
FetchReply fetch(const FetchRequest& request);

}  // namespace kolmir
