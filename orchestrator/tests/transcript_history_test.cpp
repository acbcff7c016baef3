// The history of captured calls: what GET /sync/status lists once the history is long, the
// paged and searchable GET /transcripts, one transcript under GET /transcripts/<id>, and a
// buffer file written before counts and search existed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "kolmir/text.h"
#include "running_service.h"
#include "transcript_buffer.h"

namespace kolmir {
namespace {

namespace fs = std::filesystem;
using testing::HttpResult;
using testing::TempDir;

// Builds one segment of a call. The speaker is wrapped in std::string so that == compares the
// characters and not two pointers; "me" gives channel 1, and another speaker such as "team" gives
// channel 0. The times and the confidence are fixed, so rows differ by speaker and text alone.
Json segment(const char* speaker, const std::string& text) {
    return {{"channel", std::string(speaker) == "me" ? 1 : 0},
            {"speaker", speaker},
            {"text", text},
            {"ts_start", 1.25},
            {"ts_end", 2.5},
            {"confidence", 0.9312}};
}

// Derives the identifying fields from start: "cafe" gives entity_id "ent-cafe" and captured_end
// "cafe-end". Two transcripts with the same start therefore differ in their segments at most,
// which is how TranscriptSearch provokes a repeated enqueue. The value is a plain label and not a
// timestamp, so no test here may rely on its sort order.
NewTranscript transcript(const std::string& start, Json segments) {
    NewTranscript t;
    t.entity_id = "ent-" + start;
    t.submitter_email = "me@example.test";
    t.captured_start = start;
    t.captured_end = start + "-end";
    t.source_device = "Call Input";
    t.segments = std::move(segments);
    return t;
}

// Keeps the order of the rows, so a comparison with an expected vector checks the sorting of an
// answer as well as its contents.
std::vector<std::int64_t> ids_of(const Json& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& row : rows)
        ids.push_back(row["id"].get<std::int64_t>());
    return ids;
}

// Runs SQL on the file from outside the buffer, as another program would.
void run_sql(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // sqlite3_open creates a file that does not exist yet, and the migration test relies on that
    // for its old database. A failed ASSERT leaves this helper alone: the calling test is marked
    // as failed but goes on.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The text is copied before sqlite3_free releases it, and the result is asserted after the
    // close, so that a failing statement does not leave the connection open. On success error
    // stays null and the message is empty.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Gives each test its own directory and, once start() has run, a real service on top of it. Until
// then service is null, so buffer(), get() and get_json() must come after start(). Tests reach the
// same data both ways: they write through buffer() and read over HTTP.
class TranscriptHistory : public ::testing::Test {
  protected:
    void start() {
        // The setting has to be in place before the service is constructed from settings. It puts
        // the database at data/buffer.db under the temporary directory, the path that the status
        // test later opens with run_sql.
        settings.set("KOLMIR_DATA_DIR", (dir.path() / "data").string());
        service = std::make_unique<testing::RunningService>(settings);
    }
    TranscriptBuffer& buffer() { return service->api().buffer(); }
    HttpResult get(const std::string& target) { return testing::http_get(service->port(), target); }
    // For requests that must succeed. Another status is reported together with the body but does
    // not end the test; the caller then gets an empty object and not a parsed error answer.
    Json get_json(const std::string& target) {
        const HttpResult res = get(target);
        EXPECT_EQ(res.status, 200u) << target << ": " << res.body;
        return res.status == 200 ? res.json() : Json::object();
    }

    // Members are destroyed in reverse order of declaration: the service goes first, while its
    // settings and the directory holding its database still exist. Keep dir above service.
    TempDir dir;
    Settings settings;
    std::unique_ptr<testing::RunningService> service;
};

TEST_F(TranscriptHistory, SyncStatusListsEveryRowNeedingAttentionAndOnlyTheNewestSynced) {
    start();
    // 30 synced, 3 queued, 2 failed and one with a status this program never writes, mixed in
    // time, each with its own number of segments.
    std::map<std::int64_t, std::size_t> segments_of;
    // Numbers the rows across all the groups below and also sets their length: row n gets n % 7 +
    // 1 segments, so row 0 has one, row 6 has seven and row 7 has one again. Neighbouring rows
    // thus differ, and a count attached to the wrong row shows up.
    int n = 0;
    auto add = [&] {
        Json list = Json::array();
        for (int i = 0; i <= n % 7; ++i)
            list.push_back(segment("team", "line " + std::to_string(i)));
        const auto id = buffer().enqueue(transcript("t" + std::to_string(n++), list)).id;
        // transcript() takes the list by value, so list is still whole after the enqueue and its
        // size is the true segment count.
        segments_of[id] = list.size();
        return id;
    };
    // Each round stores ten synced rows and then a queued one, so the queued rows lie between
    // synced ones. A listing that simply took the newest rows would miss the older of them.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 10; ++i)
            buffer().mark_synced(add(), "srv-" + std::to_string(n));
        add();  // queued
    }
    for (int i = 0; i < 2; ++i) {
        const auto id = add();
        for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt)
            buffer().mark_attempt_failed(id, "503");
    }
    // Stored in the normal way first, then changed through a second connection while the service
    // has the file open. The status list must show the unfamiliar status and count it under its
    // own name.
    const auto odd = add();
    run_sql(dir.path() / "data/buffer.db",
            "UPDATE submissions SET status = 'held' WHERE id = " + std::to_string(odd));

