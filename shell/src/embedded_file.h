#pragma once
// One file of the page's build output as the embed generator writes it into the executable.

#include <cstddef>
#include <span>
#include <string_view>

namespace kolmir::shell {

struct EmbeddedFile {
    std::string_view key;  // path inside the dist directory, '/'-separated, no leading '/'
    std::span<const unsigned char> compressed;  // Brotli stream
    std::size_t raw_size;                       // decompressed size, needed by the decoder
    std::string_view content_type;
};

}  // namespace kolmir::shell
