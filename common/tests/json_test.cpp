#include <gtest/gtest.h>

#include "kolmir/json.h"

namespace kolmir {
namespace {

TEST(AsciiJson, WritesSpacedSeparatorsAndKeepsMemberOrder) {
    Json v = Json::object();
    v["speaker"] = "team";
    v["text"] = "hello";
    v["is_final"] = true;
    v["list"] = Json::array({1, nullptr, "x"});
    EXPECT_EQ(ascii_json(v),
              R"({"speaker": "team", "text": "hello", "is_final": true, "list": [1, null, "x"]})");
    EXPECT_EQ(ascii_json(Json::array()), "[]");
    EXPECT_EQ(ascii_json(Json::object()), "{}");
}

TEST(AsciiJson, EscapesEverythingOutsideAscii) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"caf\xC3\xA9", R"("caf\u00e9")"},
        {"\xE2\x80\x94", R"("\u2014")"},            // em dash
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // emoji: surrogate pair
        {"tab\tnl\nquote\"back\\", R"("tab\tnl\nquote\"back\\")"},
        {std::string("\x01", 1), R"("\u0001")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_json(Json(c.in)), c.out) << c.in;
        // What we write must read back to the same text.
        EXPECT_EQ(Json::parse(ascii_json(Json(c.in))).get<std::string>(), c.in);
    }
}

TEST(AsciiJson, FloatsAreShortestAndAlwaysLookLikeFloats) {
    struct Case {
        double in;
        const char* out;
    };
    const Case cases[] = {
        {3.0, "3.0"},          {0.1, "0.1"},
        {-2.5, "-2.5"},        {1.234, "1.234"},
        {0.0001, "0.0001"},    {0.00001, "1e-05"},
        {1e16, "1e+16"},       {123456789.0, "123456789.0"},
        {0.0, "0.0"},          {12.3456, "12.3456"},
        {1.5e300, "1.5e+300"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_text(c.in), c.out);
        EXPECT_EQ(std::stod(float_text(c.in)), c.in);
    }
    Json v = Json::object();
    v["ts_start"] = 3.0;
    v["n"] = 3;
    EXPECT_EQ(ascii_json(v), R"({"ts_start": 3.0, "n": 3})");
}

TEST(ParseJson, RefusesNestingBeyondTheBoundWhereverItIs) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {"scalar", "42", true},
        {"exactly at the bound", nested(MAX_JSON_DEPTH), true},
        {"one level beyond", nested(MAX_JSON_DEPTH + 1), false},
        {"deep inside a field", R"({"email": )" + nested(60000) + R"(, "password": "x"})", false},
        {"deep inside a list of objects", R"({"segments": [{"text": )" + nested(40000) + "}]}",
         false},
        {"deep with objects", std::string(100000, '{'), false},
        // Brackets inside strings are text, not nesting.
        {"brackets in a string", R"(["[[[[[[", "\"]]]]"])", true},
        {"escaped quote then brackets", R"(["\"" , [1]])", true},
        {"not JSON", "{nope", false},
        {"truncated", R"({"a": [1, 2)", false},
        {"invalid UTF-8 in a string",
         "[\"Zeit\xFC"
         "berschreitung\"]",
         false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_json(c.text);
        EXPECT_EQ(parsed.has_value(), c.parses);
    }
    // A smaller bound for callers that want one.
    EXPECT_TRUE(parse_json(nested(3), 3));
    EXPECT_FALSE(parse_json(nested(4), 3));
}

TEST(ParseJson, DepthCountStopsJustPastTheLimit) {
    EXPECT_EQ(json_nesting_depth("1", 10), 0u);
    EXPECT_EQ(json_nesting_depth(R"({"a": [1, {"b": []}]})", 10), 4u);
    EXPECT_EQ(json_nesting_depth(R"(["]]]", "[[[["])", 10), 1u);
    EXPECT_EQ(json_nesting_depth(std::string(1000000, '['), 512), 513u);
    // Sibling containers do not add up.
    EXPECT_EQ(json_nesting_depth("[[1], [2], [[3]]]", 10), 3u);
}

TEST(JsonWriters, NeverThrowOnTextThatIsNotUtf8) {
    Json value = Json::object();
    value["last_error"] =
        "503: <html>Proxy-Fehler: Zeit\xFC"
        "berschreitung</html>";
    value["raw"] = "\xFF\xFE";
    EXPECT_EQ(json_text(value),
              "{\"last_error\":\"503: <html>Proxy-Fehler: Zeit\xEF\xBF\xBD"
              "berschreitung</html>\",\"raw\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
    EXPECT_EQ(ascii_json(value), R"({"last_error": "503: <html>Proxy-Fehler: Zeit\ufffd)"
                                 R"(berschreitung</html>", "raw": "\ufffd\ufffd"})");
    // What they write reads back.
    EXPECT_TRUE(parse_json(json_text(value)));
    EXPECT_TRUE(parse_json(ascii_json(value)));
}

}  // namespace
}  // namespace kolmir
