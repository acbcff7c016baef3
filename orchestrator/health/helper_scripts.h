#pragma once
// The three helper scripts, written in Swift and calling CoreAudio, carried as source text (the
// .swift files in scripts/, embedded at build time). Each runs with `swift <file> <args...>`;
// names always travel as arguments, never inside the text.

#include <string_view>

namespace kolmir::health {

// Rebuilds the call-input aggregate: <aggregate name> <sub-device>...
extern const std::string_view MAKE_AGGREGATE_SWIFT;
// Switches the system output: <device name>
extern const std::string_view SET_DEFAULT_OUTPUT_SWIFT;
// Creates the multi-output device: <device name> <sub-device>...
extern const std::string_view CREATE_AGGREGATE_SWIFT;

// The reverse-DNS prefix of the UIDs of the devices the scripts create (written in each script).
inline constexpr std::string_view DEVICE_UID_PREFIX = "dev.kolmir.";

}  // namespace kolmir::health
