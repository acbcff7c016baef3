#pragma once
// The optional advisor: a few lines of recovery guidance for a health check that no automatic
// fix covers, written by a model through Anthropic's Messages API. Without ANTHROPIC_API_KEY,
// or on any failure, there is no advice; the interface then shows the check's own remedy.
// Nothing is logged, and the key goes nowhere but the request's header.
//
// Threads: stateless; requests run side by side on worker threads.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kolmir/json.h"

namespace kolmir {
class Settings;
}

namespace kolmir::health {

extern const char* const ADVISOR_SYSTEM;
inline constexpr const char* ADVISOR_MODEL = "claude-haiku-4-5-20251001";
inline constexpr int ADVISOR_MAX_TOKENS = 200;
inline constexpr const char* DEFAULT_ANTHROPIC_BASE_URL = "https://api.anthropic.com";
inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";

// The Messages API request body for one check.
Json advisor_request(std::string_view issue_name, std::string_view detail);

// The texts of the reply's "text" blocks, in order, joined by a line feed and trimmed; none
// when that is empty or the reply has no content list.
std::optional<std::string> advice_from_reply(const Json& reply);

// Asks the model (ANTHROPIC_BASE_URL, default the public API) within `limit` (30 s in the
// application). None without a key and on any failure. Never throws.
std::optional<std::string> advise(const Settings& settings, std::string_view issue_name,
                                  std::string_view detail, std::chrono::milliseconds limit);

}  // namespace kolmir::health
