// Measures the transcript history at the size of years of use: 10,000 one-hour calls of 600
// segments each, written once per run into a temporary folder with the table layout from before
// segment counts and search, straight through SQLite. Then:
//   - the one-time migration when the buffer opens that file (counts, then the search index);
//   - the queries behind GET /sync/status, a page of GET /transcripts and a few searches;
//   - the orchestrator on that file: GET /sync/status polled 900 times (an hour at the page's
//     4-second interval, without the pauses) and the process's resident memory afterwards.
// Prints one line per figure. Run on an optimised build:
//   build/<dir>/orchestrator/bench/history_bench [calls]
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kolmir/test_support.h"
#include "transcript_buffer.h"

namespace {

using namespace std::chrono;
using namespace kolmir;
namespace fs = std::filesystem;

constexpr int SEGMENTS_PER_CALL = 600;  // one per 6 s of an hour
constexpr int WORDS_PER_SEGMENT = 12;

double ms_since(steady_clock::time_point t0) {
    return duration<double, std::milli>(steady_clock::now() - t0).count();
}

void check(int rc, sqlite3* db, const char* what) {
    // One check serves calls that answer OK and sqlite3_step(), which answers DONE at its end or
    // ROW with a result.
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Made-up words from syllables, in a fixed shuffled order: the first 300 are the common ones
// that carry most of the text, as in speech, and they do not share their beginnings more than
// words of a language do.
std::vector<std::string> vocabulary() {
    const char* syllables[] = {"ka", "lo", "mi", "ren", "tas", "vo", "del", "sun", "pra", "gi",
                               "ber", "no", "cha", "tu", "wex", "ly", "qua", "dor", "fi", "zen"};
    std::vector<std::string> words;
    for (int a = 0; a < 20; ++a)
        for (int b = 0; b < 20; ++b)
            for (int c = 0; c < 20; ++c)
                words.push_back(std::string(syllables[a]) + syllables[b] + syllables[c]);
    // The fixed seed makes every call return the same order within a run of the program. The
    // searches rely on this: words[7] there is the same word the fixture used as a common one.
    std::shuffle(words.begin(), words.end(), std::mt19937(7));
    return words;  // 8,000 words
}

// The old file: the table and index as the program wrote them before counts and search.
void build_fixture(const fs::path& file, int calls) {
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db, "open");
    auto exec = [db](const char* sql) {
        check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
    };
    // WAL mode is stored in the database file, so later connections find it set.
    exec("PRAGMA journal_mode=WAL;");
    exec(R"sql(CREATE TABLE submissions (
        id INTEGER PRIMARY KEY AUTOINCREMENT, idem_key TEXT NOT NULL UNIQUE,
        entity_id TEXT NOT NULL, submitter_email TEXT NOT NULL, captured_start TEXT NOT NULL,
        captured_end TEXT NOT NULL, source_device TEXT NOT NULL, segments_json TEXT NOT NULL,
        status TEXT NOT NULL DEFAULT 'queued', attempts INTEGER NOT NULL DEFAULT 0,
        last_error TEXT, submission_id TEXT, created_at REAL NOT NULL, updated_at REAL NOT NULL);
        CREATE INDEX idx_submissions_status ON submissions(status);)sql");
    // One transaction spans all the inserts; otherwise each row would be committed, and waited
    // for, on its own.
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    // ?10 appears twice, so created_at and updated_at get the same value from one binding.
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO submissions (idem_key, entity_id, submitter_email, "
                             "captured_start, captured_end, source_device, segments_json, status, "
                             "attempts, last_error, submission_id, created_at, updated_at) VALUES "
                             "(?1, ?2, 'bench@kolmir.local', ?3, ?4, 'Call Input', ?5, ?6, ?7, "
                             "?8, ?9, ?10, ?10)",
                             -1, &insert, nullptr),
          db, "prepare");
    const auto words = vocabulary();
    std::mt19937 rng(42);
    // pick(rng) < 7 holds for 7 of 10 values, so about 70 % of the words come from the first 300
    // and the rest from the whole list. With 7,200 words in a call, a common word turns up about
    // 17 times per call, while a word beyond the first 300 is expected 0.27 times and so occurs in
    // roughly a quarter of the calls.
    std::uniform_int_distribution<int> common(0, 299), any(0, static_cast<int>(words.size()) - 1),
        pick(0, 9);
    std::string json, text;
    for (int call = 0; call < calls; ++call) {
        json.clear();
        json += '[';
        for (int s = 0; s < SEGMENTS_PER_CALL; ++s) {
            text.clear();
            for (int w = 0; w < WORDS_PER_SEGMENT; ++w) {
                if (w)
                    text += ' ';
                text += words[static_cast<std::size_t>(pick(rng) < 7 ? common(rng) : any(rng))];
            }
            char numbers[160];
            // Segments start every 6 s and last 5.5 s, and the confidence cycles from 0.90 to
            // 0.99. For s = 7 the numbers are 42.000, 47.500 and 0.9700. The closing brace in the
            // format ends the segment's object, so this piece has to come last.
            std::snprintf(numbers, sizeof numbers,
                          "\"ts_start\": %.3f, \"ts_end\": %.3f, \"confidence\": %.4f}", s * 6.0,
                          s * 6.0 + 5.5, 0.9 + (s % 10) / 100.0);
            if (s)
                json += ", ";
            // Even segments are channel 0 and "team", odd ones channel 1 and "me". The text is
            // pasted in without JSON escaping, which holds because the vocabulary has only plain
            // letters.
            json += "{\"channel\": " + std::to_string(s % 2) + ", \"speaker\": \"" +
                    (s % 2 ? "me" : "team") + "\", \"text\": \"" + text + "\", " + numbers;
        }
        json += ']';
        // The newest few calls still wait for the backend; everything older went up.
        const char* status = call >= calls - 3 ? "failed" : call >= calls - 10 ? "queued" : "synced";
        const std::string n = std::to_string(call);
        // The key must differ per call because idem_key is UNIQUE. The entities repeat, 40 in all,
        // so 10,000 calls give 250 calls for each.
        const std::string key = "key-" + n, entity = "ent-" + std::to_string(call % 40);
        // The call number makes these strings distinct but is no part of a real timestamp. The
        // hour between calls is in created_at, bound below.
        const std::string start = "2025-01-01T00:00:00Z+" + n, end = start + "h";
        const std::string sid = "srv-" + n;
        sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, entity.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, start.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, end.c_str(), -1, SQLITE_TRANSIENT);
        // SQLITE_STATIC spares a copy of the largest value. It needs the string to stay unchanged
        // until the step is done, and `json` is next cleared in the following round.
        sqlite3_bind_text(insert, 5, json.c_str(), static_cast<int>(json.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, status, -1, SQLITE_STATIC);
        // With 10,000 calls, 9,997 to 9,999 are failed with 8 attempts, 9,990 to 9,996 are queued
        // with 0, and the older ones are synced.
        sqlite3_bind_int(insert, 7, std::string(status) == "failed" ? 8 : 0);
        // Both branches bind parameters 8 and 9, because sqlite3_reset() keeps old bindings and a
        // value from the previous row would otherwise carry over. Queued rows get the error text
        // as well as failed ones.
        if (std::string(status) == "synced") {
            sqlite3_bind_null(insert, 8);
            sqlite3_bind_text(insert, 9, sid.c_str(), -1, SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_text(insert, 8, "network error: refused", -1, SQLITE_STATIC);
            sqlite3_bind_null(insert, 9);
        }
        // Calls lie 3,600 s apart, so a higher id is also a later call.
        sqlite3_bind_double(insert, 10, 1.7e9 + call * 3600.0);
        check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
    }
    // The statement is finalized before closing, since sqlite3_close() refuses a connection that
    // still has one.
    sqlite3_finalize(insert);
    exec("COMMIT");
    sqlite3_close(db);
}

