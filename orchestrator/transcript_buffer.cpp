#include "transcript_buffer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "kolmir/log.h"
#include "kolmir/sqlite.h"
#include "kolmir/text.h"

namespace kolmir {
namespace {

using sqlite::exec;
using sqlite::Statement;
using sqlite::WriteTransaction;

double now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS submissions (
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
    updated_at REAL NOT NULL,
    segment_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_submissions_status ON submissions(status);
CREATE TABLE IF NOT EXISTS call_journal (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    call_id INTEGER NOT NULL,
    entity_id TEXT NOT NULL,
    submitter_email TEXT NOT NULL,
    source_device TEXT NOT NULL,
    captured_start TEXT NOT NULL,
    received_at REAL NOT NULL,
    segment_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_call_journal_call ON call_journal(call_id, id);
)sql";

// The number of segments in stored segments text, 0 when it is not a readable JSON array. CASE
// takes its branches in order, so json_type never sees text that is not JSON.
#define KOLMIR_SEGMENT_COUNT(x)                                                                 \
    "CASE WHEN NOT json_valid(" x ") THEN 0 WHEN json_type(" x ") = 'array' THEN "               \
    "json_array_length(" x ") ELSE 0 END"

// Created after the migration, which adds the column they use to an older file.
constexpr const char* SCHEMA_AFTER_MIGRATION =
    // The sync list's newest synced rows, in order, without touching the rows themselves.
    "CREATE INDEX IF NOT EXISTS idx_submissions_status_created "
    "ON submissions(status, created_at);"
    // Nothing here rewrites stored segments; a repair by hand (the sqlite3 shell) may, and the
    // count then follows, so lists never promise segments a row cannot give back.
    "CREATE TRIGGER IF NOT EXISTS submissions_recount AFTER UPDATE OF segments_json ON "
    "submissions BEGIN UPDATE submissions SET segment_count = " KOLMIR_SEGMENT_COUNT(
        "NEW.segments_json") " WHERE id = NEW.id; END;";

// The transcripts' text for search and previews; rowid = submissions.id. Case and accents are
// folded by the tokenizer. No prefix index: one for 1- to 3-character prefixes made a search
// whose last word is that short 100 times faster (0.4 s to 3 ms over 10,000 one-hour calls) but
// the one-time build of an older file's index nearly twice as long (32 s to 58 s).
constexpr const char* CREATE_SEARCH_INDEX =
    "CREATE VIRTUAL TABLE transcript_search USING "
    "fts5(body, tokenize = 'unicode61 remove_diacritics 2')";

bool table_exists(sqlite3* db, const std::string& name) {
    Statement stmt(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    stmt.bind(1, name);
    return stmt.step();
}

bool submissions_has_column(sqlite3* db, const std::string& name) {
    Statement stmt(db, "SELECT 1 FROM pragma_table_info('submissions') WHERE name = ?1");
    stmt.bind(1, name);
    return stmt.step();
}

void index_text(sqlite3* db, std::int64_t id, const std::string& text) {
    Statement insert(db, "INSERT INTO transcript_search (rowid, body) VALUES (?1, ?2)");
    insert.bind(1, id).bind(2, text);
    insert.run();
}

// The text of stored segments (transcript_text of the parsed array) read straight from the
// JSON without building it: the migration reads every stored call once, and most of each is
// numbers and names it does not need. Text that is not a JSON array gives "".
class SegmentTextReader : public nlohmann::json_sax<Json> {
  public:
    std::string text;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& value) override {
        if (in_segment() && key_is_text_)
            segment_text_ = std::move(value);
        return true;
    }
    bool key(string_t& name) override {
        if (in_segment())
            key_is_text_ = name == "text";
        return true;
    }
    bool start_object(std::size_t) override {
        scalar();  // an object as a segment's "text" is no text
        open_.push_back(true);
        if (open_.size() == 1)
            return false;  // not an array of segments
        if (in_segment()) {
            segment_text_.reset();
            key_is_text_ = false;
        }
        return open_.size() <= MAX_JSON_DEPTH;
    }
    bool end_object() override {
        if (in_segment() && segment_text_ && !segment_text_->empty()) {
            if (!text.empty())
                text += ' ';
            text += *segment_text_;
        }
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        scalar();
        open_.push_back(false);
        return open_.size() <= MAX_JSON_DEPTH;
    }
    bool end_array() override {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // Directly inside an object that is an element of the top-level array.
    bool in_segment() const { return open_.size() == 2 && open_[1]; }
    // A value other than a string: if it belongs to "text", the segment has none (the last
    // "text" member counts, as when the array is parsed).
    bool scalar() {
        if (in_segment() && key_is_text_)
            segment_text_.reset();
        return true;
    }

    std::vector<bool> open_;  // one entry per open container: true for an object
    bool key_is_text_ = false;
    std::optional<std::string> segment_text_;
};

std::string stored_segments_text(const std::string& segments_json) {
    SegmentTextReader reader;
    if (!Json::sax_parse(segments_json, &reader))
        return {};
    return std::move(reader.text);
}

std::string seconds_text(std::chrono::steady_clock::time_point since) {
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", s);
    return buf;
}

bool is_query_space(char c) {
    // Control characters separate words too: they have no place in a search, and FTS5 reads its
    // query only up to a NUL.
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
}

constexpr const char* ROW_COLUMNS =
    "id, idem_key, entity_id, submitter_email, captured_start, captured_end, source_device, "
    "segments_json, status, attempts, last_error, submission_id, created_at, updated_at";

}  // namespace

std::string make_idem_key(const std::string& submitter_email, const std::string& entity_id,
                          const std::string& captured_start, const std::string& captured_end) {
    const std::string sep = "\x1f";
    const std::string joined =
        submitter_email + sep + entity_id + sep + captured_start + sep + captured_end;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    std::string hex;
    char byte_hex[3];
    for (unsigned int i = 0; i < 16; ++i) {
        std::snprintf(byte_hex, sizeof byte_hex, "%02x", digest[i]);
        hex += byte_hex;
    }
    return hex;
}

Json Submission::ingest_payload() const {
    Json payload = Json::object();
    payload["entity_id"] = entity_id;
    payload["captured_start"] = captured_start;
    payload["captured_end"] = captured_end;
    payload["source_device"] = source_device;
    payload["idem_key"] = idem_key;
    payload["segments"] = segments;
    return payload;
}

struct TranscriptBuffer::RawRow {
    Submission fields;
    std::string segments_json;
};

TranscriptBuffer::TranscriptBuffer(const std::filesystem::path& path) {
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot open transcript buffer " + path.string() + ": " + message);
    }
    try {
        // Another process (a second orchestrator, a sqlite3 shell) may hold the file briefly.
        sqlite3_busy_timeout(db_, 5000);
        exec(db_, "PRAGMA journal_mode=WAL;");
        std::lock_guard lock(mutex_);
        const bool table_existed = table_exists(db_, "submissions");
        exec(db_, SCHEMA);
        migrate(table_existed);
        exec(db_, SCHEMA_AFTER_MIGRATION);
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

TranscriptBuffer::~TranscriptBuffer() {
    close();
}

void TranscriptBuffer::close() {
    std::lock_guard lock(mutex_);
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void TranscriptBuffer::migrate(bool table_existed) {
    // Called with mutex_ held. Each step is one transaction: a step cut short by a crash leaves
    // nothing behind and runs again at the next open.
    if (!submissions_has_column(db_, "segment_count")) {
        const auto t0 = std::chrono::steady_clock::now();
        WriteTransaction tx(db_);
        exec(db_, "ALTER TABLE submissions ADD COLUMN segment_count INTEGER NOT NULL DEFAULT 0");
        exec(db_, "UPDATE submissions SET segment_count = " KOLMIR_SEGMENT_COUNT("segments_json"));
        const auto rows = sqlite3_changes64(db_);
        tx.commit();
        log_line("[buffer] segment counts stored for " + std::to_string(rows) + " transcripts in " +
                 seconds_text(t0));
    }
    if (!table_exists(db_, "transcript_search")) {
        const auto t0 = std::chrono::steady_clock::now();
        WriteTransaction tx(db_);
        exec(db_, CREATE_SEARCH_INDEX);
        std::int64_t rows = 0;
        if (table_existed) {
            // One row in memory at a time: the history can be far larger than the process.
            Statement read(db_, "SELECT id, segments_json FROM submissions ORDER BY id");
            while (read.step()) {
                index_text(db_, read.integer(0), stored_segments_text(read.text(1)));
                ++rows;
            }
        }
        tx.commit();
        if (table_existed) {
            log_line("[buffer] search index built over " + std::to_string(rows) +
                     " transcripts in " + seconds_text(t0));
        }
    }
}

sqlite3* TranscriptBuffer::connection_locked() {
    if (!db_)
        throw std::runtime_error("transcript buffer is closed");
    return db_;
}

std::vector<TranscriptBuffer::RawRow> TranscriptBuffer::query_rows(
    const char* where_and_order, std::optional<std::int64_t> id_param,
    const std::string* text_param) {
    // Called with mutex_ held.
    sqlite3* db = connection_locked();
    const std::string sql =
        std::string("SELECT ") + ROW_COLUMNS + " FROM submissions " + where_and_order;
    Statement stmt(db, sql.c_str());
    if (id_param)
        stmt.bind(1, *id_param);
    if (text_param)
        stmt.bind(1, *text_param);
    std::vector<RawRow> rows;
    while (stmt.step()) {
        RawRow row;
        auto& s = row.fields;
        s.id = stmt.integer(0);
        s.idem_key = stmt.text(1);
        s.entity_id = stmt.text(2);
        s.submitter_email = stmt.text(3);
        s.captured_start = stmt.text(4);
        s.captured_end = stmt.text(5);
        s.source_device = stmt.text(6);
        row.segments_json = stmt.text(7);
        s.status = stmt.text(8);
        s.attempts = stmt.integer(9);
        s.last_error = stmt.nullable_text(10);
        s.submission_id = stmt.nullable_text(11);
        s.created_at = stmt.real(12);
        s.updated_at = stmt.real(13);
        rows.push_back(std::move(row));
    }
    return rows;
}

Submission TranscriptBuffer::enqueue(const NewTranscript& t) {
    const std::string key =
        make_idem_key(t.submitter_email, t.entity_id, t.captured_start, t.captured_end);
    const double now = now_epoch();
    const std::string segments_json = ascii_json(t.segments);
    const auto segment_count =
        static_cast<std::int64_t>(t.segments.is_array() ? t.segments.size() : 0);
    const std::string text = transcript_text(t.segments);
    std::vector<RawRow> rows;
    {
        std::lock_guard lock(mutex_);
        sqlite3* db = connection_locked();
        WriteTransaction tx(db);
        Statement insert(db,
                         "INSERT OR IGNORE INTO submissions (idem_key, entity_id, "
                         "submitter_email, captured_start, captured_end, source_device, "
                         "segments_json, status, attempts, created_at, updated_at, "
                         "segment_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, ?9, ?10)");
        insert.bind(1, key)
            .bind(2, t.entity_id)
            .bind(3, t.submitter_email)
            .bind(4, t.captured_start)
            .bind(5, t.captured_end)
            .bind(6, t.source_device)
            .bind(7, segments_json)
            .bind(8, std::string(STATUS_QUEUED))
            .bind(9, now)
            .bind(10, segment_count);
        insert.run();
        // A duplicate inserts nothing: the row and its index entry stay as they were.
        if (sqlite3_changes(db) == 1)
            index_text(db, sqlite3_last_insert_rowid(db), text);
        if (t.journal_call_id) {
            Statement clear(db, "DELETE FROM call_journal WHERE call_id = ?1");
            clear.bind(1, *t.journal_call_id);
            clear.run();
        }
        tx.commit();
        rows = query_rows("WHERE idem_key = ?1", std::nullopt, &key);
    }
    auto parsed = parse_rows(std::move(rows));
    if (parsed.empty())
        throw std::runtime_error("transcript buffer: enqueued row not found");
    return std::move(parsed.front());
}

void TranscriptBuffer::mark_synced(std::int64_t id,
                                   const std::optional<std::string>& submission_id) {
    const double now = now_epoch();
    std::lock_guard lock(mutex_);
    sqlite3* db = connection_locked();
    WriteTransaction tx(db);
    Statement update(db,
                     "UPDATE submissions SET status = ?1, submission_id = ?2, last_error = NULL, "
                     "updated_at = ?3 WHERE id = ?4");
    update.bind(1, std::string(STATUS_SYNCED)).bind(2, submission_id).bind(3, now).bind(4, id);
    update.run();
    tx.commit();
}

std::string TranscriptBuffer::mark_attempt_failed(std::int64_t id, const std::string& error) {
    const double now = now_epoch();
    // The text often comes from a peer (a proxy's error page in Latin-1, say): stored as valid
    // UTF-8 so that every later read and answer can carry it.
    const std::string stored_error = utf8_prefix(to_valid_utf8(error), MAX_ERROR_CHARS);
    std::lock_guard lock(mutex_);
    sqlite3* db = connection_locked();
    WriteTransaction tx(db);
    std::int64_t attempts = 0;
    {
        Statement read(db, "SELECT attempts FROM submissions WHERE id = ?1");
        read.bind(1, id);
        if (read.step())
            attempts = read.integer(0);
    }
    attempts += 1;
    const std::string status = attempts >= MAX_ATTEMPTS ? STATUS_FAILED : STATUS_QUEUED;
    Statement update(db,
                     "UPDATE submissions SET attempts = ?1, status = ?2, last_error = ?3, "
                     "updated_at = ?4 WHERE id = ?5");
    update.bind(1, attempts).bind(2, status).bind(3, stored_error).bind(4, now).bind(5, id);
    update.run();
    tx.commit();
    return status;
}

int TranscriptBuffer::reset_failed_to_queued() {
    const double now = now_epoch();
    std::lock_guard lock(mutex_);
    sqlite3* db = connection_locked();
    WriteTransaction tx(db);
    Statement update(db, "UPDATE submissions SET status = ?1, updated_at = ?2 WHERE status = ?3");
    update.bind(1, std::string(STATUS_QUEUED)).bind(2, now).bind(3, std::string(STATUS_FAILED));
    update.run();
    const int changed = sqlite3_changes(db);
    tx.commit();
    return changed;
}

std::vector<Submission> TranscriptBuffer::pending() {
    std::vector<RawRow> rows;
    {
        std::lock_guard lock(mutex_);
        rows = query_rows("WHERE status IN ('queued', 'failed') ORDER BY created_at ASC, id ASC",
                          std::nullopt, nullptr);
    }
    return parse_rows(std::move(rows));
}

std::vector<Submission> TranscriptBuffer::all() {
    std::vector<RawRow> rows;
    {
        std::lock_guard lock(mutex_);
        rows = query_rows("ORDER BY created_at DESC, id DESC", std::nullopt, nullptr);
    }
    return parse_rows(std::move(rows));
}

std::optional<Submission> TranscriptBuffer::get(std::int64_t id) {
    std::vector<RawRow> rows;
    {
        std::lock_guard lock(mutex_);
        rows = query_rows("WHERE id = ?1", id, nullptr);
    }
    auto parsed = parse_rows(std::move(rows));
    if (parsed.empty())
        return std::nullopt;
    return std::move(parsed.front());
}

std::vector<SubmissionSummary> TranscriptBuffer::status_rows(std::size_t newest_synced) {
    std::vector<SubmissionSummary> rows;
    std::lock_guard lock(mutex_);
    // Both halves run on the status indexes; only the rows listed are read.
    Statement stmt(connection_locked(),
                   "SELECT id, entity_id, status, attempts, captured_start, captured_end, "
                   "segment_count, submission_id, last_error FROM submissions WHERE id IN ("
                   "SELECT id FROM submissions WHERE status <> ?1 UNION ALL "
                   "SELECT id FROM (SELECT id FROM submissions WHERE status = ?1 "
                   "ORDER BY created_at DESC, id DESC LIMIT ?2)) "
                   "ORDER BY created_at DESC, id DESC");
    stmt.bind(1, std::string(STATUS_SYNCED)).bind(2, static_cast<std::int64_t>(newest_synced));
    while (stmt.step()) {
        SubmissionSummary row;
        row.id = stmt.integer(0);
        row.entity_id = stmt.text(1);
        row.status = stmt.text(2);
        row.attempts = stmt.integer(3);
        row.captured_start = stmt.text(4);
        row.captured_end = stmt.text(5);
        row.segment_count = stmt.integer(6);
        row.submission_id = stmt.nullable_text(7);
        row.last_error = stmt.nullable_text(8);
        rows.push_back(std::move(row));
    }
    return rows;
}

HistoryPage TranscriptBuffer::history(std::string_view words, std::optional<std::int64_t> before,
                                      std::size_t limit) {
    const std::string expression = search_expression(words);
    const std::int64_t below = before.value_or(std::numeric_limits<std::int64_t>::max());
    // One row more than asked tells whether another page follows.
    const auto fetch = static_cast<std::int64_t>(limit) + 1;
    HistoryPage page;
    std::lock_guard lock(mutex_);
    sqlite3* db = connection_locked();
    // substr counts characters, so a preview never ends inside a UTF-8 sequence. With words,
    // the index drives the scan (CROSS JOIN keeps it outermost) in descending rowid order and
    // stops after `fetch` matches.
    const char* sql =
        expression.empty()
            ? "SELECT s.id, s.entity_id, s.captured_start, s.captured_end, s.status, "
              "s.segment_count, substr(f.body, 1, ?3) FROM submissions s "
              "LEFT JOIN transcript_search f ON f.rowid = s.id "
              "WHERE s.id < ?1 ORDER BY s.id DESC LIMIT ?2"
            : "SELECT s.id, s.entity_id, s.captured_start, s.captured_end, s.status, "
              "s.segment_count, substr(f.body, 1, ?3) FROM transcript_search f "
              "CROSS JOIN submissions s ON s.id = f.rowid "
              "WHERE f.transcript_search MATCH ?4 AND f.rowid < ?1 ORDER BY f.rowid DESC LIMIT ?2";
    Statement stmt(db, sql);
    stmt.bind(1, below).bind(2, fetch).bind(3, static_cast<std::int64_t>(HISTORY_PREVIEW_CHARS));
    if (!expression.empty())
        stmt.bind(4, expression);
    while (stmt.step()) {
        HistoryItem item;
        item.id = stmt.integer(0);
        item.entity_id = stmt.text(1);
        item.captured_start = stmt.text(2);
        item.captured_end = stmt.text(3);
        item.status = stmt.text(4);
        item.segment_count = stmt.integer(5);
        item.preview = stmt.text(6);
        page.items.push_back(std::move(item));
    }
    if (page.items.size() > limit) {
        page.items.resize(limit);
        page.next_before = page.items.back().id;
    }
    return page;
}

std::vector<std::pair<std::string, std::int64_t>> TranscriptBuffer::counts() {
    std::vector<std::pair<std::string, std::int64_t>> result = {
        {STATUS_QUEUED, 0}, {STATUS_SYNCED, 0}, {STATUS_FAILED, 0}};
    std::lock_guard lock(mutex_);
    Statement stmt(connection_locked(),
                   "SELECT status, COUNT(*) FROM submissions GROUP BY status ORDER BY status");
    while (stmt.step()) {
        const std::string status = stmt.text(0);
        const std::int64_t n = stmt.integer(1);
        bool known = false;
        for (auto& [name, count] : result) {
            if (name == status) {
                count = n;
                known = true;
            }
        }
        if (!known)
            result.emplace_back(status, n);
    }
    return result;
}

void TranscriptBuffer::journal_append(const std::vector<JournalEntry>& entries) {
    if (entries.empty())
        return;
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const auto& e : entries)
        texts.push_back(ascii_json(e.segment));
    std::lock_guard lock(mutex_);
    sqlite3* db = connection_locked();
    WriteTransaction tx(db);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // One statement per row: a Statement runs once (it has no reset).
        Statement insert(db,
                         "INSERT INTO call_journal (call_id, entity_id, submitter_email, "
                         "source_device, captured_start, received_at, segment_json) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        insert.bind(1, e.call_id)
            .bind(2, e.entity_id)
            .bind(3, e.submitter_email)
            .bind(4, e.source_device)
            .bind(5, e.captured_start)
            .bind(6, e.received_at)
            .bind(7, texts[i]);
        insert.run();
    }
    tx.commit();
}

std::vector<JournaledCall> TranscriptBuffer::journaled_calls() {
    struct Row {
        std::int64_t call_id;
        std::string entity_id, submitter_email, source_device, captured_start;
        double received_at;
        std::string segment_json;
    };
    std::vector<Row> rows;
    {
        std::lock_guard lock(mutex_);
        // Calls in the order they began to be journaled, each call's rows in arrival order.
        Statement stmt(connection_locked(),
                       "SELECT j.call_id, j.entity_id, j.submitter_email, j.source_device, "
                       "j.captured_start, j.received_at, j.segment_json FROM call_journal j "
                       "JOIN (SELECT call_id, MIN(id) AS first FROM call_journal GROUP BY "
                       "call_id) f ON f.call_id = j.call_id ORDER BY f.first, j.id");
        while (stmt.step()) {
            rows.push_back(Row{stmt.integer(0), stmt.text(1), stmt.text(2), stmt.text(3),
                               stmt.text(4), stmt.real(5), stmt.text(6)});
        }
    }
    std::vector<JournaledCall> calls;
    for (auto& row : rows) {
        if (calls.empty() || calls.back().call_id != row.call_id) {
            JournaledCall call;
            call.call_id = row.call_id;
            call.entity_id = std::move(row.entity_id);
            call.submitter_email = std::move(row.submitter_email);
            call.source_device = std::move(row.source_device);
            call.captured_start = std::move(row.captured_start);
            calls.push_back(std::move(call));
        }
        auto& call = calls.back();
        call.last_received_at = std::max(call.last_received_at, row.received_at);
        auto segment = parse_json(row.segment_json);
        if (segment && segment->is_object())
            call.segments.push_back(std::move(*segment));
        else
            ++call.unreadable;
    }
    return calls;
}

std::string transcript_text(const Json& segments) {
    std::string text;
    if (!segments.is_array())
        return text;
    for (const auto& segment : segments) {
        if (!segment.is_object())
            continue;
        const auto found = segment.find("text");
        if (found == segment.end() || !found->is_string())
            continue;
        const auto& piece = found->get_ref<const std::string&>();
        if (piece.empty())
            continue;
        if (!text.empty())
            text += ' ';
        text += piece;
    }
    return text;
}

std::string search_expression(std::string_view words) {
    std::vector<std::string_view> list;
    std::size_t i = 0;
    while (i < words.size()) {
        while (i < words.size() && is_query_space(words[i]))
            ++i;
        const std::size_t start = i;
        while (i < words.size() && !is_query_space(words[i]))
            ++i;
        if (i > start)
            list.push_back(words.substr(start, i - start));
    }
    std::string expression;
    for (std::size_t w = 0; w < list.size(); ++w) {
        if (w > 0)
            expression += ' ';  // FTS5's implicit AND
        expression += '"';
        for (char c : list[w]) {
            if (c == '"')
                expression += '"';
            expression += c;
        }
        expression += '"';
        if (w + 1 == list.size())
            expression += '*';
    }
    return expression;
}

Json counts_json(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
    Json out = Json::object();
    for (const auto& [status, n] : counts)
        out[status] = n;
    return out;
}

// Parsing happens outside the lock. A row whose segments cannot be read is still returned (with
// the problem named), so that one damaged row never hides or blocks the others.
std::vector<Submission> TranscriptBuffer::parse_rows(std::vector<RawRow>&& rows) {
    std::vector<Submission> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        auto segments = parse_json(row.segments_json);
        if (segments && segments->is_array()) {
            row.fields.segments = std::move(*segments);
        } else {
            row.fields.segments = Json::array();
            row.fields.segments_problem =
                segments ? "the stored segments are not a JSON array"
                         : "the stored segments are not readable JSON (damaged, or nested deeper "
                           "than " +
                               std::to_string(MAX_JSON_DEPTH) + " levels)";
        }
        out.push_back(std::move(row.fields));
    }
    return out;
}

}  // namespace kolmir
