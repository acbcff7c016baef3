#pragma once
// Lifecycle lines of the shell: one line per event on standard error behind the shell's tag.

#include <functional>
#include <string_view>

namespace kolmir::shell {

inline constexpr std::string_view LOG_TAG = "[kolmir-desktop]";

// Receives one message without tag or newline. Handlers that print are given one of these so
// tests can capture exactly what would have been printed.
using LogSink = std::function<void(std::string_view message)>;

// Writes "<tag> <message>\n" to standard error with a single write, so lines from different
// threads or from the orchestrator (which shares our stderr) never interleave mid-line.
void log_line(std::string_view message);

// Debug lines (asset fallbacks and the like) are printed only when KOLMIR_DEBUG is set to a
// non-empty value; the setting is read once.
bool debug_enabled();
void log_debug(std::string_view message);

// The sink that prints with log_line.
LogSink stderr_sink();

}  // namespace kolmir::shell
