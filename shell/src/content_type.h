#pragma once
// Content type of an embedded file, decided at build time by the embed generator.

#include <span>
#include <string_view>

namespace kolmir::shell {

// The type recognised from the file's first bytes when they carry a known signature (images,
// fonts, wasm, pdf); otherwise the type of the name's extension; otherwise
// "application/octet-stream". SVG is always taken from the extension: its bytes are plain XML
// and would be mistaken for a generic XML document.
std::string_view content_type_for(std::string_view file_name, std::span<const unsigned char> bytes);

// The signature part alone; empty when the bytes are not recognised.
std::string_view content_type_from_bytes(std::span<const unsigned char> bytes);

// The extension part alone (case-insensitive); empty when the extension is unknown.
std::string_view content_type_from_name(std::string_view file_name);

}  // namespace kolmir::shell
