#pragma once
// JSON values keep their members in insertion order, because several answers and stored records
// promise a fixed member order.

#include <nlohmann/json.hpp>
#include <string>

namespace kolmir {

using Json = nlohmann::ordered_json;

// Serialises `value` the way the transcript store and the live event stream write JSON:
// ", " between members and items, ": " after names, every character outside ASCII as a \uXXXX
// escape (surrogate pairs above U+FFFF), and floating-point numbers in the shortest form that
// reads back to the same double, always with a fraction or exponent (3.0, not 3).
std::string ascii_json(const Json& value);

// The shortest text that reads back to `value`, always marked as a float ("3.0", "1e+16").
std::string float_text(double value);

}  // namespace kolmir