    const Json status = get_json("/sync/status");
    const Json rows = status["submissions"];

    // The oracle: a full scan in today's order, keeping every row not synced and the first 20
    // synced ones.
    const auto everything = buffer().all();
    std::vector<std::int64_t> expected;
    std::map<std::string, std::int64_t> counted;
    int synced_kept = 0;
    for (const auto& row : everything) {
        ++counted[row.status];
        // The order of the two conditions matters: synced_kept rises for synced rows alone, so the
        // other six do not use up the allowance. Of the 30 synced rows the first 20 pass and the
        // remaining ten are dropped.
        if (row.status != STATUS_SYNCED || synced_kept++ < 20)
            expected.push_back(row.id);
    }
    EXPECT_EQ(ids_of(rows), expected);
    // The sum is written out so that the test does not depend on the oracle alone: 26 of the 36
    // stored rows are listed.
    EXPECT_EQ(rows.size(), 3u + 2u + 1u + 20u);
    for (const auto& row : rows) {
        EXPECT_EQ(row["segments"], segments_of.at(row["id"].get<std::int64_t>())) << row.dump();
    }
    // The counts cover all 36 rows, including the ten synced ones that the list leaves out.
    // Comparing the whole object also rules out additional statuses.
    EXPECT_EQ(status["counts"], (Json{{"queued", counted["queued"]},
                                      {"synced", counted["synced"]},
                                      {"failed", counted["failed"]},
                                      {"held", counted["held"]}}));
    EXPECT_EQ(status["counts"]["synced"], 30);
}

// Three calls, newest last: the words of each side, with accents, quotes and FTS operators.
class TranscriptSearch : public TranscriptHistory {
  protected:
    // The base fixture does not start the service by itself, so this does. The calls are stored
    // one after another, which makes the newest-first order zurich, gate, cafe. The repeated
    // enqueue passes an empty segment list and must return the first id; the search for "cafe"
    // then shows that the stored text was not replaced.
    void SetUp() override {
        start();
        cafe = buffer()
                   .enqueue(transcript("cafe", Json::array({segment("team", "Le café est prêt"),
                                                segment("me", "Checkout flow is BROKEN")})))
                   .id;
        gate = buffer()
                   .enqueue(transcript("gate", Json::array({segment("team", "NEAR the AND gate (north)"),
                                                segment("me", "say \"hello\" OR not")})))
                   .id;
        zurich = buffer()
                     .enqueue(transcript("zurich", Json::array({segment("team", "Zürich office"),
                                                    segment("me", "budget review")})))
                     .id;
        // A second enqueue of a stored call adds nothing, to the rows or to the index.
        EXPECT_EQ(buffer().enqueue(transcript("cafe", Json::array())).id, cafe);
    }
    std::int64_t cafe = 0, gate = 0, zurich = 0;
};

