// Reading the service's result messages into fragments: every rule, one case each.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "stt/transcript_fragment.h"

namespace kolmir::stt {
namespace {

// The fields of a fragment as a case expects them. A number that the message lacks is expected as
// 0, and a missing is_final as false.
struct Expected {
    std::string speaker;
    std::string text;
    bool is_final;
    double start;
    double end;
    double confidence;
};

// One row of the table: the name shows up in failures, and the message is raw JSON text that has
// to parse as an object even where no fragment is expected.
struct Case {
    const char* name;
    const char* message;
    std::optional<Expected> expected;  // none: the message carries no fragment
};

const Case CASES[] = {
    {"a full result",
     R"({"type": "Results", "channel_index": [1, 2], "is_final": true, "start": 3.5,
         "duration": 1.25, "channel": {"alternatives": [{"transcript": " hello ",
         "confidence": 0.9}]}})",
     Expected{"me", "hello", true, 3.5, 4.75, 0.9}},
    {"no type is a result",
     R"({"channel_index": [0, 2], "channel": {"alternatives": [{"transcript": "hi"}]}})",
     Expected{"team", "hi", false, 0, 0, 0}},
    {"an empty type is a result",
     R"({"type": "", "channel": {"alternatives": [{"transcript": "hi"}]}})",
     Expected{"team", "hi", false, 0, 0, 0}},
    {"a null type is a result",
     R"({"type": null, "channel": {"alternatives": [{"transcript": "hi"}]}})",
     Expected{"team", "hi", false, 0, 0, 0}},
    {"no channel_index is channel 0",
     R"({"type": "Results", "channel": {"alternatives": [{"transcript": "a"}]}})",
     Expected{"team", "a", false, 0, 0, 0}},
    {"an empty channel_index is channel 0",
     R"({"channel_index": [], "channel": {"alternatives": [{"transcript": "a"}]}})",
     Expected{"team", "a", false, 0, 0, 0}},
    {"a third channel is ch2",
     R"({"channel_index": [2, 3], "channel": {"alternatives": [{"transcript": "a"}]}})",
     Expected{"ch2", "a", false, 0, 0, 0}},
    {"a whole number written as a float",
     R"({"channel_index": [1.0, 2], "channel": {"alternatives": [{"transcript": "a"}]}})",
     Expected{"me", "a", false, 0, 0, 0}},
    {"the first alternative counts",
     R"({"channel": {"alternatives": [{"transcript": "first", "confidence": 0.4},
                                      {"transcript": "second", "confidence": 0.99}]}})",
     Expected{"team", "first", false, 0, 0, 0.4}},
    {"start without duration ends at start",
     R"({"start": 2.0, "is_final": false, "channel": {"alternatives": [{"transcript": "a"}]}})",
     Expected{"team", "a", false, 2.0, 2.0, 0}},
    {"is_final given as a number",
     R"({"is_final": 1, "channel": {"alternatives": [{"transcript": "a"}]}})",
     Expected{"team", "a", true, 0, 0, 0}},
    {"numbers of the wrong kind read as absent",
     R"({"start": "3.5", "duration": true, "channel": {"alternatives": [{"transcript": "a",
         "confidence": "high"}]}})",
     Expected{"team", "a", false, 0, 0, 0}},
    {"inner white space stays, outer goes",
     "{\"channel\": {\"alternatives\": [{\"transcript\": \"\\u00a0 two  words\\n\\t\"}]}}",
     Expected{"team", "two  words", false, 0, 0, 0}},

    {"metadata", R"({"type": "Metadata", "channel": {"alternatives": [{"transcript": "x"}]}})",
     std::nullopt},
    {"another type",
     R"({"type": "UtteranceEnd", "channel": {"alternatives": [{"transcript": "x"}]}})",
     std::nullopt},
    {"a type that is not text",
     R"({"type": 7, "channel": {"alternatives": [{"transcript": "x"}]}})", std::nullopt},
    {"only white space", R"({"channel": {"alternatives": [{"transcript": " \t\n "}]}})",
     std::nullopt},
    {"only no-break spaces",
     "{\"channel\": {\"alternatives\": [{\"transcript\": \"\\u00a0\\u3000\"}]}}", std::nullopt},
    {"an empty transcript", R"({"channel": {"alternatives": [{"transcript": ""}]}})", std::nullopt},
    {"a null transcript", R"({"channel": {"alternatives": [{"transcript": null}]}})", std::nullopt},
    {"no transcript", R"({"channel": {"alternatives": [{"confidence": 0.5}]}})", std::nullopt},
    {"no alternatives", R"({"type": "Results", "channel": {}})", std::nullopt},
    {"empty alternatives", R"({"channel": {"alternatives": []}})", std::nullopt},
    {"no channel", R"({"type": "Results", "is_final": true})", std::nullopt},
    {"a channel that is not an object", R"({"channel": "x"})", std::nullopt},
    {"alternatives that are not an array", R"({"channel": {"alternatives": {"transcript": "x"}}})",
     std::nullopt},
    {"an alternative that is not an object", R"({"channel": {"alternatives": ["x"]}})",
     std::nullopt},
    {"a transcript that is not text", R"({"channel": {"alternatives": [{"transcript": 5}]}})",
     std::nullopt},
    {"a channel_index that is not an array",
     R"({"channel_index": 1, "channel": {"alternatives": [{"transcript": "x"}]}})", std::nullopt},
    {"a channel number that is not a number",
     R"({"channel_index": ["1"], "channel": {"alternatives": [{"transcript": "x"}]}})",
     std::nullopt},
    {"a fractional channel number",
     R"({"channel_index": [0.5], "channel": {"alternatives": [{"transcript": "x"}]}})",
     std::nullopt},
};

