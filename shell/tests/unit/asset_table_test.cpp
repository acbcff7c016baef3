/*
 * Checks how a request path becomes an embedded file. The lookup cases build a table over the
 * fixture files, resolve one path each and compare key and content type, so a fallback to
 * index.html shows as a key that differs from the path asked for. Two further tests look at the
 * candidates tried on the way and at a table with no index.html to fall back to. The decoding
 * cases call percent_decode directly, without a table.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "asset_table.h"
#include "fixture_assets.h"

namespace kolmir::shell {
namespace {

struct LookupCase {
    std::string request_path;
    std::string key;
    std::string content_type;
};

class AssetLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, ServesTheExpectedFile) {
    const AssetTable table(fixture_dist_files());
    const LookupCase& c = GetParam();
    const EmbeddedFile* file = table.resolve(c.request_path);
    // A null result has to stop the test here, because the next lines read through the pointer.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->key, c.key);
    EXPECT_EQ(file->content_type, c.content_type);
}

// An unknown path gets index.html even when it looks like a file name, as /no/such/file.js does. A
// name without extension can be met by about.html or by guide/index.html, and a trailing slash
// makes no difference to either.
INSTANTIATE_TEST_SUITE_P(
    FixturePage, AssetLookup,
    ::testing::Values(
        LookupCase{"/", "index.html", "text/html"}, LookupCase{"", "index.html", "text/html"},
        LookupCase{"//", "index.html", "text/html"},
        LookupCase{"/index.html", "index.html", "text/html"},
        LookupCase{"/settings", "index.html",
                   "text/html"},  // neither settings.html nor settings/index.html
        LookupCase{"/no/such/file.js", "index.html", "text/html"},
        LookupCase{"/kolmir-mark.svg", "kolmir-mark.svg", "image/svg+xml"},
        LookupCase{"/assets/index-fixture.css", "assets/index-fixture.css", "text/css"},
        LookupCase{"/assets/index-fixture.js", "assets/index-fixture.js", "text/javascript"},
        LookupCase{"/about", "about.html", "text/html"},
        LookupCase{"/about/", "about.html", "text/html"},
        LookupCase{"/guide", "guide/index.html", "text/html"},
        LookupCase{"/guide/", "guide/index.html", "text/html"},
        // Percent-encoded UTF-8 and blank; the file is a PNG whose type comes from its bytes.
        LookupCase{"/assets/caf%C3%A9%20plan.bin", "assets/caf\xC3\xA9 plan.bin", "image/png"},
        LookupCase{"/assets/caf%c3%a9%20plan.bin", "assets/caf\xC3\xA9 plan.bin", "image/png"},
        LookupCase{"/%61bout", "about.html", "text/html"},
        // Latin-1 'é' is not UTF-8: it decodes to U+FFFD and the path is unknown.
        LookupCase{"/assets/caf%E9%20plan.bin", "index.html", "text/html"}));

TEST(AssetLookupMisses, AreReportedWithTheNextCandidate) {
    const AssetTable table(fixture_dist_files());
    std::vector<std::pair<std::string, std::string>> misses;
    // The callback runs for a candidate that failed and names the one tried next. The path loses
    // its slashes first, then settings, settings.html and settings/index.html fail in turn;
    // index.html is found, so it never appears as missed.
    table.resolve("/settings/", [&](std::string_view missed, std::string_view next) {
        misses.emplace_back(missed, next);
    });
    const std::vector<std::pair<std::string, std::string>> expected{
        {"settings", "settings.html"},
        {"settings.html", "settings/index.html"},
        {"settings/index.html", "index.html"},
    };
    EXPECT_EQ(misses, expected);
}

TEST(AssetLookupMisses, TableWithoutIndexAnswersNothingForUnknownPaths) {
    static constexpr unsigned char BYTES[] = {1};
    const EmbeddedFile only[] = {{"a.css", BYTES, 1, "text/css"}};
    const AssetTable table(only);
    // Compares addresses, not contents: resolve must return the entry in the table's own list.
    EXPECT_EQ(table.resolve("/a.css"), &table.files()[0]);
    EXPECT_EQ(table.resolve("/b.css"), nullptr);
}

struct DecodeCase {
    std::string encoded;
    std::string decoded;
};

class PercentDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecode, Decodes) {
    EXPECT_EQ(percent_decode(GetParam().encoded), GetParam().decoded);
}

const std::string FFFD = "\xEF\xBF\xBD";

// An unfinished but so far valid sequence becomes one U+FFFD: in %E2%82x the bytes E2 82 give one,
// and the x is kept. Bytes that cannot belong together are replaced one by one, so C0 AF gives two
// and ED A0 80 three. In %%41 the first percent sign has no two hex digits after it and stays,
// then %41 gives A, and the resulting %A is not decoded again.
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentDecode,
    ::testing::Values(DecodeCase{"plain/path.js", "plain/path.js"}, DecodeCase{"%41%2f%2F", "A//"},
                      DecodeCase{"a%20b", "a b"},
                      // malformed escapes stay as they are
                      DecodeCase{"%", "%"}, DecodeCase{"%4", "%4"}, DecodeCase{"%zz", "%zz"},
                      DecodeCase{"100%", "100%"}, DecodeCase{"%%41", "%A"},
                      // UTF-8, valid and ill-formed
                      DecodeCase{"%C3%A9", "\xC3\xA9"}, DecodeCase{"%E2%82%AC", "\xE2\x82\xAC"},
                      DecodeCase{"%F0%9F%98%80", "\xF0\x9F\x98\x80"}, DecodeCase{"%FF", FFFD},
                      DecodeCase{"a%C3", "a" + FFFD}, DecodeCase{"%E2%82x", FFFD + "x"},
                      DecodeCase{"%F0%9F%98", FFFD}, DecodeCase{"%C0%AF", FFFD + FFFD},
                      DecodeCase{"%ED%A0%80", FFFD + FFFD + FFFD},            // surrogate
                      DecodeCase{"%F4%90%80%80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
                      DecodeCase{"\xC3\xA9", "\xC3\xA9"}));

}  // namespace
}  // namespace kolmir::shell
