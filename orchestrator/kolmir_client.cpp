/*
 * Sends JSON requests to the backend and turns the replies into Json or exceptions. The public
 * calls build a body and name the statuses they accept; request() does the rest: headers, time
 * limits, fetch, status check, depth check and parsing, in that order. login() stores the token
 * that request() attaches to later calls, so it has to come first unless the constructor was given
 * a token.
 */
#include "kolmir_client.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "kolmir/http_fetch.h"
#include "kolmir/text.h"

namespace kolmir {

// Picks the most telling form the body allows. With status 409 and {"error": {"code": "dup",
// "message": "exists"}} the result is "409 dup: exists"; other JSON is appended whole, and a body
// that is not JSON is cut to a prefix limited to 200.
std::string refusal_message(int status, const std::string& body) {
    const std::string prefix = std::to_string(status);
    // Whatever the backend (or a proxy in front of it) sent, the message is stored and shown:
    // keep it valid UTF-8.
    const auto decoded = parse_json(body);
    if (!decoded)
        return prefix + ": " + utf8_prefix(to_valid_utf8(body), 200);
    if (decoded->is_object()) {
        const auto error = decoded->find("error");
        if (error != decoded->end() && error->is_object()) {
            // A missing or null field becomes an empty string and a non-string one its JSON text,
            // so an oddly shaped error object does not throw here.
            const auto text_of = [&](const char* name) {
                const auto it = error->find(name);
                if (it == error->end() || it->is_null())
                    return std::string();
                return it->is_string() ? it->get<std::string>() : json_text(*it);
            };
            return prefix + " " + text_of("code") + ": " + text_of("message");
        }
    }
    return prefix + ": " + json_text(*decoded);
}

KolmirClient::KolmirClient(std::string base_url, std::optional<std::string> token, double timeout_s)
    : base_url_(std::move(base_url)), token_(std::move(token)), timeout_s_(timeout_s) {
    while (!base_url_.empty() && base_url_.back() == '/')
        base_url_.pop_back();
}

Json KolmirClient::request(const char* method, const std::string& path, const Json* body,
                           bool with_token, std::initializer_list<int> success_statuses) {
    FetchRequest req;
    req.method = method;
    req.url = base_url_ + path;
    req.headers.emplace_back("Content-Type", "application/json");
    if (with_token && token_ && !token_->empty()) {
        req.headers.emplace_back("Authorization", "Bearer " + *token_);
    }
    if (body)
        req.body = json_text(*body);
    // The time-out bounds connecting, every stall (no byte moving) and the whole request.
    const auto timeout = std::chrono::milliseconds(std::max(1L, std::lround(timeout_s_ * 1000)));
    req.connect_timeout = timeout;
    req.deadline = timeout;
    // The stall limit is in whole seconds, so it is rounded up: 0.5 s gives a 500 ms deadline and
    // a 1 s stall limit. Both are kept at 1 or more, so a tiny time-out does not round down to
    // zero.
    req.stall_timeout =
        std::chrono::seconds(std::max(1L, static_cast<long>(std::ceil(timeout_s_))));
    req.max_reply_bytes = MAX_BACKEND_REPLY_BYTES;

    FetchReply reply;
    try {
        reply = fetch(req);
    } catch (const FetchError& e) {
        // Only a transport failure sets unanswered(); other fetch errors carry no status either,
        // but do not count as the backend being out of reach.
        throw KolmirAPIError(std::string("network error: ") + e.what(), std::nullopt,
                             e.kind() == FetchError::Kind::transport);
    }
    const int code = reply.status;
    if (std::find(success_statuses.begin(), success_statuses.end(), code) ==
        success_statuses.end()) {
        throw KolmirAPIError(refusal_message(code, reply.body), code);
    }
    // Depth is measured on the raw text before parse_json() runs, so an accepted reply that is
    // nested too deeply is never built into a Json tree.
    if (json_nesting_depth(reply.body, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) {
        throw KolmirAPIError("network error: malformed reply: JSON nested deeper than " +
                                 std::to_string(MAX_JSON_DEPTH) + " levels",
                             std::nullopt);
    }
    // A success whose body is not JSON is not a refusal: it is an unexpected failure.
    auto decoded = parse_json(reply.body);
    // This is a plain runtime_error, so a caller that catches only KolmirAPIError does not catch
    // it.
    if (!decoded) {
        throw std::runtime_error("backend answered " + std::to_string(code) + " to " + method +
                                 " " + path + " with a body that is not JSON");
    }
    return std::move(*decoded);
}

Json KolmirClient::login(const std::string& email, const std::string& password) {
    Json body = Json::object();
    body["email"] = email;
    body["password"] = password;
    // A token left from an earlier sign-in is not sent along with the new credentials.
    Json reply = request("POST", "/auth/login", &body, /*with_token=*/false, {200});
    if (reply.is_object()) {
        const auto token = reply.find("token");
        // A reply without a string token leaves token_ as it was and is still returned, so the
        // caller has to look at the reply itself.
        if (token != reply.end() && token->is_string()) {
            // The token goes into a header of every later request: one that could end that
            // header early (CR, LF, ...) must never be kept.
            if (!is_safe_header_value(token->get_ref<const std::string&>())) {
                throw KolmirAPIError(
                    "network error: malformed sign-in reply: the token holds control characters",
                    std::nullopt);
            }
            token_ = token->get<std::string>();
        }
    }
    return reply;
}

Json KolmirClient::list_entities() {
    return request("GET", "/entities", nullptr, true, {200});
}

Json KolmirClient::create_entity(const std::string& name, const std::string& entity_type,
                                 const std::string& description) {
    Json body = Json::object();
    body["name"] = name;
    body["type"] = entity_type;
    if (!description.empty())
        body["description"] = description;
    return request("POST", "/entities", &body, true, {200, 201});
}

Json KolmirClient::ingest(const Json& payload) {
    return request("POST", "/ingest", &payload, true, {200, 201});
}

}  // namespace kolmir