// Runs each row through both steps, text to JSON object and object to fragment, as separate
// checks, so a failure shows which of the two went wrong.
TEST(ResultMessages, EachCaseGivesItsFragmentOrNone) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto message = parse_message(c.message);
        // An assertion rather than an expectation, because the next line dereferences the result.
        ASSERT_TRUE(message.has_value());
        const auto fragment = fragment_from_message(*message);
        if (!c.expected) {
            // The text after << is evaluated only when the check fails, which is just when there
            // is a fragment to read it from.
            EXPECT_FALSE(fragment.has_value()) << fragment->text;
            continue;
        }
        // Stops here on a missing fragment, since the comparisons below dereference it.
        ASSERT_TRUE(fragment.has_value());
        EXPECT_EQ(fragment->speaker, c.expected->speaker);
        EXPECT_EQ(fragment->text, c.expected->text);
        EXPECT_EQ(fragment->is_final, c.expected->is_final);
        // Compares doubles to within a few units in the last place, so the sum behind the end time
        // need not match bit for bit.
        EXPECT_DOUBLE_EQ(fragment->start, c.expected->start);
        EXPECT_DOUBLE_EQ(fragment->end, c.expected->end);
        EXPECT_DOUBLE_EQ(fragment->confidence, c.expected->confidence);
    }
}

// The outermost value has to be an object: an array, a string or a number is refused even when it
// is well-formed JSON. Broken, empty and cut-off text is refused in the same way, by an empty
// result and not by an exception.
TEST(ResultMessages, TextThatIsNoObjectIsNoMessage) {
    // 200 arrays nested in one another, which is balanced JSON but very deep.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // deep is passed as c_str() because the elements of the braced list must share one type, here
    // const char*. The last entry is an object in form, but the bytes FF and FE cannot occur in
    // UTF-8.
    for (const std::string text :
         {"not json", "", "[{\"channel\": {}}]", "\"Results\"", "42", "{\"a\": ", deep.c_str(),
          "{\"channel\": {\"alternatives\": [{\"transcript\": \"\xff\xfe\"}]}}"}) {
        // Cuts the name to 40 characters, so the 400 brackets of the deep case do not flood a
        // failure report.
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_FALSE(parse_message(text).has_value());
    }
}

// The message is built in memory because parse_message refuses text that is not UTF-8, so such a
// transcript could not get here through it.
TEST(ResultMessages, TranscriptIsMadeValidText) {
    Json message = Json::object();
    // E9 opens a three-byte UTF-8 sequence, but a space follows it, so the byte stands alone and
    // is invalid.
    message["channel"] = Json{{"alternatives", Json::array({Json{{"transcript", "caf\xe9 ok"}}})}};
    const auto fragment = fragment_from_message(message);
    ASSERT_TRUE(fragment.has_value());
    // The bad byte turns into U+FFFD, which is EF BF BD in UTF-8, and the characters around it
    // stay as they were.
    EXPECT_EQ(fragment->text, "caf\xEF\xBF\xBD ok");
}

// Only 0 and 1 have names of their own. Other numbers are appended to "ch", and a negative one
// keeps its sign, so -1 gives "ch-1".
TEST(ResultMessages, SpeakerForEveryChannel) {
    EXPECT_EQ(speaker_for_channel(0), "team");
    EXPECT_EQ(speaker_for_channel(1), "me");
    EXPECT_EQ(speaker_for_channel(2), "ch2");
    EXPECT_EQ(speaker_for_channel(-1), "ch-1");
}

// The description holds the type and the key names in the order of the message, without the values
// of the other keys. A missing type and a null one both read "(none)", while a number is printed
// as it is.
TEST(ResultMessages, DescriptionForTheReceiveLog) {
    struct {
        const char* message;
        const char* expected;
    } cases[] = {
        {R"({"type": "Results", "channel_index": [0, 2], "channel": {}})",
         "type=Results keys=['type', 'channel_index', 'channel']"},
        {R"({})", "type=(none) keys=[]"},
        {R"({"type": null, "a": 1})", "type=(none) keys=['type', 'a']"},
        {R"({"type": 3})", "type=3 keys=['type']"},
        // A peer cannot start a new log line or forge quoting.
        {R"({"type": "x\ny", "it's\r\n[stt] fake": 1})",
         "type=x\\ny keys=['type', 'it\\'s\\r\\n[stt] fake']"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The parsed message is dereferenced without a check, so a case added here must be a JSON
        // object. In the expected strings \\n stands for a backslash and the letter n, not for a
        // line break.
        EXPECT_EQ(describe_message(*parse_message(c.message)), c.expected);
    }
}

// Of 100 keys the first 32 are listed, k0 to k31, and an ellipsis takes the place of the rest.
// This also relies on Json keeping the order of insertion: sorted by name, k10 would follow k1.
TEST(ResultMessages, LongKeyListsAreCutShort) {
    Json message = Json::object();
    for (int i = 0; i < 100; ++i)
        message["k" + std::to_string(i)] = i;
    const std::string text = describe_message(message);
    EXPECT_NE(text.find("'k31', …]"), std::string::npos) << text;
    // The quotes are part of the search, so it can match only the whole key name.
    EXPECT_EQ(text.find("'k32'"), std::string::npos);
}

}  // namespace
}  // namespace kolmir::stt
