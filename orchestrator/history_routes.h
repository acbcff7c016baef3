#pragma once
// The history of captured calls for the interface: a page of transcripts (newest first, with an
// optional full-text search) and one whole transcript. Both run on the worker pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local_api.h"

namespace kolmir::history_routes {

inline constexpr std::size_t DEFAULT_PAGE = 50;
inline constexpr std::size_t MAX_PAGE = 200;

// GET /transcripts?q=<words>&before=<id>&limit=<n>
http::Response list(LocalApiService& api, const http::Request& request);
// GET /transcripts/<id>
http::Response one(LocalApiService& api, const http::Request& request);

// The value of `name` in the request target's query, percent-decoded ('+' is a space); nullopt
// when absent. The first occurrence wins.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

// A row id written in plain decimal digits (no sign, no blanks), or nullopt.
std::optional<std::int64_t> parse_id(std::string_view text);

}  // namespace kolmir::history_routes
