#pragma once
// The durable queue of finished call transcripts: one SQLite file, one row per transcript, keyed by
// an idempotency key made on this machine. A transcript is committed to disk before any upload is
// tried, and rows are never deleted (the table doubles as the local history of captured calls).
// Beside each row the file keeps its segment count and its text in a full-text index, so that
// lists and searches never read or parse the stored segments.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolmir/json.h"

namespace kolmir {

inline constexpr const char* STATUS_QUEUED = "queued";
inline constexpr const char* STATUS_SYNCED = "synced";
inline constexpr const char* STATUS_FAILED = "failed";
inline constexpr int MAX_ATTEMPTS = 8;
inline constexpr std::size_t MAX_ERROR_CHARS = 1000;

// The 32-hex-character key of one capture: SHA-256 over the four fields joined by U+001F.
std::string make_idem_key(const std::string& submitter_email, const std::string& entity_id,
                          const std::string& captured_start, const std::string& captured_end);

struct Submission {
    std::int64_t id = 0;
    std::string idem_key;
    std::string entity_id;
    std::string submitter_email;
    std::string captured_start;
    std::string captured_end;
    std::string source_device;
    Json segments = Json::array();
    // Set when the stored segments could not be read back (damaged text, or nesting beyond
    // what is parsed): `segments` is then empty and the row cannot be uploaded. The row itself
    // is kept and listed like any other.
    std::optional<std::string> segments_problem;
    std::string status;
    std::int64_t attempts = 0;
    std::optional<std::string> last_error;
    std::optional<std::string> submission_id;
    double created_at = 0;
    double updated_at = 0;

    // The body of the backend's POST /ingest for this row.
    Json ingest_payload() const;
};

// One row as the sync list shows it: everything but the segments, which are only counted.
struct SubmissionSummary {
    std::int64_t id = 0;
    std::string entity_id;
    std::string status;
    std::int64_t attempts = 0;
    std::string captured_start;
    std::string captured_end;
    std::int64_t segment_count = 0;
    std::optional<std::string> submission_id;
    std::optional<std::string> last_error;
};

// One row of the history list.
struct HistoryItem {
    std::int64_t id = 0;
    std::string entity_id;
    std::string captured_start;
    std::string captured_end;
    std::string status;
    std::int64_t segment_count = 0;
    std::string preview;  // the first HISTORY_PREVIEW_CHARS characters of the transcript's text
};

struct HistoryPage {
    std::vector<HistoryItem> items;           // newest (highest id) first
    std::optional<std::int64_t> next_before;  // the last listed id when more rows follow
};

inline constexpr std::size_t HISTORY_PREVIEW_CHARS = 160;

// The searchable text of a transcript: the segments' "text" members, in order, joined by single
// spaces (segments without text are left out).
std::string transcript_text(const Json& segments);

// The FTS5 query for the user's words: each word a quoted FTS5 string (inner quotes doubled), so
// that operators and quotes in the words are plain text; the last word matches as a prefix; all
// words must occur. Empty when the words are blank.
std::string search_expression(std::string_view words);

struct NewTranscript {
    std::string entity_id;
    std::string submitter_email;
    std::string captured_start;
    std::string captured_end;
    std::string source_device;
    Json segments = Json::array();
    // The call whose journal this transcript replaces: its journal rows are deleted in the
    // transaction that stores the transcript, so the call is kept exactly once.
    std::optional<std::int64_t> journal_call_id;
};

// The call journal (table call_journal): every final fragment of a running call, committed as it
// arrives, so that a crash or a power loss during a call loses nothing already said. A call's
// rows go when its transcript is stored; rows left at start-up belong to a call that never
// stopped.
struct JournalEntry {
    std::int64_t call_id = 0;
    std::string entity_id;
    std::string submitter_email;
    std::string source_device;
    std::string captured_start;
    double received_at = 0;  // wall clock of the fragment's arrival, epoch seconds
    Json segment;            // the segment the fragment becomes
};

struct JournaledCall {
    std::int64_t call_id = 0;
    std::string entity_id;
    std::string submitter_email;
    std::string source_device;
    std::string captured_start;
    double last_received_at = 0;
    Json segments = Json::array();  // in arrival order
    std::size_t unreadable = 0;     // rows whose segment could not be read back (left out)
};

// Thread-safe: one mutex guards the one connection; every write is committed before the lock is
// released.
class TranscriptBuffer {
  public:
    explicit TranscriptBuffer(const std::filesystem::path& path);
    ~TranscriptBuffer();
    TranscriptBuffer(const TranscriptBuffer&) = delete;
    TranscriptBuffer& operator=(const TranscriptBuffer&) = delete;

    Submission enqueue(const NewTranscript& transcript);
    void mark_synced(std::int64_t id, const std::optional<std::string>& submission_id);
    // Returns the row's new status. The error is stored as valid UTF-8, cut to MAX_ERROR_CHARS.
    std::string mark_attempt_failed(std::int64_t id, const std::string& error);
    int reset_failed_to_queued();
    std::vector<Submission> pending();
    // Status → number of rows; always "queued", "synced", "failed" first, in that order.
    std::vector<std::pair<std::string, std::int64_t>> counts();
    std::optional<Submission> get(std::int64_t id);
    std::vector<Submission> all();
    // Every row that is not "synced" and the `newest_synced` newest synced rows, newest
    // `created_at` first; reads neither the segments nor their text.
    std::vector<SubmissionSummary> status_rows(std::size_t newest_synced);
    // Up to `limit` rows with an id below `before` (all when none), highest id first; with
    // non-blank `words`, only the rows whose text holds every word (see search_expression).
    HistoryPage history(std::string_view words, std::optional<std::int64_t> before,
                        std::size_t limit);
    void close();

    // Commits the entries, one row each and in order, in one transaction.
    void journal_append(const std::vector<JournalEntry>& entries);
    // Every call that has rows in the journal, in the order of their first row.
    std::vector<JournaledCall> journaled_calls();

  private:
    struct RawRow;
    std::vector<RawRow> query_rows(const char* sql, std::optional<std::int64_t> id_param,
                                   const std::string* text_param);
    static std::vector<Submission> parse_rows(std::vector<RawRow>&& rows);
    sqlite3* connection_locked();  // throws once closed
    // Brings a file written before segment counts and the search index up to date; at open,
    // before the object is shared.
    void migrate(bool table_existed);

    std::mutex mutex_;
    sqlite3* db_ = nullptr;  // guarded by mutex_
};

// Turns counts() into {"queued": n, "synced": n, "failed": n, ...}.
Json counts_json(const std::vector<std::pair<std::string, std::int64_t>>& counts);

}  // namespace kolmir
