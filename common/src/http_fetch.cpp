#include "kolmir/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "kolmir/text.h"

namespace kolmir {
namespace {

// curl_global_init is not thread-safe; run it once before the first handle.
void init_curl_once() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Clock = std::chrono::steady_clock;

// What one transfer received so far; touched only by curl's callbacks on the calling thread.
struct Receiver {
    const FetchRequest* request = nullptr;
    std::string body;
    std::size_t bytes = 0;
    std::size_t header_bytes = 0;
    bool too_large = false;
    bool header_too_large = false;
    bool aborted = false;
    // The stall bound: when a byte last moved either way (connecting counts as no movement).
    Clock::time_point last_moved = Clock::now();
    curl_off_t uploaded = 0;
    bool stalled = false;
};

// curl's own low-speed check averages over a window of several seconds, so a reply that sends
// a few bytes and then falls silent is cut off only seconds after the bound: watch it ourselves.
int watch_progress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto& r = *static_cast<Receiver*>(target);
    const auto now = Clock::now();
    if (ulnow != r.uploaded) {
        r.uploaded = ulnow;
        r.last_moved = now;
    } else if (r.request->stall_timeout.count() > 0 &&
               now - r.last_moved >= r.request->stall_timeout) {
        r.stalled = true;
        return 1;  // makes curl stop
    }
    return 0;
}

// curl keeps every header line it receives; without a bound a peer could send lines forever.
std::size_t receive_header(char*, std::size_t size, std::size_t count, void* target) {
    auto& r = *static_cast<Receiver*>(target);
    const std::size_t n = size * count;
    r.last_moved = Clock::now();
    r.header_bytes += n;
    if (r.header_bytes > r.request->max_header_bytes) {
        r.header_too_large = true;
        return 0;  // makes curl stop with a write error
    }
    return n;
}

std::size_t receive(char* data, std::size_t size, std::size_t count, void* target) {
    auto& r = *static_cast<Receiver*>(target);
    const std::size_t n = size * count;
    r.last_moved = Clock::now();
    if (r.bytes + n > r.request->max_reply_bytes) {
        r.too_large = true;
        return 0;  // makes curl stop with a write error
    }
    r.bytes += n;
    if (r.request->sink) {
        if (!r.request->sink(std::string_view(data, n))) {
            r.aborted = true;
            return 0;
        }
    } else {
        r.body.append(data, n);
    }
    return n;
}

long to_ms(std::chrono::milliseconds d) {
    return std::max(1L, static_cast<long>(d.count()));
}

std::string too_large_message(const char* what, std::size_t limit) {
    return std::string(what) + " too large (over " + std::to_string(limit) + " bytes)";
}

void check_framing(const FetchRequest& request) {
    if (!is_http_token(request.method)) {
        throw FetchError(FetchError::Kind::bad_request,
                         "method " + to_valid_utf8(request.method) + " is not an HTTP token");
    }
    for (const auto& [name, value] : request.headers) {
        if (!is_http_token(name) || !is_safe_header_value(value)) {
            throw FetchError(
                FetchError::Kind::bad_request,
                "header " + to_valid_utf8(name) + " holds characters a header field cannot carry");
        }
    }
    if (!is_safe_header_value(request.user_agent)) {
        throw FetchError(FetchError::Kind::bad_request,
                         "the user agent holds characters a header field cannot carry");
    }
}

}  // namespace

FetchReply fetch(const FetchRequest& request) {
    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        throw FetchError(FetchError::Kind::transport, "cannot create an HTTP request");
    CURL* c = curl.get();

    check_framing(request);
    // An empty Expect: stops curl's one-second wait for "100 Continue" on larger uploads.
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, "Expect:"));
    for (const auto& [name, value] : request.headers) {
        // Appending to a non-empty list returns the same head (or null when out of memory).
        if (!curl_slist_append(headers.get(), (name + ": " + value).c_str())) {
            throw FetchError(FetchError::Kind::transport, "out of memory");
        }
    }

    Receiver receiver;
    receiver.request = &request;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, to_ms(request.connect_timeout));
    if (request.deadline.count() > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, to_ms(request.deadline));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watch_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &receiver);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.max_reply_bytes));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    if (request.follow_redirects) {
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        // A request that started encrypted never continues in the clear.
        const bool started_secure = request.url.rfind("https://", 0) == 0;
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, started_secure ? "https" : "http,https");
    }
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.user_agent.empty()) {
        curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, receive_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &receiver);
    if (request.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (receiver.header_too_large) {
        throw FetchError(FetchError::Kind::too_large,
                         too_large_message("reply header", request.max_header_bytes));
    }
    if (receiver.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        throw FetchError(FetchError::Kind::too_large,
                         too_large_message("reply", request.max_reply_bytes));
    }
    if (receiver.aborted)
        throw FetchError(FetchError::Kind::aborted, "the reply was refused");
    if (receiver.stalled) {
        throw FetchError(FetchError::Kind::transport,
                         "Timeout was reached: no data moved for " +
                             std::to_string(request.stall_timeout.count()) + " seconds");
    }
    if (rc != CURLE_OK) {
        std::string description = curl_easy_strerror(rc);
        if (error_text[0] != '\0')
            description += ": " + std::string(error_text);
        throw FetchError(FetchError::Kind::transport, to_valid_utf8(description));
    }

    FetchReply reply;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    const char* content_type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type)
        reply.content_type = to_valid_utf8(content_type);
    reply.body = std::move(receiver.body);
    reply.body_bytes = receiver.bytes;
    return reply;
}

}  // namespace kolmir
