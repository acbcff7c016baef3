#pragma once
// Small text helpers shared across the programs.

#include <cstddef>
#include <string>
#include <string_view>

namespace kolmir {

// `text` without leading and trailing white space (blank, tab, line breaks).
std::string trim(std::string_view text);

// The first `max_chars` characters (Unicode code points) of UTF-8 text, never cutting a
// character in half.
std::string utf8_prefix(const std::string& text, std::size_t max_chars);

// Decodes the UTF-8 character that starts at text[i] and moves i past it. Anything that is not
// well-formed UTF-8 (a stray byte, a sequence cut short, an overlong form, a surrogate, a value
// above U+10FFFF) counts as one byte and decodes to U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` as well-formed UTF-8: every byte that is not part of a well-formed character becomes
// U+FFFD. Text that comes from outside (a peer's reply, a command's output) goes through this
// before it is stored or written into JSON.
std::string to_valid_utf8(std::string_view text);

// True when `text` is an HTTP token (a method or a header field name): letters, digits and
// !#$%&'*+-.^_`|~, at least one.
bool is_http_token(std::string_view text);

// True when `value` may travel inside an HTTP header field: no control characters (CR, LF, NUL
// and the rest below 0x20, or DEL) except horizontal tab.
bool is_safe_header_value(std::string_view value);

}  // namespace kolmir