struct Timing {
    double median, max;
};

Timing time_runs(int runs, const std::function<void()>& body) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = steady_clock::now();
        body();
        ms.push_back(ms_since(t0));
    }
    std::sort(ms.begin(), ms.end());
    // For an even count this takes the upper of the two middle values: 50 runs give index 25 of
    // the sorted times. There must be at least one run, or the list is empty and both reads go out
    // of bounds.
    return {ms[ms.size() / 2], ms.back()};
}

// The target is only printed beside the figures. A missed one does not stop the program or change
// its exit code.
void report(const char* what, Timing t, double target_ms) {
    std::printf("%-58s median %8.3f ms, max %8.3f ms (target < %.0f ms)\n", what, t.median, t.max,
                target_ms);
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The value starts after the 6 characters of "VmRSS:". std::stol skips the blanks before
        // the number and stops at the unit, so "VmRSS:   20480 kB" gives 20480.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    // Reached when the status file cannot be opened, as for a process that is gone, or has no such
    // line.
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument the full size is used. A smaller number gives a quicker run, but the
    // printed targets stay the same.
    const int calls = argc > 1 ? std::stoi(argv[1]) : 10000;
    testing::TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    const fs::path file = data / "buffer.db";

    auto t0 = steady_clock::now();
    build_fixture(file, calls);
    std::printf("fixture: %d calls x %d segments written in %.1f s (%.0f MiB)\n", calls,
                SEGMENTS_PER_CALL, ms_since(t0) / 1000.0,
                static_cast<double>(fs::file_size(file)) / (1 << 20));

    {
        // The buffer lives only in this block, so it is closed before the orchestrator opens the
        // same file.
        t0 = steady_clock::now();
        TranscriptBuffer buffer(file);  // migrates: the log lines give each step's time
        std::printf("first open of the old file (counts + search index): %.1f s (target < 60 s)\n",
                    ms_since(t0) / 1000.0);
        // This is the main database file alone. Pages still waiting in a write-ahead file beside
        // it are not in the figure.
        std::printf("file after the migration: %.0f MiB\n",
                    static_cast<double>(fs::file_size(file)) / (1 << 20));

        std::size_t listed = 0;
        // The row count is kept outside the timed body and printed afterwards, which shows that
        // the query had something to return.
        report("GET /sync/status's reads (rows + counts)", time_runs(50, [&] {
                   listed = buffer.status_rows(20).size();
                   buffer.counts();
               }),
               10);
        std::printf("  (%zu rows listed)\n", listed);
        std::size_t found = 0;
        report("a page of 50, newest", time_runs(50, [&] {
                   found = buffer.history("", std::nullopt, 50).items.size();
               }),
               10);
        // The fixture fills an empty table, so row ids run from 1 to `calls`. With 10,000 calls
        // the value 5000 lies halfway.
        report("a page of 50, from the middle", time_runs(50, [&] {
                   found = buffer.history("", calls / 2, 50).items.size();
               }),
               10);
        const auto words = vocabulary();
        struct Search {
            const char* what;
            std::string q;
        };
        // Indexes below 300 are common words and those above are rare. The shorter the prefix of
        // words[12], the more words it can match and the more work the search has. The last query
        // cannot match: a made-up word has at most 9 letters.
        const std::vector<Search> searches = {
            {"search, one common word", words[7]},
            {"search, two common words, last a prefix", words[7] + " " + words[12].substr(0, 4)},
            {"search, a common word and a 1-letter prefix", words[7] + " " + words[12].substr(0, 1)},
            {"search, a common word and a 2-letter prefix", words[7] + " " + words[12].substr(0, 2)},
            {"search, one rare word", words[7777]},
            {"search, two rare words (few calls hold both)", words[5001] + " " + words[6002]},
            {"search, no match", "nothingmatchesthis"},
        };
        for (const auto& s : searches) {
            report(s.what, time_runs(20, [&] {
                       found = buffer.history(s.q, std::nullopt, 50).items.size();
                   }),
                   50);
            std::printf("  (q=\"%s\": %zu rows on the first page)\n", s.q.c_str(), found);
        }
    }

    // The orchestrator on that file, as the page polls it.
    const auto port = testing::free_port();
    testing::Child::Options options;
    options.argv = {ORCHESTRATOR_EXE};
    // The data folder is the one that holds the migrated buffer.db, so the orchestrator serves the
    // same history. HOME points into the temporary folder too.
    options.env = testing::make_env({{"HOME", (dir.path() / "home").string()},
                                     {"KOLMIR_DATA_DIR", data.string()},
                                     {"KOLMIR_ORCHESTRATOR_PORT", std::to_string(port)}},
                                    {"XDG_DATA_HOME"});
    options.stdout_path = dir.path() / "out.txt";
    options.stderr_path = dir.path() / "err.txt";
    testing::Child child(options);
    // Allows up to a minute for the port to open. On failure the program ends with 1 after naming
    // the folder that holds the child's output.
    if (!testing::wait_for_port(port, seconds(60))) {
        std::printf("the orchestrator did not start; see %s\n", dir.path().c_str());
        return 1;
    }
    std::this_thread::sleep_for(seconds(1));
    std::printf("orchestrator resident memory before polling: %.1f MiB\n",
                rss_kib(child.pid()) / 1024.0);
    // The status is checked inside the timed body, so a quick error answer ends the run instead of
    // improving the median.
    const Timing http = time_runs(900, [&] {
        const auto res = testing::http_get(port, "/sync/status");
        if (res.status != 200)
            throw std::runtime_error("GET /sync/status answered " + std::to_string(res.status));
    });
    report("GET /sync/status over loopback, 900 polls", http, 10);
    std::printf("orchestrator resident memory after 900 polls: %.1f MiB (target < 40 MiB)\n",
                rss_kib(child.pid()) / 1024.0);
    const Timing page = time_runs(100, [&] {
        // The word consists of plain letters, so it can go into the URL without encoding.
        const auto res = testing::http_get(port, "/transcripts?limit=50&q=" + vocabulary()[7]);
        if (res.status != 200)
            throw std::runtime_error("GET /transcripts answered " + std::to_string(res.status));
    });
    report("GET /transcripts?q=<common word> over loopback", page, 50);
    std::printf("orchestrator resident memory after 100 searches: %.1f MiB\n",
                rss_kib(child.pid()) / 1024.0);
    // SIGTERM asks the orchestrator to shut down by itself, with up to 10 s to do so before main
    // returns.
    child.signal(SIGTERM);
    child.wait(seconds(10));
    return 0;
}
