#pragma once
// JSON values keep their members in insertion order, because several answers and stored records
// promise a fixed member order.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kolmir {

using Json = nlohmann::ordered_json;

// Deeper than any real payload, shallow enough that the recursive copy, compare and write of a
// parsed value stay far from the end of a thread's stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses JSON that comes from outside (a request body, a peer's reply, a stored record, a
// command's output). Text that is not JSON, or whose arrays and objects nest deeper than
// `max_depth`, gives nullopt; nothing is ever thrown.
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// The nesting depth of arrays and objects in JSON text (0 for a scalar), counted without
// parsing; stops counting once `limit` is passed and returns limit + 1.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// Compact JSON text of `value`. Never throws: a string that is not valid UTF-8 is written with
// its bad bytes replaced by U+FFFD.
std::string json_text(const Json& value);

// Serialises `value` the way the transcript store and the live event stream write JSON:
// ", " between members and items, ": " after names, every character outside ASCII as a \uXXXX
// escape (surrogate pairs above U+FFFF), and floating-point numbers in the shortest form that
// reads back to the same double, always with a fraction or exponent (3.0, not 3). Never throws:
// bytes that are not valid UTF-8 are written as \ufffd.
std::string ascii_json(const Json& value);

// The shortest text that reads back to `value`, always marked as a float ("3.0", "1e+16").
std::string float_text(double value);

}  // namespace kolmir
