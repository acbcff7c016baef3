/*
 * Turns one message of the speech-to-text service into a TranscriptFragment in two stages.
 * parse_message lets through only JSON objects within the depth limit; fragment_from_message then
 * filters by type, takes the first alternative, trims its transcript and maps the channel number
 * to a speaker. A message that yields no usable text ends in nullopt, with no partly filled
 * fragment. describe_message works apart from that path and builds a bounded log text from any
 * parsed message object.
 */
#include "transcript_fragment.h"

#include <cmath>
#include <cstdio>

#include "kolmir/text.h"

namespace kolmir::stt {

namespace {

constexpr std::size_t MAX_LOGGED_KEYS = 32;
constexpr std::size_t MAX_LOGGED_TEXT = 80;  // characters of a logged name or type

// White space as the service's own client libraries strip it: ASCII blanks and controls
// 0x1C-0x1F plus the Unicode space separators, so a transcript of only U+00A0 counts as blank.
bool is_blank(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Finds the first and last non-blank code points in one pass. next_code_point moves i past the
// character it reads, so end lands after the whole last character even when that is several bytes
// long. For " hi " begin is 1 and end is 3, which cuts out "hi".
std::string trim_blanks(const std::string& text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (!is_blank(next_code_point(text, i))) {
            if (begin == text.size())
                begin = at;
            end = i;
        }
    }
    // Text with no visible character leaves begin at text.size() and end at 0, so the test fails
    // and the result is empty.
    return begin < end ? text.substr(begin, end - begin) : std::string();
}

// Python-style truthiness, which is how the service's examples test "is_final" and "type".
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.get<double>() != 0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

double number_or_zero(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number())
        return 0;
    const double value = it->get<double>();
    // Keeps infinity and NaN out of the times, where they would spread through the sum of start
    // and duration.
    return std::isfinite(value) ? value : 0;
}

std::optional<std::int64_t> whole_number(const Json& value) {
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Accepts 1.0 as 1 and refuses 1.5. The bound lies just under 2^53, where whole doubles
        // are still exact and the cast cannot overflow; NaN fails the first test and infinity the
        // second.
        if (std::trunc(d) == d && std::fabs(d) < 9.0e15)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// A peer-chosen text as a quoted, escaped, bounded log token: 'name'.
std::string log_token(std::string_view raw) {
    // The cut comes before the escaping, so a token full of control characters can end up longer
    // than MAX_LOGGED_TEXT.
    const std::string text = utf8_prefix(to_valid_utf8(raw), MAX_LOGGED_TEXT);
    std::string out = "'";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Escaping the quote and the backslash keeps the end of the token unambiguous: it's
        // becomes 'it\'s'.
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    if (text.size() < raw.size())
        out += "…";
    return out + "'";
}

}  // namespace

std::string speaker_for_channel(std::int64_t channel) {
    if (channel == 0)
        return "team";
    if (channel == 1)
        return "me";
    return "ch" + std::to_string(channel);
}

std::optional<Json> parse_message(std::string_view text) {
    auto value = parse_json(text, MAX_MESSAGE_DEPTH);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

std::optional<TranscriptFragment> fragment_from_message(const Json& message) {
    if (!message.is_object())
        return std::nullopt;
    if (const auto type = message.find("type"); type != message.end()) {
        if (*type == "Metadata")
            return std::nullopt;
        // A missing, null or empty type does not reject the message; its channel decides instead.
        if (truthy(*type) && *type != "Results")
            return std::nullopt;
    }

    const auto channel = message.find("channel");
    if (channel == message.end() || channel->is_null())
        return std::nullopt;  // an empty channel has no alternatives
    if (!channel->is_object())
        return std::nullopt;
    const auto alternatives = channel->find("alternatives");
    if (alternatives == channel->end() || !alternatives->is_array() || alternatives->empty())
        return std::nullopt;
    // Only the first alternative is considered; later ones are ignored even when this one has no
    // text.
    const Json& top = alternatives->front();
    if (!top.is_object())
        return std::nullopt;

    std::string text;
    if (const auto transcript = top.find("transcript"); transcript != top.end()) {
        if (transcript->is_string()) {
            // The bytes are repaired before trimming, so the code point walk runs over well-formed
            // UTF-8.
            text = trim_blanks(to_valid_utf8(transcript->get_ref<const std::string&>()));
        } else if (!transcript->is_null()) {
            return std::nullopt;
        }
    }
    if (text.empty())
        return std::nullopt;

    // A missing or empty channel_index keeps this 0 and so reads as "team", while [1, 2] gives 1
    // and so "me".
    std::int64_t channel_number = 0;
    if (const auto index = message.find("channel_index"); index != message.end()) {
        if (!index->is_array())
            return std::nullopt;
        if (!index->empty()) {
            const auto first = whole_number(index->front());
            if (!first)
                return std::nullopt;
            channel_number = *first;
        }
    }

    TranscriptFragment fragment;
    fragment.speaker = speaker_for_channel(channel_number);
    fragment.text = std::move(text);
    if (const auto is_final = message.find("is_final"); is_final != message.end())
        fragment.is_final = truthy(*is_final);
    fragment.start = number_or_zero(message, "start");
    // A missing duration makes end equal to start; start 2.5 with duration 1.5 gives end 4.
    fragment.end = fragment.start + number_or_zero(message, "duration");
    // Confidence belongs to the alternative, while the times sit at the top level of the message.
    fragment.confidence = number_or_zero(top, "confidence");
    return fragment;
}

std::string describe_message(const Json& message) {
    std::string type = "(none)";
    if (const auto it = message.find("type"); it != message.end() && !it->is_null()) {
        type = it->is_string() ? log_token(it->get_ref<const std::string&>())
                               : log_token(json_text(*it));
        // log_token puts a quote at each end, so there are at least two characters to strip.
        type = type.substr(1, type.size() - 2);  // the type stands bare, as the names do not
    }
    std::string keys = "[";
    std::size_t listed = 0;
    for (const auto& [name, value] : message.items()) {
        // The mark is added only when a further name exists: 32 names are listed in full, and a
        // 33rd brings the ellipsis.
        if (listed == MAX_LOGGED_KEYS) {
            keys += ", …";
            break;
        }
        if (listed++ > 0)
            keys += ", ";
        keys += log_token(name);
    }
    return "type=" + type + " keys=" + keys + "]";
}

}  // namespace kolmir::stt
