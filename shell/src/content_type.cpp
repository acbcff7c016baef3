/*
 * Chooses a MIME type for a file from its leading bytes and its name. content_type_for tries the
 * byte signatures first, then the extension, then a generic binary type, so wrong names on known
 * binary formats do no harm. The two narrower lookups return an empty view for "unknown", which is
 * what lets the next step take over. Results point at string literals and stay valid after the
 * call.
 */
#include "content_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace kolmir::shell {
namespace {

struct Signature {
    std::size_t offset;
    // Magic values that contain a NUL need an explicit length: measured as a C string, one that
    // begins with NUL would be empty and match any file.
    std::string_view magic;
    std::string_view type;
};

// Only binary formats: text formats (HTML, CSS, JS) have no reliable signature and are named by
// their extension instead.
constexpr std::array<Signature, 12> SIGNATURES{{
    {0, "\x89PNG\r\n\x1a\n", "image/png"},
    {0, "\xff\xd8\xff", "image/jpeg"},
    {0, "GIF87a", "image/gif"},
    {0, "GIF89a", "image/gif"},
    {8, "WEBP", "image/webp"},  // after "RIFF" + size, checked below
    {0, std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {0, "wOFF", "font/woff"},
    {0, "wOF2", "font/woff2"},
    {0, std::string_view("\x00\x01\x00\x00\x00", 5), "font/ttf"},
    {0, "OTTO", "font/otf"},
    {0,
     std::string_view("\x00"
                      "asm",
                      4),
     "application/wasm"},
    {0, "%PDF-", "application/pdf"},
}};

bool starts_with_at(std::span<const unsigned char> bytes, std::size_t offset,
                    std::string_view magic) {
    // A file too short to hold the magic is no match; for offset 8 and four bytes of magic, at
    // least 12 bytes are needed.
    if (bytes.size() < offset + magic.size()) {
        return false;
    }
    // The magic's chars are cast because plain char may be signed, and 0x89 would then compare as
    // a negative number.
    return std::equal(magic.begin(), magic.end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char m, unsigned char b) { return static_cast<unsigned char>(m) == b; });
}

struct Extension {
    std::string_view ext;
    std::string_view type;
};

constexpr std::array<Extension, 22> EXTENSIONS{{
    {"html", "text/html"},       {"htm", "text/html"},
    {"css", "text/css"},         {"js", "text/javascript"},
    {"mjs", "text/javascript"},  {"json", "application/json"},
    {"map", "application/json"}, {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},    {"png", "image/png"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},        {"webp", "image/webp"},
    {"ico", "image/x-icon"},     {"woff", "font/woff"},
    {"woff2", "font/woff2"},     {"ttf", "font/ttf"},
    {"otf", "font/otf"},         {"wasm", "application/wasm"},
    {"txt", "text/plain"},       {"xml", "application/xml"},
}};

// Returns the lower-case extension without its dot: "img/Logo.PNG" gives "png" and "a.tar.gz"
// gives "gz".
std::string lower_extension(std::string_view file_name) {
    const auto slash = file_name.find_last_of('/');
    const std::string_view base =
        slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    const auto dot = base.find_last_of('.');
    // A dot at the start marks a hidden file, not an extension, so ".css" has none. Directories
    // were cut off first, so a dot in "v1.2/readme" does not count either.
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    std::string ext(base.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

}  // namespace

std::string_view content_type_from_bytes(std::span<const unsigned char> bytes) {
    for (const Signature& sig : SIGNATURES) {
        // RIFF is a container shared with other formats such as WAV, so WebP needs both marks. The
        // continue keeps the general check below from accepting "WEBP" at offset 8 alone.
        if (sig.type == "image/webp") {
            if (starts_with_at(bytes, 0, "RIFF") && starts_with_at(bytes, sig.offset, sig.magic)) {
                return sig.type;
            }
            continue;
        }
        if (starts_with_at(bytes, sig.offset, sig.magic)) {
            return sig.type;
        }
    }
    return {};
}

std::string_view content_type_from_name(std::string_view file_name) {
    const std::string ext = lower_extension(file_name);
    for (const Extension& e : EXTENSIONS) {
        if (e.ext == ext) {
            return e.type;
        }
    }
    return {};
}

std::string_view content_type_for(std::string_view file_name,
                                  std::span<const unsigned char> bytes) {
    // An SVG is text, so its name decides. For other names the bytes win: a "photo.png" that
    // starts with the JPEG mark is image/jpeg.
    if (lower_extension(file_name) != "svg") {
        if (const auto sniffed = content_type_from_bytes(bytes); !sniffed.empty()) {
            return sniffed;
        }
    }
    if (const auto named = content_type_from_name(file_name); !named.empty()) {
        return named;
    }
    return "application/octet-stream";
}

}  // namespace kolmir::shell
