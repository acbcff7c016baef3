/*
 * Asks a language model for guidance on a failed health check and returns its text, or nothing.
 * advise looks up the key, posts the body built by advisor_request, and passes a parsed reply with
 * status 200 to advice_from_reply, which pulls out the text. Every step that fails along the way
 * ends in the same empty result, so a caller cannot tell a missing key from a time-out.
 */
#include "advisor.h"

#include "kolmir/http_fetch.h"
#include "kolmir/settings.h"
#include "kolmir/text.h"

namespace kolmir::health {

// The extern declaration in advisor.h lets other sources link to this; a const pointer at
// namespace scope would otherwise be local to this one.
const char* const ADVISOR_SYSTEM =
    "You are the in-app Setup & Health assistant for KOLMIR's desktop call-capture app. When "
    "the deterministic checker flags an environment issue, you write a short, calm explanation "
    "(2 sentences max) plus 1-3 numbered steps the user can take. Tone: a friendly senior IT "
    "support engineer. Never apologize or hedge. Never repeat the raw error verbatim. Speak "
    "directly to the user. Output plain text only \u2014 no markdown headers, no code blocks.";

namespace {

constexpr std::size_t MAX_ADVICE_REPLY_BYTES = 2 * 1024 * 1024;

std::string messages_url(std::string base) {
    // Trailing slashes are removed so that a configured base ending in "/" does not yield
    // "//v1/messages". The empty check comes first because back() on an empty string is undefined.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/v1/messages";
}

}  // namespace

Json advisor_request(std::string_view issue_name, std::string_view detail) {
    Json system_block = Json::object();
    system_block["type"] = "text";
    system_block["text"] = ADVISOR_SYSTEM;
    // Marks the system text for the API's prompt caching. It is the same for each check; what
    // varies goes into the user message.
    system_block["cache_control"] = Json{{"type", "ephemeral"}};
    Json message = Json::object();
    message["role"] = "user";
    // JSON text must be valid UTF-8, and the name and detail may hold arbitrary bytes, so both are
    // repaired before they are joined in.
    message["content"] = "Issue: " + to_valid_utf8(issue_name) +
                         "\nDetail: " + to_valid_utf8(detail) + "\n\nWrite recovery guidance.";
    Json body = Json::object();
    body["model"] = ADVISOR_MODEL;
    body["max_tokens"] = ADVISOR_MAX_TOKENS;
    body["system"] = Json::array({system_block});
    body["messages"] = Json::array({message});
    return body;
}

std::optional<std::string> advice_from_reply(const Json& reply) {
    if (!reply.is_object())
        return std::nullopt;
    const auto content = reply.find("content");
    if (content == reply.end() || !content->is_array())
        return std::nullopt;
    std::string joined;
    bool first = true;
    for (const auto& block : *content) {
        if (!block.is_object())
            continue;
        const auto type = block.find("type");
        const auto text = block.find("text");
        // Blocks of another type or without a string text are skipped and do not spoil the rest.
        // The test for a missing text must come before the look at its type.
        if (type == block.end() || *type != "text" || text == block.end() || !text->is_string()) {
            continue;
        }
        // Separators go between blocks, so an empty one still leaves its line: "a", "", "b" gives
        // a, a blank line, then b.
        if (!first)
            joined += '\n';
        joined += text->get_ref<const std::string&>();
        first = false;
    }
    std::string advice = trim(joined);
    if (advice.empty())
        return std::nullopt;
    return advice;
}

std::optional<std::string> advise(const Settings& settings, std::string_view issue_name,
                                  std::string_view detail, std::chrono::milliseconds limit) {
    const auto key = settings.get("ANTHROPIC_API_KEY");
    if (!key || key->empty())
        return std::nullopt;
    try {
        FetchRequest request;
        request.method = "POST";
        request.url = messages_url(
            settings.get_nonempty_or("ANTHROPIC_BASE_URL", DEFAULT_ANTHROPIC_BASE_URL));
        request.headers = {{"x-api-key", *key},
                           {"anthropic-version", ANTHROPIC_VERSION},
                           {"content-type", "application/json"}};
        request.body = json_text(advisor_request(issue_name, detail));
        request.connect_timeout = limit;
        request.deadline = limit;
        // This field takes whole seconds, so the limit is rounded up: 1500 ms becomes 2 s.
        // Rounding down would turn 500 ms into zero. The deadline above keeps the exact limit.
        request.stall_timeout = std::chrono::ceil<std::chrono::seconds>(limit);
        request.max_reply_bytes = MAX_ADVICE_REPLY_BYTES;
        const FetchReply reply = fetch(request);
        // An error reply may be valid JSON too, so the status is checked before the body is
        // parsed.
        if (reply.status != 200)
            return std::nullopt;
        const auto parsed = parse_json(reply.body);
        if (!parsed)
            return std::nullopt;
        return advice_from_reply(*parsed);
    } catch (const std::exception&) {
        return std::nullopt;  // no network, a refused key, a time-out: no advice
    }
}

}  // namespace kolmir::health
