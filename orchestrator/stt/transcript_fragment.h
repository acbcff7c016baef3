#pragma once
// One speech-to-text result as the call session receives it, and the reading of the service's
// result messages into it. Pure functions: no I/O, no state, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kolmir/json.h"

namespace kolmir::stt {

struct TranscriptFragment {
    std::string speaker;  // "team" (channel 0), "me" (channel 1), else "ch<n>"
    std::string text;     // trimmed, never empty, valid UTF-8
    bool is_final = false;
    double start = 0;  // seconds from the start of this connection's audio
    double end = 0;    // start + duration
    double confidence = 0;
};

// Result messages nest four levels deep; anything far deeper is not a result.
inline constexpr std::size_t MAX_MESSAGE_DEPTH = 64;

// "team", "me", or "ch" followed by the number.
std::string speaker_for_channel(std::int64_t channel);

// The JSON object carried by a text message; nullopt for text that is not JSON, is nested too
// deeply, or is JSON but not an object (nothing else can be a result).
std::optional<Json> parse_message(std::string_view text);

// The fragment a message carries, or nullopt when it carries none: metadata and other message
// types, no alternatives, an empty or blank transcript. Members of an unexpected kind read as
// absent (a non-numeric "start" as 0), except where no sensible reading exists: a "channel"
// that is not an object, "alternatives" that are not an array, a first alternative that is not
// an object, a "transcript" that is neither a string nor null, or a "channel_index" that is not
// an array led by a whole number; such a message carries no fragment.
std::optional<TranscriptFragment> fragment_from_message(const Json& message);

// "type=<type> keys=['a', 'b']" for the receive log; member names are quoted and escaped so a
// peer cannot break the log line, and a long list is cut short.
std::string describe_message(const Json& message);

}  // namespace kolmir::stt
