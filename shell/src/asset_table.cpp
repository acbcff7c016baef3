/*
 * Finds the embedded file for a request path and unpacks its bytes. Construction sorts a copy of
 * the records by key, which the binary search in find depends on; resolve cleans the path and then
 * asks find for up to four keys in turn. Lookup hands back a record that is still compressed, and
 * decompress is a separate step for the caller.
 */
#include "asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kolmir::shell {

AssetTable::AssetTable(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
    std::sort(files_.begin(), files_.end(),
              [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.key < b.key; });
}

const EmbeddedFile* AssetTable::find(std::string_view key) const {
    const auto it =
        std::lower_bound(files_.begin(), files_.end(), key,
                         [](const EmbeddedFile& f, std::string_view k) { return f.key < k; });
    // lower_bound gives the first key not less than the wanted one, which may be a different key,
    // so equality is checked as well.
    if (it == files_.end() || it->key != key) {
        return nullptr;
    }
    // Points into files_, so the result is valid only as long as the table itself.
    return &*it;
}

const EmbeddedFile* AssetTable::resolve(std::string_view request_path,
                                        const AssetMissLogger& on_miss) const {
    // Trimmed before decoding, so only a literal slash is dropped: "/docs/" gives "docs", while
    // "/docs%2F" gives "docs/".
    if (!request_path.empty() && request_path.back() == '/') {
        request_path.remove_suffix(1);
    }
    std::string key = percent_decode(request_path);
    if (key.empty()) {
        key = INDEX_KEY;
    } else if (key.front() == '/') {
        key.erase(0, 1);
    }
    // For "/help" these are "help", "help.html", "help/index.html" and "index.html", so an unknown
    // path ends at the index page.
    const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html",
                                                std::string(INDEX_KEY)};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (const EmbeddedFile* hit = find(candidates[i])) {
            return hit;
        }
        // The last candidate has no successor to report, so its miss is not logged.
        if (on_miss && i + 1 < candidates.size()) {
            on_miss(candidates[i], candidates[i + 1]);
        }
    }
    return nullptr;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed; *subpart is then
// the length of its maximal ill-formed subpart (at least 1), which becomes one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* subpart) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // E0 followed by 80..9F would be an overlong form of a character below U+0800; the raised
        // bound for F0 does the same below U+10000.
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;  // no surrogates
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        *subpart = 1;
        return 0;
    }
    // k counts the bytes accepted so far, the lead byte included. For E2 82 41 the loop stops at k
    // = 2, so E2 82 becomes one U+FFFD and 41 is read afresh as "A".
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) {
            break;
        }
        const unsigned char b = byte(i + k);
        // Only the first continuation byte has a range that depends on the lead byte.
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            break;
        }
    }
    if (k == need + 1) {
        return need + 1;
    }
    *subpart = k;
    return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t subpart = 0;
        const std::size_t len = utf8_sequence(bytes, i, &subpart);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append(REPLACEMENT);
            // subpart is at least 1, so the loop always moves forward.
            i += subpart;
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%41" becomes "A"; "100%" and "%4g" lack two hex digits after the sign and are copied
        // unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    // Validated only once all bytes are gathered, since one character may span several escapes, as
    // in "%C3%A9".
    return utf8_lossy(bytes);
}

std::string decompress(const EmbeddedFile& file) {
    std::string out(file.raw_size, '\0');
    // Passed in as the room available and set by the decoder to the bytes written. A longer stream
    // fails for lack of room; a shorter one is caught by the size comparison.
    std::size_t decoded = file.raw_size;
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &decoded,
                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.raw_size) {
        throw std::runtime_error("embedded file " + std::string(file.key) + " does not decode to " +
                                 std::to_string(file.raw_size) + " bytes");
    }
    return out;
}

}  // namespace kolmir::shell
