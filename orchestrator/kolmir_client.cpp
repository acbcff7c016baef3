#include "kolmir_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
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

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string refusal_message(int status, const std::string& body) {
    const std::string prefix = std::to_string(status);
    const Json decoded = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (decoded.is_discarded()) return prefix + ": " + utf8_prefix(body, 200);
    if (decoded.is_object()) {
        const auto error = decoded.find("error");
        if (error != decoded.end() && error->is_object()) {
            const auto text_of = [&](const char* name) {
                const auto it = error->find(name);
                if (it == error->end() || it->is_null()) return std::string();
                return it->is_string() ? it->get<std::string>() : it->dump();
            };
            return prefix + " " + text_of("code") + ": " + text_of("message");
        }
    }
    return prefix + ": " + decoded.dump();
}

KolmirClient::KolmirClient(std::string base_url, std::optional<std::string> token,
                           double timeout_s)
    : base_url_(std::move(base_url)), token_(std::move(token)), timeout_s_(timeout_s) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Json KolmirClient::request(const char* method, const std::string& path, const Json* body,
                           bool with_token, std::initializer_list<int> success_statuses) {
    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw KolmirAPIError("network error: cannot create an HTTP request", std::nullopt);
    CURL* c = curl.get();

    const std::string url = base_url_ + path;
    std::string payload;
    std::string response_body;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_slist* raw_headers = curl_slist_append(nullptr, "Content-Type: application/json");
    raw_headers = curl_slist_append(raw_headers, "Expect:");  // no 100-continue round trip
    if (with_token && token_ && !token_->empty()) {
        raw_headers = curl_slist_append(raw_headers, ("Authorization: Bearer " + *token_).c_str());
    }
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(raw_headers);

    // The time-out bounds connecting and every wait: an answer that stalls for that long (no
    // byte moving) ends the request.
    const long timeout_ms = std::max(1L, std::lround(timeout_s_ * 1000));
    const long stall_s = std::max(1L, static_cast<long>(std::ceil(timeout_s_)));
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_s);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response_body);
    if (body) {
        payload = body->dump();
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    } else if (std::string_view(method) == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string description = curl_easy_strerror(rc);
        if (error_text[0] != '\0') description += ": " + std::string(error_text);
        throw KolmirAPIError("network error: " + description, std::nullopt);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const int code = static_cast<int>(status);
    if (std::find(success_statuses.begin(), success_statuses.end(), code) ==
        success_statuses.end()) {
        throw KolmirAPIError(refusal_message(code, response_body), code);
    }
    // A success whose body is not JSON is not a refusal: it is an unexpected failure.
    Json decoded = Json::parse(response_body, nullptr, /*allow_exceptions=*/false);
    if (decoded.is_discarded()) {
        throw std::runtime_error("backend answered " + std::to_string(code) + " to " + method +
                                 " " + path + " with a body that is not JSON");
    }
    return decoded;
}

Json KolmirClient::login(const std::string& email, const std::string& password) {
    Json body = Json::object();
    body["email"] = email;
    body["password"] = password;
    Json reply = request("POST", "/auth/login", &body, /*with_token=*/false, {200});
    if (reply.is_object()) {
        const auto token = reply.find("token");
        if (token != reply.end() && token->is_string()) token_ = token->get<std::string>();
    }
    return reply;
}

Json KolmirClient::list_entities() { return request("GET", "/entities", nullptr, true, {200}); }

Json KolmirClient::create_entity(const std::string& name, const std::string& entity_type,
                                 const std::string& description) {
    Json body = Json::object();
    body["name"] = name;
    body["type"] = entity_type;
    if (!description.empty()) body["description"] = description;
    return request("POST", "/entities", &body, true, {200, 201});
}

Json KolmirClient::ingest(const Json& payload) {
    return request("POST", "/ingest", &payload, true, {200, 201});
}

}  // namespace kolmir
