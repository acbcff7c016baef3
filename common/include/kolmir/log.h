#pragma once
// One line per event on standard output (or error), written whole so that lines from different
// threads never interleave, and flushed at once.

#include <string_view>

namespace kolmir {

void log_line(std::string_view line);
void log_error_line(std::string_view line);

}  // namespace kolmir
