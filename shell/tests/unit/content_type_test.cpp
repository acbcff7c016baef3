/*
 * Checks which content type a file gets from its name and contents taken together. Each case hands
 * both to content_type_for and compares the answer, and the cases as a group fix which of the two
 * wins when they disagree.
 */
#include <gtest/gtest.h>

#include <string>

#include "content_type.h"

namespace kolmir::shell {
namespace {

struct TypeCase {
    std::string name;
    std::string bytes;
    std::string type;
};

class ContentType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ContentType, IsChosenFromBytesThenName) {
    const TypeCase& c = GetParam();
    // A view of the case's own bytes, cast because std::string holds char; the explicit size lets
    // NUL bytes through.
    const std::span<const unsigned char> bytes(
        reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(content_type_for(c.name, bytes), c.type);
}

// The length of 16 is needed because the literal contains NULs: without it the string would end
// after the first 8 bytes. The wasm case below gives its length of 8 for the same reason, as its
// very first byte is NUL.
const std::string PNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// The name photo has no extension, so image/jpeg can come from its bytes alone, while README
// offers nothing in either and ends as application/octet-stream.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentType,
    ::testing::Values(
        TypeCase{"index.html", "<!doctype html><html></html>", "text/html"},
        TypeCase{"assets/index-D5Aj9iCY.js", "const a = 1;", "text/javascript"},
        TypeCase{"assets/index-BYwUyl2t.css", "body{}", "text/css"},
        TypeCase{"kolmir-mark.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
        TypeCase{"mark.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
        // SVG never takes its type from the bytes, even when they look like something else
        TypeCase{"odd.svg", PNG, "image/svg+xml"},
        // recognised bytes win over the name
        TypeCase{"logo.bin", PNG, "image/png"}, TypeCase{"logo.txt", PNG, "image/png"},
        TypeCase{"a.gif", "GIF89a....", "image/gif"},
        TypeCase{"photo", "\xff\xd8\xff\xe0", "image/jpeg"},
        TypeCase{"f.woff2", "wOF2....", "font/woff2"},
        TypeCase{"pic.webp", "RIFF\x10\0\0\0WEBPVP8 ", "image/webp"},
        TypeCase{"sound.bin", "RIFF\x10\0\0\0WAVEfmt ", "application/octet-stream"},
        TypeCase{"m.wasm", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
        // names, case-insensitive; unknown ones are plain bytes
        TypeCase{"STYLE.CSS", "x", "text/css"}, TypeCase{"data.json", "{}", "application/json"},
        TypeCase{"README", "hello", "application/octet-stream"},
        TypeCase{"archive.xyz", "hello", "application/octet-stream"},
        TypeCase{".hidden", "hello", "application/octet-stream"},
        TypeCase{"dir.v2/file", "hello", "application/octet-stream"}));

}  // namespace
}  // namespace kolmir::shell
