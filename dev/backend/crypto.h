#pragma once
// Random identifiers and secrets, digests and comparisons that do not leak timing.
// All functions are safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace kolmir::backend_dev {

// `bytes` bytes from the system's cryptographic generator, as lower-case hexadecimal.
std::string random_hex(std::size_t bytes);
// SHA-256 of `text`, lower-case hexadecimal.
std::string sha256_hex(std::string_view text);
// Compares two secrets in time that does not depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace kolmir::backend_dev