TEST_F(TranscriptSearch, EveryWordMustOccurTheLastAsAPrefixIgnoringCaseAccentsAndOperators) {
    struct Case {
        // Pasted into the URL unchanged, so a plus sign stands for a space and a literal quote
        // must be written as %22.
        std::string q;  // already percent-encoded where needed
        // In the order of the answer, newest first, which matters where several calls match.
        std::vector<std::int64_t> found;
    };
    // Words may come from different segments of one call, as "zurich+budget" shows, but not from
    // different calls. Blank and wordless queries differ: spaces and tabs mean no filter and list
    // everything, while a lone quote or asterisk is a query without a word to match and finds
    // nothing.
    const std::vector<Case> cases = {
        {"cafe", {cafe}},                         // accent in the text, none in the query
        {"CAF%C3%89", {cafe}},                    // "CAFÉ"
        {"zurich", {zurich}},
        {"chec", {cafe}},                         // last word as prefix
        {"chec+cafe", {}},                        // ... only the last
        {"heckout", {}},                          // a prefix, not any substring
        {"checkout+broken", {cafe}},              // two words from one speaker's line
        {"zurich+budget", {zurich}},              // one word from each side
        {"cafe+budget", {}},                      // both words, but in different calls
        {"budget", {zurich}},                     // a word only in the user's line
        {"office", {zurich}},                     // a word only in the team's line
        {"nothing", {}},
        {"NEAR", {gate}},                         // FTS operators as plain words
        {"AND+gate", {gate}},
        {"OR", {gate}},
        {"NOT", {gate}},                          // the word "not", which the text holds
        {"not+or", {gate}},
        {"%22hello%22", {gate}},                  // "hello" with its quotes
        {"%22hello", {gate}},                     // an unbalanced quote
        {"%22", {}},                              // a quote alone
        {"(north)", {gate}},
        {"north)", {gate}},
        {"-gate", {gate}},
        {"gate*", {gate}},
        {"^gate", {gate}},
        {"body:gate", {}},                        // no column filter: the phrase "body gate"
        {"gate+NEAR(x", {}},
        {"%2A", {}},                              // "*"
        {"a%00b", {}},                            // a NUL inside
        {"%FF", {}},                              // not UTF-8
        {"", {zurich, gate, cafe}},               // empty and blank: everything
        {"+++", {zurich, gate, cafe}},
        {"%09%20", {zurich, gate, cafe}},
    };
    for (const auto& c : cases) {
        const HttpResult res = get("/transcripts?q=" + c.q);
        // The status is asserted before the body is read as a list of transcripts. A wrong list is
        // only an EXPECT, so the remaining queries still run.
        ASSERT_EQ(res.status, 200u) << c.q << ": " << res.body;
        EXPECT_EQ(ids_of(res.json()["transcripts"]), c.found) << "q=" << c.q;
    }
}

TEST_F(TranscriptSearch, RowsCarryTheirFieldsAndAPreviewOfTheJoinedText) {
    // Gives the row a submission id, which the list must not show: the comparison below is with
    // the whole object, so an additional field fails it too. In this list "segments" is a number,
    // here 2.
    buffer().mark_synced(cafe, "srv-1");
    const Json page = get_json("/transcripts?q=cafe");
    ASSERT_EQ(page["transcripts"].size(), 1u);
    EXPECT_EQ(page["transcripts"][0], (Json{{"id", cafe},
                                            {"entity_id", "ent-cafe"},
                                            {"captured_start", "cafe"},
                                            {"captured_end", "cafe-end"},
                                            {"status", "synced"},
                                            {"segments", 2},
                                            {"preview", "Le café est prêt Checkout flow is BROKEN"}}));
    EXPECT_EQ(page["next_before"], nullptr);
}

