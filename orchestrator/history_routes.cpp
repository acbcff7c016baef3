/*
 * Answers the two transcript routes from the transcript buffer: a page of summaries and one full
 * row. Both take their input from the request line: list() reads its query through query_value()
 * and parse_id(), and one() parses the rest of the path. Bad query values end in a 400 and an id
 * that leads to no row in a 404, both thrown as HttpError for the dispatcher to turn into an
 * answer.
 */
#include "history_routes.h"

#include <charconv>

#include "api_errors.h"
#include "kolmir/text.h"
#include "sync_routes.h"

namespace kolmir::history_routes {

using http::Request;
using http::Response;

namespace {

// Returns -1 for a character that is no hex digit; percent_decode() tests for that before it uses
// the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An escape is decoded only when two hex digits follow the '%': "%4A" gives 4 * 16 + 10 = 74, the
// letter J, while "5%2" comes back unchanged. The result may hold bytes that are not valid UTF-8,
// so callers that need text must convert it.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;  // a stray '%' stays as it is
        }
    }
    return out;
}

}  // namespace

// The query is split at '&' and '=' before anything is decoded, so an escaped separator stays
// inside its value: "?q=a%26b&limit=5" gives "a&b" for q. A name without '=' counts as present
// with an empty value, which differs from nullopt.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(mark + 1);
    if (const auto hash = query.find('#'); hash != std::string_view::npos)
        query = query.substr(0, hash);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        const std::string key = percent_decode(pair.substr(0, eq));
        if (key != name)
            continue;
        return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

// The first character is checked because from_chars would accept a minus sign. from_chars also
// stops quietly at the first non-digit, so "12x" is refused by comparing end with the end of the
// text; a number too large for 64 bits is refused through error.
std::optional<std::int64_t> parse_id(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

Response list(LocalApiService& api, const Request& request) {
    std::size_t limit = DEFAULT_PAGE;
    if (const auto text = query_value(request.target, "limit")) {
        const auto value = parse_id(*text);
        // A limit that is present but empty is refused like 0 or 201; only a missing one falls
        // back to DEFAULT_PAGE. The lower bound also makes the cast to size_t lossless.
        if (!value || *value < 1 || *value > static_cast<std::int64_t>(MAX_PAGE)) {
            throw HttpError(400, "limit must be a whole number from 1 to " +
                                     std::to_string(MAX_PAGE));
        }
        limit = static_cast<std::size_t>(*value);
    }
    std::optional<std::int64_t> before;
    if (const auto text = query_value(request.target, "before")) {
        before = parse_id(*text);
        if (!before)
            throw HttpError(400, "before must be a transcript id (a whole number)");
    }
    // Bytes that are not UTF-8 cannot be in any transcript's text: searched for as U+FFFD.
    const std::string words = to_valid_utf8(query_value(request.target, "q").value_or(""));

    const HistoryPage page = api.buffer().history(words, before, limit);
    Json items = Json::array();
    for (const auto& item : page.items) {
        items.push_back(Json{{"id", item.id},
                             {"entity_id", item.entity_id},
                             {"captured_start", item.captured_start},
                             {"captured_end", item.captured_end},
                             {"status", item.status},
                             {"segments", item.segment_count},
                             {"preview", item.preview}});
    }
    Json answer = Json::object();
    answer["transcripts"] = std::move(items);
    // The client passes this value back as "before" to get the next page; null means there is
    // none.
    answer["next_before"] = page.next_before ? Json(*page.next_before) : Json(nullptr);
    return Response::json(200, answer);
}

Response one(LocalApiService& api, const Request& request) {
    constexpr std::string_view prefix = "/transcripts/";
    const std::string_view path = request.path;
    // A malformed id and an unknown one take the same way out: "/transcripts/12x" yields no id,
    // hence no row, hence the same 404 as an id that is not stored.
    const auto id = path.starts_with(prefix) ? parse_id(path.substr(prefix.size())) : std::nullopt;
    const auto row = id ? api.buffer().get(*id) : std::nullopt;
    if (!row)
        throw HttpError(404, "transcript not found");
    Json answer = sync_routes::submission_row_json(*row, row->segments);
    answer["source_device"] = row->source_device;
    if (row->segments_problem)
        answer["segments_problem"] = *row->segments_problem;
    return Response::json(200, answer);
}

}  // namespace kolmir::history_routes
