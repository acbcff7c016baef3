/*
 * Exercises TranscriptBuffer, the SQLite-backed queue of transcripts waiting for upload, on a
 * fresh database file in a temporary directory. Rows enter through enqueue(), which collapses
 * duplicates by a key derived from the transcript, and then move between queued, failed and synced
 * through the mark and reset calls. Results are read back through the buffer's own queries and,
 * where the stored form matters, through a second SQLite connection that bypasses it. That second
 * connection also plants states the buffer would not write itself, such as damaged segments or a
 * foreign status.
 */
#include "transcript_buffer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kolmir/test_support.h"
#include "kolmir/text.h"

namespace kolmir {
namespace {

using testing::TempDir;

// Email, entity and end time are fixed, so `start` alone decides the idempotency key: equal starts
// give duplicates, different starts give separate rows. Device and segments are not part of the
// key, which lets a test vary them and still hit the same row.
NewTranscript transcript(std::string start, std::string device = "dev-a",
                         Json segments = Json::array({{{"channel", 0}, {"text", "hi"}}})) {
    NewTranscript t;
    t.entity_id = "ent-1";
    t.submitter_email = "a@b.c";
    t.captured_start = std::move(start);
    t.captured_end = "2025-03-04T10:00:00Z";
    t.source_device = std::move(device);
    t.segments = std::move(segments);
    return t;
}

// Raw text of one column, read with a separate connection as another process would.
std::string column_text(const std::filesystem::path& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    // Stays empty when the query yields no row, so a missing index or table entry shows up as a
    // failed comparison.
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        // Copied into the string at once, because SQLite owns the text and releases it when the
        // statement is finalized below.
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

TEST(IdemKey, IsTheFirst128BitsOfSha256OverTheJoinedFields) {
    // 128 bits are 32 hex digits, the first half of a SHA-256 digest. The expected values are
    // written out so that a change in field order, separator or length is noticed: it would give
    // transcripts already queued a different key.
    EXPECT_EQ(make_idem_key("a@b.c", "ent-1", "2025-03-04T09:15:02Z", "2025-03-04T10:00:00Z"),
              "3525136483f4358bb4752966d6cff6fc");
    // Empty capture times are fields like any other.
    EXPECT_EQ(make_idem_key("a@b.c", "ent-1", "", ""), "6634542673cd1a8baa17a1401f824fbe");
    // The separator keeps field boundaries: moving a character across them changes the key.
    EXPECT_NE(make_idem_key("ab", "c", "", ""), make_idem_key("a", "bc", "", ""));
}

TEST(TranscriptBuffer, CreatesTheDocumentedSchemaInWalMode) {
    TempDir dir;
    // Neither nested/ nor dir/ exists yet, so opening the buffer has to create the missing
    // parents.
    const auto path = dir / "nested/dir/buffer.db";
    TranscriptBuffer buffer(path);
    // WAL mode is recorded in the database file, so a connection that did not request it reports
    // it too.
    EXPECT_EQ(column_text(path, "PRAGMA journal_mode"), "wal");
    // The column list is joined into one string, so names, types, NOT NULL flags and order are all
    // checked together. "notnull" is quoted because NOTNULL is also an SQL keyword. The three
    // columns with flag 0 besides id are not covered by a blanket rule: last_error and
    // submission_id are the ones that may be NULL.
    EXPECT_EQ(column_text(path,
                          "SELECT group_concat(name || ':' || type || ':' || \"notnull\", ',') "
                          "FROM pragma_table_info('submissions')"),
              "id:INTEGER:0,idem_key:TEXT:1,entity_id:TEXT:1,submitter_email:TEXT:1,"
              "captured_start:TEXT:1,captured_end:TEXT:1,source_device:TEXT:1,"
              "segments_json:TEXT:1,status:TEXT:1,attempts:INTEGER:1,last_error:TEXT:0,"
              "submission_id:TEXT:0,created_at:REAL:1,updated_at:REAL:1,"
              "segment_count:INTEGER:1");
    EXPECT_EQ(column_text(path,
                          "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                          "name = 'idx_submissions_status'"),
              "idx_submissions_status");
}

TEST(TranscriptBuffer, DuplicateEnqueueReturnsTheFirstRowUnchanged) {
    TempDir dir;
    TranscriptBuffer buffer(dir / "buffer.db");
    const auto first = buffer.enqueue(transcript("s1", "dev-a"));
    EXPECT_EQ(first.status, "queued");
    EXPECT_EQ(first.attempts, 0);
    EXPECT_EQ(first.idem_key, make_idem_key("a@b.c", "ent-1", "s1", "2025-03-04T10:00:00Z"));

    // Same start, hence the same key, but another device and two segments instead of one. The
    // first version wins in full: nothing of the second call is merged or stored.
    const auto again = buffer.enqueue(
        transcript("s1", "dev-b", Json::array({{{"text", "other"}}, {{"text", "more"}}})));
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.source_device, "dev-a");
    EXPECT_EQ(again.segments, first.segments);
    EXPECT_EQ(again.created_at, first.created_at);
    EXPECT_EQ(buffer.all().size(), 1u);

    // Still the synced row after an upload, and no longer pending.
    buffer.mark_synced(first.id, "srv-1");
    // Enqueuing again after the upload must not put the row back in the queue, or the same
    // transcript would be sent twice.
    const auto after_sync = buffer.enqueue(transcript("s1"));
    EXPECT_EQ(after_sync.status, "synced");
    EXPECT_EQ(after_sync.submission_id, "srv-1");
    EXPECT_TRUE(buffer.pending().empty());
}

TEST(TranscriptBuffer, EighthFailureTurnsTheRowFailedAndResetKeepsTheCount) {
    TempDir dir;
    TranscriptBuffer buffer(dir / "buffer.db");
    const auto row = buffer.enqueue(transcript("s1"));
    // Failures 1 to 7 leave the row queued and the eighth turns it failed. The returned string is
    // the status after the update, so a caller learns of the change without another query.
    for (int i = 1; i <= 7; ++i) {
        EXPECT_EQ(buffer.mark_attempt_failed(row.id, "boom " + std::to_string(i)), "queued") << i;
    }
    EXPECT_EQ(buffer.mark_attempt_failed(row.id, "boom 8"), "failed");
    auto stored = buffer.get(row.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->attempts, 8);
    EXPECT_EQ(stored->last_error, "boom 8");
    EXPECT_EQ(counts_json(buffer.counts()), (Json{{"queued", 0}, {"synced", 0}, {"failed", 1}}));

    // Returns the number of rows changed: 1 now, and 0 on the second call below, when no failed
    // row is left.
    EXPECT_EQ(buffer.reset_failed_to_queued(), 1);
    stored = buffer.get(row.id);
    EXPECT_EQ(stored->status, "queued");
    EXPECT_EQ(stored->attempts, 8);
    EXPECT_EQ(stored->last_error, "boom 8");
    EXPECT_EQ(buffer.reset_failed_to_queued(), 0);

    // The count survived the reset: one more failure is "failed" again at once.
    EXPECT_EQ(buffer.mark_attempt_failed(row.id, "boom 9"), "failed");
    EXPECT_EQ(buffer.get(row.id)->attempts, 9);

    // A success clears the error and keeps the count.
    buffer.mark_synced(row.id, std::nullopt);
    stored = buffer.get(row.id);
    EXPECT_EQ(stored->status, "synced");
    EXPECT_EQ(stored->last_error, std::nullopt);
    EXPECT_EQ(stored->submission_id, std::nullopt);
    EXPECT_EQ(stored->attempts, 9);
}

TEST(TranscriptBuffer, UnknownIdsChangeNothingAndLongErrorsAreCut) {
    TempDir dir;
    TranscriptBuffer buffer(dir / "buffer.db");
    // An unknown id is not an error: the call reports "queued" and creates no row, so the return
    // value does not prove that the row exists.
    EXPECT_EQ(buffer.mark_attempt_failed(999, "x"), "queued");
    buffer.mark_synced(999, "s");
    EXPECT_FALSE(buffer.get(999));
    EXPECT_TRUE(buffer.all().empty());

    const auto row = buffer.enqueue(transcript("s1"));
    // 1,000 characters are kept, counted as characters: "é" is two bytes.
    std::string long_error;
    // 1,200 characters of two bytes make 2,400 bytes. Keeping 1,000 characters means 2,000 bytes,
    // hence substr(0, 2000); a limit counted in bytes would keep 500 characters.
    for (int i = 0; i < 1200; ++i)
        long_error += "\xC3\xA9";
    buffer.mark_attempt_failed(row.id, long_error);
    EXPECT_EQ(buffer.get(row.id)->last_error, long_error.substr(0, 2000));
}

TEST(TranscriptBuffer, PendingListsQueuedAndFailedOldestFirstAndAllNewestFirst) {
    TempDir dir;
    TranscriptBuffer buffer(dir / "buffer.db");
    const auto a = buffer.enqueue(transcript("s1"));
    const auto b = buffer.enqueue(transcript("s2"));
    const auto c = buffer.enqueue(transcript("s3"));
    const auto d = buffer.enqueue(transcript("s4"));
    buffer.mark_synced(b.id, "x");
    // Uses the constant so that the row ends up failed even if the limit changes. The literal 7
    // and 8 in the failure test pin its present value.
    for (int i = 0; i < MAX_ATTEMPTS; ++i)
        buffer.mark_attempt_failed(c.id, "e");

    std::vector<std::int64_t> pending_ids;
    for (const auto& s : buffer.pending())
        pending_ids.push_back(s.id);
    // Failed rows are still listed as pending, so a row that used up its attempts is not hidden
    // from callers of pending(). Only b, which is synced, drops out.
    EXPECT_EQ(pending_ids, (std::vector<std::int64_t>{a.id, c.id, d.id}));

    std::vector<std::int64_t> all_ids;
    for (const auto& s : buffer.all())
        all_ids.push_back(s.id);
    EXPECT_EQ(all_ids, (std::vector<std::int64_t>{d.id, c.id, b.id, a.id}));
    EXPECT_EQ(counts_json(buffer.counts()), (Json{{"queued", 2}, {"synced", 1}, {"failed", 1}}));
}

TEST(TranscriptBuffer, CountsAlwaysNameTheThreeStatusesFirst) {
    TempDir dir;
    const auto path = dir / "buffer.db";
    TranscriptBuffer buffer(path);
    // Compared as text because the order of the names is part of what is checked, and statuses
    // without rows must appear as 0 instead of being left out.
    EXPECT_EQ(counts_json(buffer.counts()).dump(), R"({"queued":0,"synced":0,"failed":0})");
    buffer.enqueue(transcript("s1"));
    // A status this program never writes still shows up, after the three.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Changes the single row from queued to archived behind the buffer's back, which is why queued
    // returns to 0 in the counts that follow.
    sqlite3_exec(db, "UPDATE submissions SET status = 'archived'", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(counts_json(buffer.counts()).dump(),
              R"({"queued":0,"synced":0,"failed":0,"archived":1})");
}

TEST(TranscriptBuffer, NonAsciiSegmentsAreStoredEscapedAndComeBackExactly) {
    TempDir dir;
    const auto path = dir / "buffer.db";
    TranscriptBuffer buffer(path);
    Json segment = Json::object();
    segment["channel"] = 0;
    segment["speaker"] = "me";
    // The literal is split before "e" because a hex escape takes in every hex digit that follows:
    // "\x9Fe" would be read as one escape. The text holds two-, three- and four-byte UTF-8
    // sequences.
    segment["text"] =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x80\x94 \xF0\x9F\x98\x80";
    segment["ts_start"] = 1.0;
    segment["confidence"] = 0.9;
    const Json segments = Json::array({segment});
    const auto row = buffer.enqueue(transcript("s1", "dev", segments));

    EXPECT_EQ(column_text(path, "SELECT segments_json FROM submissions"),
              R"([{"channel": 0, "speaker": "me", "text": "Gr\u00fc\u00dfe \u2014 \ud83d\ude00", )"
              R"("ts_start": 1.0, "confidence": 0.9}])");
    EXPECT_EQ(buffer.get(row.id)->segments, segments);
    EXPECT_EQ(buffer.pending().front().segments, segments);
    // The payload carries the row's idempotency key, so that the receiver can recognise a repeated
    // upload. It leaves out the submitter's email. Comparing dumps checks the order of the fields
    // too.
    EXPECT_EQ(buffer.pending().front().ingest_payload().dump(),
              Json({{"entity_id", "ent-1"},
                    {"captured_start", "s1"},
                    {"captured_end", "2025-03-04T10:00:00Z"},
                    {"source_device", "dev"},
                    {"idem_key", row.idem_key},
                    {"segments", segments}})
                  .dump());
}

TEST(TranscriptBuffer, ReopeningKeepsRowsAndIdsAreNeverReused) {
    TempDir dir;
    const auto path = dir / "buffer.db";
    std::int64_t first_id = 0;
    {
        TranscriptBuffer buffer(path);
        first_id = buffer.enqueue(transcript("s1")).id;
        buffer.mark_attempt_failed(first_id, "offline");
        // Closing by hand makes later calls throw instead of touching a closed database. The
        // destructor still runs at the end of the block and has to cope with a buffer that is
        // already closed.
        buffer.close();
        EXPECT_THROW(buffer.counts(), std::runtime_error);
    }
    TranscriptBuffer reopened(path);
    const auto rows = reopened.all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, first_id);
    // The attempt count and the last error are stored with the row, so a restart does not give a
    // failing transcript a fresh set of tries.
    EXPECT_EQ(rows[0].attempts, 1);
    EXPECT_EQ(rows[0].last_error, "offline");
    EXPECT_GT(reopened.enqueue(transcript("s2")).id, first_id);
}

TEST(TranscriptBuffer, AnUnwritableLocationFailsToOpen) {
    TempDir dir;
    // A regular file stands where a parent directory is needed, so creating the path fails
    // whatever permissions the test runs with. Making the directory read-only would not stop a run
    // as root.
    testing::write_file(dir / "blocker", "a file, not a directory");
    EXPECT_ANY_THROW(TranscriptBuffer(dir / "blocker" / "buffer.db"));
}

// Runs one statement with one text parameter, on a separate connection, as an older build or a
// damaged disk would have left the file.
void write_column(const std::filesystem::path& db_path, const std::string& sql,
                  const std::string& value) {
    sqlite3* db = nullptr;
    // ASSERT macros need a function returning void, and they leave this helper, not the test that
    // called it.
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    // The explicit length avoids relying on a terminator, and SQLITE_TRANSIENT makes SQLite take
    // its own copy of the bytes. Parameter numbers start at 1, matching ?1 in the statement.
    sqlite3_bind_text(stmt, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// A row whose stored segments cannot be read back is still returned, with the problem named;
// the rows around it read as usual (unbounded, a deeply nested one overflowed the stack, and
// any other made every read throw).
TEST(TranscriptBuffer, RowsWithUnreadableSegmentsAreKeptAndSayWhy) {
    struct Case {
        const char* name;
        std::string segments_json;
        std::string problem;
    };
    // The first text is well-formed JSON that exceeds the depth limit, and the second breaks off
    // inside a string; both get the same message because both fail in parsing. The third parses
    // but is an object, so it has a message of its own.
    const Case cases[] = {
        {"nested 100,000 deep", std::string(100000, '[') + std::string(100000, ']'),
         "the stored segments are not readable JSON (damaged, or nested deeper than 512 levels)"},
        {"cut short", R"([{"text": "hel)",
         "the stored segments are not readable JSON (damaged, or nested deeper than 512 levels)"},
        {"not a list", R"({"text": "hello"})", "the stored segments are not a JSON array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "buffer.db";
        TranscriptBuffer buffer(path);
        const auto before = buffer.enqueue(transcript("s1"));
        // The damaged row sits between two good ones, so a read that stopped at the first problem
        // would lose `after` and one that threw would lose all three.
        const auto damaged = buffer.enqueue(transcript("s2"));
        const auto after = buffer.enqueue(transcript("s3"));
        write_column(
            path,
            "UPDATE submissions SET segments_json = ?1 WHERE id = " + std::to_string(damaged.id),
            c.segments_json);

        const auto rows = buffer.all();
        ASSERT_EQ(rows.size(), 3u);
        // The damaged row also stays in pending(). Code that uploads pending rows therefore has to
        // look at `segments_problem`, since `segments` is then merely an empty array.
        ASSERT_EQ(buffer.pending().size(), 3u);
        const auto read_back = buffer.get(damaged.id);
        ASSERT_TRUE(read_back);
        EXPECT_EQ(read_back->segments_problem, c.problem);
        EXPECT_EQ(read_back->segments, Json::array());
        for (const auto id : {before.id, after.id}) {
            EXPECT_FALSE(buffer.get(id)->segments_problem);
            EXPECT_EQ(buffer.get(id)->segments, transcript("x").segments);
        }
    }
}

TEST(TranscriptBuffer, ErrorsAreStoredAsValidUtf8AndCutAtACharacter) {
    TempDir dir;
    const auto path = dir / "buffer.db";
    TranscriptBuffer buffer(path);
    const auto id = buffer.enqueue(transcript("s1")).id;

    // \xFC is "ü" in Latin-1 but not valid UTF-8 on its own. It is replaced by U+FFFD, the bytes
    // EF BF BD, and the text around it is kept. The literal is split because "b" and "e" are hex
    // digits and would be taken into the escape.
    buffer.mark_attempt_failed(id,
                               "503: <html>Proxy-Fehler: Zeit\xFC"
                               "berschreitung</html>");
    // Read past the buffer on purpose: it shows that the repair happens when the error is written,
    // so other readers of the file get valid text too.
    const std::string stored = column_text(path, "SELECT last_error FROM submissions");
    EXPECT_EQ(stored,
              "503: <html>Proxy-Fehler: Zeit\xEF\xBF\xBD"
              "berschreitung</html>");

    // 999 letters plus "ü" fill the 1,000 characters exactly, so the invalid \xFF and "tail" fall
    // beyond the cut. Cutting at 1,000 bytes would have split the "ü" in half.
    std::string long_error = std::string(999, 'a') + "\xC3\xBC\xFFtail";
    buffer.mark_attempt_failed(id, long_error);
    const auto last_error = buffer.get(id)->last_error;
    ASSERT_TRUE(last_error);
    EXPECT_TRUE(is_valid_utf8(*last_error));
    EXPECT_EQ(*last_error, std::string(999, 'a') + "\xC3\xBC");  // 1000 characters, 1001 bytes
}

// Several threads enqueue and mark at once; every row ends up exactly once, fully marked.
TEST(TranscriptBuffer, ConcurrentUseKeepsEveryRowConsistent) {
    TempDir dir;
    TranscriptBuffer buffer(dir / "buffer.db");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&buffer, t] {
            for (int i = 0; i < 25; ++i) {
                // Threads 0/1 and 2/3 enqueue the same keys: duplicates must collapse.
                const auto row =
                    buffer.enqueue(transcript(std::to_string(t / 2) + "-" + std::to_string(i)));
                // Two threads mark each row, so one may record a failure after the other has
                // already synced it. That failure must still be counted for attempts to reach 2,
                // and the row becomes synced again because each thread's last step on it is
                // mark_synced.
                buffer.mark_attempt_failed(row.id, "e");
                buffer.mark_synced(row.id, "srv");
            }
        });
    }
    // Every thread has to be finished before the rows are read, and before `buffer`, which they
    // hold by reference, goes out of scope.
    for (auto& th : threads)
        th.join();
    const auto rows = buffer.all();
    // Four threads times 25 rows are 100 enqueues, but t / 2 maps threads 0 to 3 onto 0, 0, 1, 1,
    // which leaves 2 * 25 = 50 distinct start values and so 50 rows.
    EXPECT_EQ(rows.size(), 50u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.status, "synced");
        EXPECT_EQ(r.attempts, 2);
    }
}

}  // namespace
}  // namespace kolmir
