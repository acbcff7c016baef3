/*
 * Checks the .env parser on one text that mixes accepted and rejected lines, and the reader on a
 * missing file.
 */
#include "dotenv.h"

#include <gtest/gtest.h>

namespace kolmir {
namespace {

TEST(Dotenv, ParsesTheCommonDialect) {
    const auto entries = parse_dotenv(
        "# comment\n"
        "\n"
        "PLAIN=value\n"
        "export EXPORTED=yes\n"
        "  SPACED = padded  \n"
        "SINGLE='literal $HOME \\n'\n"
        "DOUBLE=\"line\\nbreak \\\"q\\\"\"\n"
        "COMMENTED=kept # dropped\n"
        "HASH=a#b\n"
        "EMPTY=\n"
        "WITH_EQ=a=b\n"
        "CRLF=win\r\n"
        "not a pair\n"
        "1BAD=x\n");
    // The vectors compare order too. The comment, the blank line, "not a pair" and "1BAD=x" must
    // yield no entry, and # cuts a value after a blank but stays in "a#b".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"PLAIN", "value"},
        {"EXPORTED", "yes"},
        {"SPACED", "padded"},
        {"SINGLE", "literal $HOME \\n"},
        {"DOUBLE", "line\nbreak \"q\""},
        {"COMMENTED", "kept"},
        {"HASH", "a#b"},
        {"EMPTY", ""},
        {"WITH_EQ", "a=b"},
        {"CRLF", "win"},
    };
    EXPECT_EQ(entries, expected);
}

TEST(Dotenv, AMissingFileGivesNothing) {
    EXPECT_TRUE(read_dotenv("/nonexistent/dir/.env").empty());
}

}  // namespace
}  // namespace kolmir
