// Every embedded file decodes back to exactly the bytes of its dist file, and the table holds
// every file of the dist directory and nothing else.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "asset_table.h"
#include "content_type.h"
#include "fixture_assets.h"

namespace kolmir::shell {
namespace {

namespace fs = std::filesystem;

// Reads a directory tree into a map from relative path to contents. generic_string writes the path
// with forward slashes, so the keys have the same form as the embedded ones, such as
// assets/index-fixture.css. Directories themselves are skipped, so an empty one leaves no entry.
std::map<std::string, std::string> dist_files(const fs::path& dist) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), dist).generic_string()] =
                testing::read_text(entry.path());
        }
    }
    return files;
}

struct TableCase {
    const char* name;
    std::span<const EmbeddedFile> (*files)();
    const char* dist;
};

class EmbeddedTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(EmbeddedTable, RoundTripsEveryDistFile) {
    const fs::path dist = GetParam().dist;
    // The dist path is compiled in, so the directory may be absent when the test runs; that is a
    // skip, not a mismatch.
    if (!fs::is_directory(dist)) {
        GTEST_SKIP() << dist << " is gone since the build";
    }
    const auto expected = dist_files(dist);
    std::map<std::string, std::string> embedded;
    for (const EmbeddedFile& f : GetParam().files()) {
        const std::string key(f.key);
        const std::string bytes = decompress(f);
        EXPECT_EQ(bytes.size(), f.raw_size) << key;
        const std::span<const unsigned char> raw(
            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        EXPECT_EQ(f.content_type, content_type_for(key, raw)) << key;
        // emplace keeps the first entry and returns false for a repeated key. Without this check a
        // duplicate could go unnoticed, since the map compared below would still hold one entry
        // for it.
        EXPECT_TRUE(embedded.emplace(key, bytes).second) << "duplicate key " << key;
    }
    EXPECT_EQ(embedded, expected);
}

// The lambda turns the case name into the end of the test name, so names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Tables, EmbeddedTable,
                         ::testing::Values(TableCase{"fixture", &fixture_dist_files,
                                                     KOLMIR_TEST_FIXTURE_DIST},
                                           TableCase{"app", &app_dist_files, KOLMIR_TEST_APP_DIST}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(EmbeddedTable, TextFilesAreStoredSmallerThanServed) {
    const AssetTable table(fixture_dist_files());
    for (const char* key : {"assets/index-fixture.css", "assets/index-fixture.js", "index.html"}) {
        const EmbeddedFile* f = table.find(key);
        ASSERT_NE(f, nullptr) << key;
        EXPECT_LT(f->compressed.size(), f->raw_size) << key;
    }
}

TEST(EmbeddedTable, DecodingRefusesAWrongSizeOrDamagedStream) {
    const AssetTable table(fixture_dist_files());
    const EmbeddedFile* css = table.find("assets/index-fixture.css");
    ASSERT_NE(css, nullptr);

    // The copy shares the compressed bytes with the table and changes just its own raw_size. One
    // byte too few and one too many must both throw, so raw_size is an exact length and not an
    // upper limit.
    EmbeddedFile too_small = *css;
    too_small.raw_size -= 1;
    EXPECT_THROW(decompress(too_small), std::runtime_error);

    EmbeddedFile too_large = *css;
    too_large.raw_size += 1;
    EXPECT_THROW(decompress(too_large), std::runtime_error);

    EmbeddedFile truncated = *css;
    // Here raw_size stays right and the stream is cut in half, so the early end of the data is
    // what has to be noticed.
    truncated.compressed = css->compressed.first(css->compressed.size() / 2);
    EXPECT_THROW(decompress(truncated), std::runtime_error);
}

}  // namespace
}  // namespace kolmir::shell