TEST_F(TranscriptHistory, PreviewsStopAt160CharactersNeverInsideOne) {
    start();
    // 2- and 3-byte characters around the cut, in two segments joined by a space.
    std::string first, second;
    // The joined text is 100 two-byte letters, a space, then pairs of a two-byte and a three-byte
    // character. The cut at 160 leaves 59 characters of the second part: 29 pairs and one more
    // letter. That makes 200 + 1 + 145 + 2 = 348 bytes, so a limit counted in bytes would give a
    // different preview.
    for (int i = 0; i < 100; ++i)
        first += "é";
    for (int i = 0; i < 100; ++i)
        second += "ж€";
    const auto id = buffer().enqueue(transcript("long", Json::array({segment("team", first),
                                                         segment("me", ""),
                                                         segment("me", second)})))
                        .id;
    const Json row = get_json("/transcripts")["transcripts"][0];
    ASSERT_EQ(row["id"], id);
    const std::string preview = row["preview"];
    EXPECT_TRUE(is_valid_utf8(preview));
    // One space is expected although there are three segments: the empty one in the middle adds
    // neither text nor a separator.
    EXPECT_EQ(preview, utf8_prefix(first + " " + second, 160));
    EXPECT_EQ(preview.substr(0, first.size() + 1), first + " ");
    // Counts the characters without utf8_prefix, so the limit is not checked solely by the helper
    // that produced the expected text. next_code_point moves i forward itself, which is why the
    // loop header advances chars alone.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < preview.size(); ++chars)
        next_code_point(preview, i);
    EXPECT_EQ(chars, 160u);
}

TEST_F(TranscriptHistory, PagesFollowEachOtherByBeforeUntilNextBeforeIsNull) {
    start();
    std::vector<std::int64_t> ids;  // oldest first
    for (int i = 0; i < 6; ++i) {
        // Gives ids[1], ids[3] and ids[5] the word "odd", so the matches of the later search are
        // never neighbours in the history.
        const std::string word = i % 2 ? "odd" : "even";
        ids.push_back(buffer()
                          .enqueue(transcript("p" + std::to_string(i),
                                              Json::array({segment("team", word + " call")})))
                          .id);
    }
    const Json first = get_json("/transcripts?limit=4");
    EXPECT_EQ(ids_of(first["transcripts"]), (std::vector{ids[5], ids[4], ids[3], ids[2]}));
    // The cursor is the id of the last row on the page, and before excludes that id: asking with
    // ids[2] continues at ids[1], with no row repeated or skipped.
    EXPECT_EQ(first["next_before"], ids[2]);
    const Json second = get_json("/transcripts?limit=4&before=" + std::to_string(ids[2]));
    EXPECT_EQ(ids_of(second["transcripts"]), (std::vector{ids[1], ids[0]}));
    EXPECT_EQ(second["next_before"], nullptr);

    // A page that ends exactly with the last row says so.
    const Json exact = get_json("/transcripts?limit=3&before=" + std::to_string(ids[3]));
    // The page is full, three rows for a limit of three, and still reports the end. A full page
    // alone is therefore no sign that more rows follow.
    EXPECT_EQ(ids_of(exact["transcripts"]), (std::vector{ids[2], ids[1], ids[0]}));
    EXPECT_EQ(exact["next_before"], nullptr);

    // The same with a search: the odd calls, two at a time.
    const Json odd1 = get_json("/transcripts?q=odd&limit=2");
    // With a search the limit counts matches, not the rows passed over: ids[4] lies between the
    // two results but takes no place on the page.
    EXPECT_EQ(ids_of(odd1["transcripts"]), (std::vector{ids[5], ids[3]}));
    EXPECT_EQ(odd1["next_before"], ids[3]);
    const Json odd2 =
        get_json("/transcripts?q=odd&limit=2&before=" + odd1["next_before"].dump());
    EXPECT_EQ(ids_of(odd2["transcripts"]), (std::vector{ids[1]}));
    EXPECT_EQ(odd2["next_before"], nullptr);

    // Default page size 50, and the bounds of limit are accepted.
    EXPECT_EQ(get_json("/transcripts")["transcripts"].size(), 6u);
    EXPECT_EQ(get_json("/transcripts?limit=1")["transcripts"].size(), 1u);
    EXPECT_EQ(get_json("/transcripts?limit=200")["transcripts"].size(), 6u);
    // Zero is a valid cursor below the ids of the stored rows, so the answer is an empty page and
    // not the refusal that a negative number gets.
    EXPECT_TRUE(get_json("/transcripts?before=0")["transcripts"].empty());
}

