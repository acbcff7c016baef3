// The session's records and their text forms, the subscriber queue, and the call journal in the
// transcript buffer (writing, recovery exactly once).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "call/call_journal.h"
#include "call/call_types.h"
#include "call/subscriber_queue.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "transcript_buffer.h"

namespace kolmir::call {
namespace {

namespace asio = boost::asio;
using kolmir::testing::TempDir;

// The values are matched by position, and start, end and confidence are all doubles, so a swapped
// pair would compile without complaint.
StoredFragment fragment(std::string speaker, std::string text, bool is_final, double start,
                        double end, double confidence) {
    return StoredFragment{std::move(speaker), std::move(text), is_final, start, end, confidence};
}

// Compares whole events byte for byte, which pins the order of the keys, the space after colons
// and commas, and the blank line that SseReader splits on.
TEST(FragmentToSse, IsDataTheJsonObjectInTheStoreDialectAndTwoLineFeeds) {
    struct Case {
        StoredFragment fragment;
        std::string event;
    };
    const std::vector<Case> cases = {
        // Accented letters and a character above U+FFFF travel as \u escapes (a surrogate pair).
        {fragment("team", "Gr\u00fc\u00dfe aus K\u00f6ln \U0001F600", true, 1.5, 3.25, 0.98),
         "data: {\"speaker\": \"team\", \"text\": \"Gr\\u00fc\\u00dfe aus K\\u00f6ln "
         "\\ud83d\\ude00\", \"is_final\": true, \"ts_start\": 1.5, \"ts_end\": 3.25, "
         "\"confidence\": 0.98}\n\n"},
        // Whole numbers keep a fraction; quotes and line breaks are escaped.
        {fragment("me", "say \"hi\"\nnow", false, 3, 0, 1),
         "data: {\"speaker\": \"me\", \"text\": \"say \\\"hi\\\"\\nnow\", \"is_final\": false, "
         "\"ts_start\": 3.0, \"ts_end\": 0.0, \"confidence\": 1.0}\n\n"},
        // The shortest text that reads back to the same double.
        {fragment("ch2", "x", true, 0.1 + 0.2, 12.345, 0.333),
         "data: {\"speaker\": \"ch2\", \"text\": \"x\", \"is_final\": true, \"ts_start\": "
         "0.30000000000000004, \"ts_end\": 12.345, \"confidence\": 0.333}\n\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fragment_to_sse(c.fragment), c.event);
}

// The second argument is the elapsed time, used where the recognizer gave 0. Once start and end
// are 1.25 and 2.5, the same 12.345 must leave no trace.
TEST(StoredFragment, ZeroStartOrEndBecomesTheElapsedTime) {
    stt::TranscriptFragment in{"me", "hello", true, 0, 0, 0.5};
    auto stored = stored_fragment(in, 12.345);
    EXPECT_EQ(stored.ts_start, 12.345);
    EXPECT_EQ(stored.ts_end, 12.345);
    in.start = 1.25;
    in.end = 2.5;
    stored = stored_fragment(in, 12.345);
    EXPECT_EQ(stored.ts_start, 1.25);
    EXPECT_EQ(stored.ts_end, 2.5);
    EXPECT_EQ(stored.speaker, "me");
    EXPECT_EQ(stored.text, "hello");
    EXPECT_TRUE(stored.is_final);
    EXPECT_EQ(stored.confidence, 0.5);
}

TEST(Segment, ChannelFromSpeakerAndRoundedTimes) {
    struct Case {
        std::string speaker;
        int channel;
    };
    // "me" is the one speaker here on channel 1; an unknown or empty speaker falls to channel 0
    // instead of failing.
    for (const Case c : {Case{"team", 0}, Case{"me", 1}, Case{"ch2", 0}, Case{"", 0}})
        EXPECT_EQ(channel_of_speaker(c.speaker), c.channel) << c.speaker;

    // Times keep three decimals and confidence four: 1.23456 becomes 1.235, 2.0005 goes up to
    // 2.001 and 0.987654 becomes 0.9877. The speaker stays "ch2" although its channel is 0.
    const Json segment = segment_json(fragment("ch2", "t\u00e9", true, 1.23456, 2.0005, 0.987654));
    EXPECT_EQ(ascii_json(segment),
              "{\"channel\": 0, \"speaker\": \"ch2\", \"text\": \"t\\u00e9\", \"ts_start\": "
              "1.235, \"ts_end\": 2.001, \"confidence\": 0.9877}");
    const Json segments =
        segments_of({fragment("me", "b", true, 2, 3, 1), fragment("team", "a", true, 1, 2, 1)});
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0]["text"], "b");  // arrival order, never sorted
    EXPECT_EQ(segments[0]["channel"], 1);
}

TEST(UtcTimeText, MicrosecondsRoundedHalfToEvenAndNoFractionWhenZero) {
    struct Case {
        double epoch;
        const char* text;
    };
    // 1.5 and 2.5 microseconds both give 2, which tells half-to-even from half-up, where 2.5 would
    // give 3. The fraction .9999996 rounds to 1000000 microseconds, so it has to carry into the
    // seconds before the text is built.
    const std::vector<Case> cases = {
        {1741079702.25, "2025-03-04T09:15:02.250000Z"},
        {1741079702.0, "2025-03-04T09:15:02Z"},
        {5e-7, "1970-01-01T00:00:00Z"},  // half a microsecond: to the even 0
        {1.5e-6, "1970-01-01T00:00:00.000002Z"},
        {2.5e-6, "1970-01-01T00:00:00.000002Z"},
        {1741079702.9999996, "2025-03-04T09:15:03Z"},  // rounds into the next second
        {1741079702.1234567, "2025-03-04T09:15:02.123457Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utc_time_text(c.epoch), c.text) << c.epoch;
}

TEST(SourceDeviceLabel, TheSettingEvenEmptyElseTheDefault) {
    Settings settings;
    EXPECT_EQ(source_device_label(settings), "MacBook (BlackHole Aggregate)");
    // Set to empty differs from not set: the default must depend on whether the setting is
    // present, not on whether its text is empty.
    settings.set("KOLMIR_SOURCE_DEVICE", "");
    EXPECT_EQ(source_device_label(settings), "");
    settings.set("KOLMIR_SOURCE_DEVICE", "Desk Mic");
    EXPECT_EQ(source_device_label(settings), "Desk Mic");
}

TEST(SubscriberQueue, KeepsWhatFitsAndEndsAfterItEvenWhenFull) {
    asio::io_context loop;
    // With room for three, the fourth offer is dropped and the oldest events stay. The end needs
    // no free place, so it still gets through to the reader behind e3.
    SubscriberQueue queue(loop.get_executor(), 3);
    for (int i = 1; i <= 4; ++i)
        queue.offer(std::make_shared<const std::string>("e" + std::to_string(i)));
    EXPECT_EQ(queue.size(), 3u);
    queue.end();
    EXPECT_FALSE(queue.offer(std::make_shared<const std::string>("late")));

    std::vector<std::string> read;
    bool ended = false;
    auto reader = [&]() -> asio::awaitable<void> {
        // An empty result means the end; otherwise the first star opens the result and the second
        // the shared string.
        while (auto event = co_await queue.next())
            read.push_back(**event);
        ended = true;
    };
    asio::co_spawn(loop, reader(), asio::detached);
    loop.run();
    EXPECT_EQ(read, (std::vector<std::string>{"e1", "e2", "e3"}));
    // The flag is set after the loop, so it shows that the reader finished and was not left
    // suspended.
    EXPECT_TRUE(ended);
}

TEST(SubscriberQueue, AWaitingReaderWakesForTheNextEventAndTheEnd) {
    asio::io_context loop;
    SubscriberQueue queue(loop.get_executor(), 8);
    std::vector<std::string> read;
    bool ended = false;
    auto reader = [&]() -> asio::awaitable<void> {
        while (auto event = co_await queue.next())
            read.push_back(**event);
        ended = true;
    };
    asio::co_spawn(loop, reader(), asio::detached);
    loop.run_for(std::chrono::milliseconds(20));  // the reader waits
    EXPECT_TRUE(read.empty());
    queue.offer(std::make_shared<const std::string>("one"));
    // An io_context that ran out of work stays stopped, and a later run would return at once;
    // restart() clears that state.
    loop.restart();
    loop.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read, std::vector<std::string>{"one"});
    queue.end();
    loop.restart();
    loop.run();
    EXPECT_TRUE(ended);
}

JournalEntry entry(std::int64_t call_id, double at, const std::string& text) {
    JournalEntry e;
    e.call_id = call_id;
    e.entity_id = "ent-" + std::to_string(call_id);
    e.submitter_email = "me@example.com";
    e.source_device = "Desk Mic";
    e.captured_start = "2025-03-04T09:15:02Z";
    e.received_at = at;
    // 1741079702 is the epoch second of captured_start, so the times count from the start of the
    // call: an entry received at 1741079703.0 runs from 1.0 to 1.5.
    e.segment =
        segment_json(fragment("team", text, true, at - 1741079702.0, at - 1741079701.5, 0.9));
    return e;
}

// Counts through a connection of its own, straight from the table, so rows whose JSON cannot be
// read are counted as well.
std::size_t journal_rows(const std::filesystem::path& db_path) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM call_journal", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    const auto n = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

TEST(CallJournalStore, StoringTheTranscriptClearsThatCallsJournalInTheSameTransaction) {
    TempDir dir;
    TranscriptBuffer buffer(dir / "buffer.db");
    buffer.journal_append({entry(1, 1741079703.0, "a"), entry(1, 1741079704.0, "b")});
    buffer.journal_append({entry(2, 1741079705.0, "other call")});
    EXPECT_EQ(journal_rows(dir / "buffer.db"), 3u);

    NewTranscript t;
    t.entity_id = "ent-1";
    t.submitter_email = "me@example.com";
    t.captured_start = "2025-03-04T09:15:02Z";
    t.captured_end = "2025-03-04T09:16:00Z";
    // Ties the transcript to its journal: enqueue removes the rows of call 1, and the row of call
    // 2 has to survive.
    t.journal_call_id = 1;
    buffer.enqueue(t);
    const auto left = buffer.journaled_calls();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].call_id, 2);
    EXPECT_EQ(buffer.all().size(), 1u);
}

TEST(CallJournalStore, LeftOverCallsAreRecoveredOnceInOrder) {
    TempDir dir;
    const auto path = dir / "buffer.db";
    {
        // The scope closes this buffer before the table is edited directly; the one opened later
        // must find the calls on disk, as after a restart.
        TranscriptBuffer buffer(path);
        // Call 7 has the higher id but the earlier first fragment, 703.0 against 703.5, so
        // ordering by id would fail below.
        buffer.journal_append({entry(7, 1741079703.0, "first"), entry(5, 1741079703.5, "x")});
        buffer.journal_append({entry(7, 1741079710.125, "second")});
    }
    // A damaged row is left out and counted; the rest of its call is kept.
    {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "INSERT INTO call_journal (call_id, entity_id, submitter_email, "
                     "source_device, captured_start, received_at, segment_json) VALUES (5, "
                     "'ent-5', 'me@example.com', 'Desk Mic', '2025-03-04T09:15:02Z', "
                     "1741079704.0, '{not json')",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    TranscriptBuffer buffer(path);
    // Recovery both returns the transcripts and moves them from the journal into the buffer, which
    // the later counts confirm.
    const auto rows = recover_journaled_calls(buffer);
    ASSERT_EQ(rows.size(), 2u);
    // Call 7 began first.
    EXPECT_EQ(rows[0].entity_id, "ent-7");
    EXPECT_EQ(rows[0].submitter_email, "me@example.com");
    EXPECT_EQ(rows[0].source_device, "Desk Mic");
    EXPECT_EQ(rows[0].captured_start, "2025-03-04T09:15:02Z");
    EXPECT_EQ(rows[0].captured_end, "2025-03-04T09:15:10.125000Z");  // its last fragment
    ASSERT_EQ(rows[0].segments.size(), 2u);
    EXPECT_EQ(rows[0].segments[0]["text"], "first");
    EXPECT_EQ(rows[0].segments[1]["text"], "second");
    // The key is built from the recovered end time, not from the time of recovery, so the same
    // journal rows lead to the same key.
    EXPECT_EQ(rows[0].idem_key, make_idem_key("me@example.com", "ent-7", "2025-03-04T09:15:02Z",
                                              "2025-03-04T09:15:10.125000Z"));
    EXPECT_EQ(rows[1].entity_id, "ent-5");
    EXPECT_EQ(rows[1].segments.size(), 1u);
    // The damaged row was received later, at 1741079704.0, yet the end stays at the last readable
    // fragment, 1741079703.5.
    EXPECT_EQ(rows[1].captured_end, "2025-03-04T09:15:03.500000Z");
    // The damaged row is gone too; left behind, it would turn up again at the next start.
    EXPECT_EQ(journal_rows(path), 0u);

    // A second start finds nothing more to recover: the calls are stored exactly once.
    EXPECT_TRUE(recover_journaled_calls(buffer).empty());
    EXPECT_EQ(buffer.all().size(), 2u);
}

TEST(CallJournalWriter, WritesEveryEntryInArrivalOrderOffTheCallersThread) {
    TempDir dir;
    TranscriptBuffer buffer(dir / "buffer.db");
    {
        CallJournal journal(buffer);
        std::thread producer([&] {
            for (int i = 0; i < 200; ++i)
                journal.append(entry(3, 1741079703.0 + i, "f" + std::to_string(i)));
        });
        producer.join();
        // Appending only hands an entry over, so the counters are settled only after the writer
        // has caught up.
        journal.wait_idle();
        EXPECT_EQ(journal.written(), 200u);
        EXPECT_EQ(journal.failed(), 0u);
        // No wait follows these ten, so they reach the table only if the destructor drains the
        // queue before it returns. The buffer is declared outside the scope and outlives the
        // journal.
        for (int i = 200; i < 210; ++i)
            journal.append(entry(3, 1741079703.0 + i, "f" + std::to_string(i)));
    }  // the destructor writes what is still pending
    const auto calls = buffer.journaled_calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].segments.size(), 210u);
    // The producer was joined before the second batch began, so the order of all 210 is fixed and
    // each index must match its text.
    for (int i = 0; i < 210; ++i)
        EXPECT_EQ(calls[0].segments[i]["text"], "f" + std::to_string(i));
}

TEST(CallJournalWriter, AFailedWriteIsCountedAndTheWriterGoesOn) {
    TempDir dir;
    TranscriptBuffer buffer(dir / "buffer.db");
    CallJournal journal(buffer);
    // Closing the buffer under a running journal makes the next write fail.
    buffer.close();
    journal.append(entry(1, 1741079703.0, "lost"));
    // Has to return although the write failed: a failed entry counts as dealt with, or this wait
    // would never end.
    journal.wait_idle();
    EXPECT_EQ(journal.failed(), 1u);
    EXPECT_EQ(journal.written(), 0u);
}

}  // namespace
}  // namespace kolmir::call
