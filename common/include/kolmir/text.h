#pragma once
// Small text helpers shared across the programs.

#include <string>
#include <string_view>

namespace kolmir {

// `text` without leading and trailing white space (blank, tab, line breaks).
std::string trim(std::string_view text);

// The first `max_chars` characters (Unicode code points) of UTF-8 text, never cutting a
// character in half.
std::string utf8_prefix(const std::string& text, std::size_t max_chars);

}  // namespace kolmir