TEST_F(TranscriptHistory, LimitsOutOfRangeAndIdsThatAreNotNumbersAreRefused) {
    start();
    buffer().enqueue(transcript("x", Json::array({segment("team", "x")})));
    // Each pair is a query and the parameter that the error text must name. The whole value has to
    // be a number in range: "5x" is refused for its tail, "+5" because the plus is decoded to a
    // space, and the twenty nines because they exceed 64 bits. A parameter given without a value
    // is refused too and does not fall back to the default.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"limit=0", "limit"},     {"limit=201", "limit"},    {"limit=-1", "limit"},
        {"limit=abc", "limit"},   {"limit=", "limit"},       {"limit=1.5", "limit"},
        {"limit=5x", "limit"},    {"limit=+5", "limit"},     {"limit=%205", "limit"},
        {"limit=99999999999999999999", "limit"},             {"before=x", "before"},
        {"before=-3", "before"},  {"before=", "before"},     {"q=a&limit=0", "limit"},
    };
    for (const auto& [query, field] : cases) {
        const HttpResult res = get("/transcripts?" + query);
        EXPECT_EQ(res.status, 400u) << query << ": " << res.body;
        ASSERT_EQ(res.header("content-type"), "application/json") << query;
        const Json body = res.json();
        ASSERT_TRUE(body.contains("detail") && body["detail"].is_string()) << res.body;
        EXPECT_EQ(body.size(), 1u) << res.body;
        EXPECT_NE(body["detail"].get<std::string>().find(field), std::string::npos) << res.body;
    }
}

TEST_F(TranscriptHistory, OneTranscriptGivesBackItsSegmentsExactlyAsEnqueued) {
    start();
    // The second segment has a whole-number confidence, a very small time and a nested member that
    // no other part of the test uses. They must come back unchanged, so storage may not reduce a
    // segment to known fields.
    const Json segments = Json::array({
        segment("team", "Grüße aus Zürich 👋 — \"quoted\" \\ back"),
        {{"channel", 1}, {"speaker", "me"}, {"text", "x"}, {"ts_start", 0.0}, {"ts_end", 1e-3},
         {"confidence", 1}, {"extra", {{"nested", Json::array({1, "two", nullptr})}}}},
    });
    NewTranscript t = transcript("one", segments);
    t.source_device = "USB mic «pro»";
    const auto id = buffer().enqueue(t).id;
    // One failed attempt leaves the row queued, with the attempt counted and the reason kept; the
    // status test needs MAX_ATTEMPTS of them for a failed row.
    buffer().mark_attempt_failed(id, "network error: refused");

    const Json row = get_json("/transcripts/" + std::to_string(id));
    EXPECT_EQ(row, (Json{{"id", id},
                         {"entity_id", "ent-one"},
                         {"status", "queued"},
                         {"attempts", 1},
                         {"captured_start", "one"},
                         {"captured_end", "one-end"},
                         {"segments", segments},
                         {"submission_id", nullptr},
                         {"last_error", "network error: refused"},
                         {"source_device", "USB mic «pro»"}}));

    // Malformed ids get the same 404 as an id that does not exist, unlike bad query parameters,
    // which get 400. "%31" is an encoded 1 and is refused as well: the id must be written in plain
    // digits.
    const std::vector<std::string> unknown = {
        "/transcripts/" + std::to_string(id + 1), "/transcripts/abc", "/transcripts/-1",
        "/transcripts/1x", "/transcripts/", "/transcripts/%31", "/transcripts/1/2",
        "/transcripts/99999999999999999999", "/transcripts/+1"};
    for (const auto& target : unknown) {
        const HttpResult res = get(target);
        EXPECT_EQ(res.status, 404u) << target;
        EXPECT_EQ(res.body, R"({"detail":"transcript not found"})") << target;
    }
}

TEST_F(TranscriptHistory, HistoryRoutesKeepTheOriginRulesOfEveryRoute) {
    start();
    // Nothing has been stored, so the second path names no transcript. The origin rules must hold
    // regardless: the foreign origin gets 403, and the permitted one gets its header whatever the
    // status of the answer.
    for (const std::string target : {"/transcripts", "/transcripts/1"}) {
        testing::HttpCall call;
        call.target = target;
        call.headers = {{"Origin", "http://evil.example"}};
        EXPECT_EQ(testing::http_call(service->port(), call).status, 403u) << target;
        call.headers = {{"Origin", "app://localhost"}};
        const HttpResult allowed = testing::http_call(service->port(), call);
        EXPECT_EQ(allowed.header("access-control-allow-origin"), "app://localhost") << target;
    }
}

