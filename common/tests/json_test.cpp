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
        {"\xE2\x80\x94", R"("\u2014")"},                   // em dash
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},         // emoji: surrogate pair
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
        {3.0, "3.0"},         {0.1, "0.1"},         {-2.5, "-2.5"},     {1.234, "1.234"},
        {0.0001, "0.0001"},   {0.00001, "1e-05"},   {1e16, "1e+16"},    {123456789.0, "123456789.0"},
        {0.0, "0.0"},         {12.3456, "12.3456"}, {1.5e300, "1.5e+300"},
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

}  // namespace
}  // namespace kolmir
