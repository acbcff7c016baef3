// The call's records: the exact event bytes, segments, the UTC time text, and the journal in the
// buffer (kept per fragment, cleared with the stored transcript, recovered exactly once).
#include <gtest/gtest.h>

#include "call/call_journal.h"
#include "call/call_types.h"
#include "kolmir/test_support.h"
#include "transcript_buffer.h"

namespace kolmir::call {
namespace {

using kolmir::testing::TempDir;

// Pins the text that leaves a call, then follows its journal from first row to recovery. The first
// tests feed fixed fragments and times to the formatting helpers and compare whole strings, so key
// order, spacing and number format count as much as the values. The journal tests write rows of
// two interleaved calls into a buffer on disk and check that storing a transcript, directly or
// through recovery, removes the rows it covers and leaves other calls alone.
TEST(FragmentToSse, ExactBytes) {
    struct Case {
        StoredFragment fragment;
        std::string bytes;
    };
    const Case cases[] = {
        {{"team", "caf\xC3\xA9 ol\xC3\xA9", true, 3.0, 4.25, 0.9},
         "data: {\"speaker\": \"team\", \"text\": \"caf\\u00e9 ol\\u00e9\", \"is_final\": true, "
         "\"ts_start\": 3.0, \"ts_end\": 4.25, \"confidence\": 0.9}\n\n"},
        // Above U+FFFF: a surrogate pair; quotes and control characters escaped; an interim.
        {{"me", "\xF0\x9F\x98\x80 \"q\"\n", false, 0.1, 0.30000000000000004, 0.0},
         "data: {\"speaker\": \"me\", \"text\": \"\\ud83d\\ude00 \\\"q\\\"\\n\", \"is_final\": "
         "false, \"ts_start\": 0.1, \"ts_end\": 0.30000000000000004, \"confidence\": 0.0}\n\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fragment_to_sse(c.fragment), c.bytes);
}

TEST(CallRecords, SegmentsMapSpeakersToChannelsAndRound) {
    // The inputs show both roundings: times go to three decimals (1.23456 becomes 1.235, 2.00049
    // becomes 2.0), confidence to four (0.123456 becomes 0.1235). Only "me" lands on channel 1;
    // "team" and "ch2" share channel 0 and stay apart by their speaker.
    const std::vector<StoredFragment> history = {
        {"me", "a", true, 1.23456, 2.00049, 0.123456},
        {"team", "b", true, 0.5, 0.75, 1.0},
        {"ch2", "c", true, 0, 0, 0.5},
    };
    EXPECT_EQ(segments_of(history).dump(),
              R"([{"channel":1,"speaker":"me","text":"a","ts_start":1.235,"ts_end":2.0,)"
              R"("confidence":0.1235},{"channel":0,"speaker":"team","text":"b","ts_start":0.5,)"
              R"("ts_end":0.75,"confidence":1.0},{"channel":0,"speaker":"ch2","text":"c",)"
              R"("ts_start":0.0,"ts_end":0.0,"confidence":0.5}])");
}

// A zero time counts as not given. Start and end are filled independently: with 7.25 s elapsed, a
// start of 0 becomes 7.25 while the end of 1.5 stays, even though the end then precedes the start.
TEST(CallRecords, StoredFragmentFillsZeroTimesWithTheElapsedTime) {
    stt::TranscriptFragment f;
    f.speaker = "team";
    f.text = "x";
    f.is_final = true;
    f.start = 0;
    f.end = 1.5;
    const StoredFragment s = stored_fragment(f, 7.25);
    EXPECT_EQ(s.ts_start, 7.25);
    EXPECT_EQ(s.ts_end, 1.5);
    f.start = 0.5;
    f.end = 0;
    EXPECT_EQ(stored_fragment(f, 7.25).ts_start, 0.5);
    EXPECT_EQ(stored_fragment(f, 7.25).ts_end, 7.25);
}

TEST(CallRecords, UtcTimeText) {
    EXPECT_EQ(utc_time_text(1741079702.25), "2025-03-04T09:15:02.250000Z");
    EXPECT_EQ(utc_time_text(1741079702.0), "2025-03-04T09:15:02Z");
    // At microsecond precision .9999996 becomes 1000000, which has to carry into the seconds; the
    // fraction is then zero and is left out, as for a whole second.
    EXPECT_EQ(utc_time_text(1741079702.9999996), "2025-03-04T09:15:03Z");  // rounds up a second
    EXPECT_EQ(utc_time_text(1741079702.000001), "2025-03-04T09:15:02.000001Z");
}

// Only the call, the text and the arrival time vary. The entity id follows the call number (7
// gives "entity-7"), so a row filed under the wrong call shows up in the checks.
JournalEntry entry(std::int64_t call, const std::string& text, double at) {
    JournalEntry e;
    e.call_id = call;
    e.entity_id = "entity-" + std::to_string(call);
    e.submitter_email = "me@example.test";
    e.source_device = "Mac";
    e.captured_start = "2025-03-04T09:15:02Z";
    e.received_at = at;
    e.segment = Json{{"channel", 0}, {"speaker", "team"}, {"text", text}};
    return e;
}

TEST(CallJournal, StoringTheTranscriptClearsOnlyItsOwnCall) {
    TempDir dir;
    TranscriptBuffer buffer(dir / "buffer.db");
    buffer.journal_append({entry(1, "a", 10), entry(2, "x", 11), entry(1, "b", 12)});
    NewTranscript t;
    t.entity_id = "entity-1";
    t.submitter_email = "me@example.test";
    t.captured_start = "s";
    t.captured_end = "e";
    // This id links the transcript to its journal rows. Both rows of call 1 go, although the row
    // of call 2 was written between them.
    t.journal_call_id = 1;
    buffer.enqueue(t);
    const auto left = buffer.journaled_calls();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].call_id, 2);
}

TEST(CallJournal, LeftOverCallsBecomeStoredTranscriptsExactlyOnce) {
    TempDir dir;
    {
        TranscriptBuffer buffer(dir / "buffer.db");
        CallJournal journal(buffer);
        // Two calls that never stopped, interleaved rows; arrival order kept per call.
        journal.append(entry(7, "first", 1741079703.5));
        journal.append(entry(9, "other", 1741079800.0));
        journal.append(entry(7, "second", 1741079705.25));
        // Waits for pending writes before the counters are read. The scope then closes journal and
        // buffer, so recovery works from what the file holds.
        journal.wait_idle();
        EXPECT_EQ(journal.written(), 3u);
        EXPECT_EQ(journal.failed(), 0u);
    }
    TranscriptBuffer buffer(dir / "buffer.db");
    const auto stored = recover_journaled_calls(buffer);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].entity_id, "entity-7");
    EXPECT_EQ(stored[0].submitter_email, "me@example.test");
    EXPECT_EQ(stored[0].source_device, "Mac");
    EXPECT_EQ(stored[0].captured_start, "2025-03-04T09:15:02Z");
    // 1741079705.25 is 3.25 s after the captured start of 09:15:02, hence 09:15:05.25.
    EXPECT_EQ(stored[0].captured_end, "2025-03-04T09:15:05.250000Z");  // its last fragment
    ASSERT_EQ(stored[0].segments.size(), 2u);
    EXPECT_EQ(stored[0].segments[0]["text"], "first");
    EXPECT_EQ(stored[0].segments[1]["text"], "second");
    EXPECT_EQ(stored[0].status, "queued");
    EXPECT_EQ(stored[1].entity_id, "entity-9");

    EXPECT_TRUE(buffer.journaled_calls().empty());
    // Recovery empties the journal as it stores, so a second pass returns nothing and the buffer
    // still holds two transcripts, not four.
    EXPECT_TRUE(recover_journaled_calls(buffer).empty());
    EXPECT_EQ(buffer.all().size(), 2u);
}

}  // namespace
}  // namespace kolmir::call
