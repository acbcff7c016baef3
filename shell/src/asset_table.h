#pragma once
// Lookup of the embedded page files by request path. Read-only after construction, so any thread
// may use it; the web view asks on the main thread.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded_file.h"

namespace kolmir::shell {

// The key that every unknown path falls back to; a table without it is refused when the
// application description is built.
inline constexpr std::string_view INDEX_KEY = "index.html";

// Called for each candidate that missed: the key that was tried and the one tried next.
using AssetMissLogger = std::function<void(std::string_view missed, std::string_view next)>;

class AssetTable {
  public:
    // `files` must outlive the table (the generated tables are static data).
    explicit AssetTable(std::span<const EmbeddedFile> files);

    std::span<const EmbeddedFile> files() const { return files_; }
    const EmbeddedFile* find(std::string_view key) const;

    // The file served for a request path: drop one trailing '/', percent-decode, "" becomes
    // "index.html", drop the leading '/', then try the key, key + ".html", key + "/index.html"
    // and finally "index.html". Null only when the table has no index.html.
    const EmbeddedFile* resolve(std::string_view request_path,
                                const AssetMissLogger& on_miss = {}) const;

  private:
    std::vector<EmbeddedFile> files_;  // sorted by key
};

// Decodes %XX escapes (malformed escapes are kept as they are) and returns valid UTF-8: every
// ill-formed sequence becomes U+FFFD.
std::string percent_decode(std::string_view text);

// Replaces ill-formed UTF-8 with U+FFFD, one replacement per maximal ill-formed subpart.
std::string utf8_lossy(std::string_view bytes);

// The served bytes of a file. Throws std::runtime_error when the stream does not decode to
// exactly raw_size bytes.
std::string decompress(const EmbeddedFile& file);

}  // namespace kolmir::shell