// A buffer.db as the program wrote it before segment counts and search: the table, its index
// and the call journal, with rows in every state and one whose segments are damaged.
TEST(TranscriptBufferMigration, AnOldFileKeepsEveryRowAndGainsCountsAndSearchOnce) {
    TempDir dir;
    const fs::path file = dir.path() / "buffer.db";
    const Json first = Json::array({segment("team", "Ünïcode déjà vu"), segment("me", "release checklist")});
    // Json::array: a braced list of one object is that object, not an array of it, under clang.
    const Json second = Json::array({segment("team", "quarterly numbers")});
    // Segments as no caller of ours writes them: only the last "text" member of an element of
    // the array counts, and only when it is a string.
    const std::string odd_shapes =
        R"([1, {"text": 5}, {"meta": {"text": "hidden"}, "text": "shown"}, )"
        R"({"text": "a", "text": "b"}, {"text": ""}, "text", {"text": "end"}])";
    run_sql(file, R"sql(
        PRAGMA journal_mode=WAL;
        CREATE TABLE submissions (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            idem_key TEXT NOT NULL UNIQUE,
            entity_id TEXT NOT NULL,
            submitter_email TEXT NOT NULL,
            captured_start TEXT NOT NULL,
            captured_end TEXT NOT NULL,
            source_device TEXT NOT NULL,
            segments_json TEXT NOT NULL,
            status TEXT NOT NULL DEFAULT 'queued',
            attempts INTEGER NOT NULL DEFAULT 0,
            last_error TEXT,
            submission_id TEXT,
            created_at REAL NOT NULL,
            updated_at REAL NOT NULL
        );
        CREATE INDEX idx_submissions_status ON submissions(status);
        CREATE TABLE call_journal (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            call_id INTEGER NOT NULL,
            entity_id TEXT NOT NULL,
            submitter_email TEXT NOT NULL,
            source_device TEXT NOT NULL,
            captured_start TEXT NOT NULL,
            received_at REAL NOT NULL,
            segment_json TEXT NOT NULL
        );
        CREATE INDEX idx_call_journal_call ON call_journal(call_id, id);
    )sql");
    // The table is empty, so the rows get the ids 1 to 4 in this order. Row 4 has the earliest
    // created_at, which makes order by id and order by time distinguishable below. The JSON texts
    // contain no single quote and can be placed directly inside SQL strings.
    const std::string old_rows =
        "INSERT INTO submissions (idem_key, entity_id, submitter_email, captured_start, "
        "captured_end, source_device, segments_json, status, attempts, last_error, "
        "submission_id, created_at, updated_at) VALUES "
        "('k1', 'e1', 'a@b', 's1', 'e1', 'dev', '" + ascii_json(first) +
        "', 'synced', 2, NULL, 'srv-1', 100.5, 101.0), "
        "('k2', 'e2', 'a@b', 's2', 'e2', 'dev', '" + ascii_json(second) +
        "', 'failed', 8, '503 down', NULL, 200.5, 201.0), "
        "('k3', 'e3', 'a@b', 's3', 'e3', 'dev', '[[[', 'queued', 0, NULL, NULL, 300.5, 300.5), "
        "('k4', 'e4', 'a@b', 's4', 'e4', 'dev', '" + odd_shapes +
        "', 'synced', 0, NULL, 'srv-4', 50.5, 50.5)";
    run_sql(file, old_rows);

    // Declared outside the block so that the snapshot outlives the first buffer, which must be
    // closed before the file is opened again.
    std::vector<Submission> before;
    {
        ::testing::internal::CaptureStdout();
        // The constructor does the migration, so its log lines appear between the start of the
        // capture and the next line.
        TranscriptBuffer buffer(file);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("[buffer] segment counts stored for 4 transcripts in "),
                  std::string::npos) << log;
        EXPECT_NE(log.find("[buffer] search index built over 4 transcripts in "),
                  std::string::npos) << log;

        const auto rows = buffer.status_rows(20);
        ASSERT_EQ(rows.size(), 4u);
        // The status list runs by created_at, newest first: 300.5, 200.5, 100.5, 50.5, which is
        // ids 3, 2, 1, 4. The history further down runs by id instead and begins with 4.
        EXPECT_EQ(rows[3].id, 4);
        // Every element of the array counts, including the bare number, the bare string and the
        // objects without usable text: seven in all.
        EXPECT_EQ(rows[3].segment_count, 7);
        EXPECT_EQ(rows[0].id, 3);
        EXPECT_EQ(rows[0].segment_count, 0);  // damaged: kept, listed, nothing to count
        EXPECT_EQ(rows[1].id, 2);
        EXPECT_EQ(rows[1].status, "failed");
        EXPECT_EQ(rows[1].attempts, 8);
        EXPECT_EQ(rows[1].last_error, "503 down");
        EXPECT_EQ(rows[1].segment_count, 1);
        EXPECT_EQ(rows[2].id, 1);
        EXPECT_EQ(rows[2].status, "synced");
        EXPECT_EQ(rows[2].submission_id, "srv-1");
        EXPECT_EQ(rows[2].segment_count, 2);
        EXPECT_EQ(counts_json(buffer.counts()),
                  (Json{{"queued", 1}, {"synced", 2}, {"failed", 1}}));

        // Returns the ids of the first page, up to 50 and without a cursor, in the order of the
        // history.
        auto found = [&](const char* words) {
            std::vector<std::int64_t> ids;
            for (const auto& item : buffer.history(words, std::nullopt, 50).items)
                ids.push_back(item.id);
            return ids;
        };
        // Matches although the words are in the other order and written without their accents.
        EXPECT_EQ(found("deja unicode"), (std::vector<std::int64_t>{1}));
        EXPECT_EQ(found("quarter"), (std::vector<std::int64_t>{2}));
        EXPECT_EQ(found(""), (std::vector<std::int64_t>{4, 3, 2, 1}));
        const auto listed = buffer.history("", std::nullopt, 50).items;
        // Traced through the elements: 1 and {"text": 5} give nothing, the nested "hidden" is
        // passed over for "shown", the repeated key gives its last value "b", the empty text adds
        // no space, the bare string is ignored, and "end" closes the line.
        EXPECT_EQ(listed[0].preview, "shown b end");
        // The preview must equal what transcript_text makes of the parsed JSON, so migrated text
        // and text taken from parsed segments follow the same rules.
        EXPECT_EQ(listed[0].preview, transcript_text(*parse_json(odd_shapes)));
        EXPECT_EQ(listed[1].preview, "");
        EXPECT_EQ(listed[3].preview, "Ünïcode déjà vu release checklist");
        EXPECT_TRUE(found("hidden").empty());

        // New rows after the migration are counted and searchable like the old ones.
        NewTranscript t = transcript("new", Json::array({segment("me", "checklist again")}));
        const auto id = buffer.enqueue(t).id;
        EXPECT_EQ(found("checklist"), (std::vector<std::int64_t>{id, 1}));
        // Taken after the new row was added, so the comparison after reopening covers five rows,
        // the damaged one among them.
        before = buffer.all();
    }
    // Opened again: nothing left to migrate, nothing changed.
    ::testing::internal::CaptureStdout();
    TranscriptBuffer reopened(file);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const auto after = reopened.all();
    // An ASSERT, because the loop indexes both vectors by the same i.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(after[i].idem_key, before[i].idem_key);
        EXPECT_EQ(after[i].status, before[i].status);
        EXPECT_EQ(after[i].attempts, before[i].attempts);
        EXPECT_EQ(after[i].segments, before[i].segments);
        EXPECT_EQ(after[i].created_at, before[i].created_at);
        EXPECT_EQ(after[i].updated_at, before[i].updated_at);
    }
    // The snapshot was taken after the migration, so it cannot show what the migration itself did
    // to the segments. This line compares row 1 with the JSON that was written before it.
    EXPECT_EQ(reopened.get(1)->segments, first);
    // The index survives the reopening with one entry for the old row and one for the new, neither
    // lost nor doubled.
    EXPECT_EQ(reopened.history("checklist", std::nullopt, 50).items.size(), 2u);
}

}  // namespace
}  // namespace kolmir
