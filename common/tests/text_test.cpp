#include "kolmir/text.h"

#include <gtest/gtest.h>

namespace kolmir {
namespace {

const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, DecodesWellFormedCharactersAndReplacesEveryMalformedByte) {
    struct Case {
        const char* name;
        std::string text;
        std::u32string code_points;  // what next_code_point yields, in order
    };
    const Case cases[] = {
        {"ASCII", "aZ", U"aZ"},
        {"two bytes", "\xC3\xBC", U"\u00FC"},
        {"three bytes", "\xE2\x80\x94", U"\u2014"},
        {"four bytes", "\xF0\x9F\x98\x80", U"\U0001F600"},
        {"largest code point", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        {"Latin-1 byte",
         "Zeit\xFC"
         "ber",
         U"Zeit\uFFFDber"},
        {"stray continuation byte",
         "\x80"
         "a",
         U"\uFFFDa"},
        {"overlong two-byte slash", "\xC0\xAF", U"\uFFFD\uFFFD"},
        {"overlong three-byte slash", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},
        {"UTF-16 surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lead byte never used", "\xFF", U"\uFFFD"},
        {"sequence cut short at the end", "a\xE2\x82", U"a\uFFFD\uFFFD"},
        {"sequence cut short by ASCII",
         "\xE2"
         "a",
         U"\uFFFDa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::u32string decoded;
        for (std::size_t i = 0; i < c.text.size();)
            decoded += next_code_point(c.text, i);
        EXPECT_EQ(decoded, c.code_points);
        const bool well_formed = c.code_points.find(U'\uFFFD') == std::u32string::npos;
        EXPECT_EQ(is_valid_utf8(c.text), well_formed);
        const std::string repaired = to_valid_utf8(c.text);
        EXPECT_TRUE(is_valid_utf8(repaired));
        if (well_formed) {
            EXPECT_EQ(repaired, c.text);
        }
    }
}

TEST(Utf8, RepairReplacesOnlyTheBadBytes) {
    EXPECT_EQ(to_valid_utf8("<html>Proxy-Fehler: Zeit\xFC"
                            "berschreitung</html>"),
              "<html>Proxy-Fehler: Zeit" + REPLACEMENT + "berschreitung</html>");
    EXPECT_EQ(to_valid_utf8("\xFF\xFE ok \xC3\xBC"), REPLACEMENT + REPLACEMENT + " ok \xC3\xBC");
    // A U+FFFD that was already there is a character like any other.
    EXPECT_TRUE(is_valid_utf8(REPLACEMENT));
    EXPECT_EQ(to_valid_utf8(""), "");
}

TEST(Utf8, PrefixCountsCharactersNotBytes) {
    std::string umlauts;
    for (int i = 0; i < 5; ++i)
        umlauts += "\xC3\xBC";
    EXPECT_EQ(utf8_prefix(umlauts, 3), umlauts.substr(0, 6));
    EXPECT_EQ(utf8_prefix("abc", 10), "abc");
    EXPECT_EQ(utf8_prefix("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");
}

TEST(HeaderText, ValuesWithControlCharactersAreNeverSafe) {
    struct Case {
        std::string value;
        bool safe;
    };
    const Case cases[] = {
        {"Bearer abc.DEF-123_~+/=", true},
        {"tab\tinside", true},
        {"caf\xC3\xA9", true},  // obs-text: carried as is
        {"", true},
        {"T-1\r\nX-Injected: yes", false},
        {"line\nfeed", false},
        {"carriage\rreturn", false},
        {std::string("nul\0byte", 8), false},
        {"escape\x1b", false},
        {"delete\x7f", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_safe_header_value(c.value), c.safe) << c.value;
}

TEST(HeaderText, TokensAreLettersDigitsAndTheAllowedMarks) {
    for (const char* token : {"GET", "POST", "Content-Type", "X-Admin-Token", "a!#$%&'*+-.^_`|~9"})
        EXPECT_TRUE(is_http_token(token)) << token;
    for (const char* not_token :
         {"", "GET /x HTTP/1.1", "Name:", "a\r\nb", "caf\xC3\xA9", "a b", "(x)", "x,y", "a\"b"})
        EXPECT_FALSE(is_http_token(not_token)) << not_token;
}

}  // namespace
}  // namespace kolmir
