/*
 * Keeps sign-in tokens, entities and submissions in one SQLite file over a single connection.
 * After construction each method takes the mutex, so calls from several workers run one after
 * another. Changes that first read and then write are wrapped in a transaction that ends with
 * commit(). Results are copied into JSON or plain values before the lock is released. ingest()
 * holds the main rule: an idem_key names one submission, and later uses of the key are either
 * repeats or conflicts.
 */
#include "store.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "crypto.h"
#include "kolmir/sqlite.h"

namespace kolmir::backend_dev {
namespace fs = std::filesystem;

namespace {

using sqlite::exec;
using sqlite::Statement;
using sqlite::WriteTransaction;

// Run at every open. IF NOT EXISTS leaves existing tables as they are, so a column changed here
// does not reach files already created. `seq` gives the listing order, and UNIQUE on idem_key
// makes a key unique across all accounts.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS tokens (
    token_sha256 TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    issued_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS entities (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    description TEXT NOT NULL,
    created_by TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS submissions (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    idem_key TEXT NOT NULL UNIQUE,
    fingerprint TEXT NOT NULL,
    submitter TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    captured_start TEXT NOT NULL,
    captured_end TEXT NOT NULL,
    source_device TEXT NOT NULL,
    segments_json TEXT NOT NULL,
    segment_count INTEGER NOT NULL,
    times_seen INTEGER NOT NULL,
    conflicts INTEGER NOT NULL,
    received_at TEXT NOT NULL
);
)sql";

}  // namespace

// Gives fixed-width text, so sorting it as text sorts by time. It is called from the loop and from
// the workers, hence gmtime_r(), which fills the caller's struct rather than a shared one.
std::string utc_now_text() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // The result takes 24 characters: 19 from strftime(), then ".", three digits and "Z". 7 ms is
    // written as ".007Z".
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
    return text;
}

BackendStore::BackendStore(const fs::path& path) {
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. The message must be copied
        // before the close, and the handle still has to be closed.
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("backend store: cannot open " + path.string() + ": " + message);
    }
    // The destructor does not run when a constructor throws, so the handler below closes the
    // connection itself. The busy timeout comes first so that it already covers the journal switch
    // and the schema.
    try {
        // Another process (a second server on the same directory, or sqlite3 in a terminal) may
        // hold the file for a moment.
        sqlite3_busy_timeout(db_, 5000);
        exec(db_, "PRAGMA journal_mode=WAL;");
        // Commits survive the process being killed; only a crash of the machine could lose the
        // latest ones, which is fine for a stand-in and keeps a 1,000-upload pass fast.
        exec(db_, "PRAGMA synchronous=NORMAL;");
        exec(db_, SCHEMA);
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

// Each Statement is a local of a method that holds the lock, so none is left open when the
// connection is closed.
BackendStore::~BackendStore() {
    std::lock_guard lock(mutex_);
    sqlite3_close(db_);
}

// The caller gets the only plain copy: the table keeps the SHA-256, from which the token cannot be
// read back.
std::string BackendStore::issue_token(const std::string& email) {
    const std::string token = random_hex(32);
    std::lock_guard lock(mutex_);
    Statement insert(db_, "INSERT INTO tokens (token_sha256, email, issued_at) VALUES (?, ?, ?)");
    insert.bind(1, sha256_hex(token)).bind(2, email).bind(3, utc_now_text()).run();
    return token;
}

// Hashes the given token and looks the digest up by primary key. nullopt means unknown or wiped;
// issued_at is not consulted, so age plays no part.
std::optional<std::string> BackendStore::token_owner(const std::string& token) {
    const std::string digest = sha256_hex(token);
    std::lock_guard lock(mutex_);
    Statement query(db_, "SELECT email FROM tokens WHERE token_sha256 = ?");
    query.bind(1, digest);
    if (!query.step())
        return std::nullopt;
    return query.text(0);
}

// Lists in order of creation and leaves out created_by; an empty table gives [].
Json BackendStore::list_entities() {
    Json list = Json::array();
    std::lock_guard lock(mutex_);
    Statement query(db_,
                    "SELECT id, name, type, description, created_at FROM entities ORDER BY seq");
    while (query.step()) {
        list.push_back(Json{{"id", query.text(0)},
                            {"name", query.text(1)},
                            {"type", query.text(2)},
                            {"description", query.text(3)},
                            {"created_at", query.text(4)}});
    }
    return list;
}

namespace {

// Takes no lock itself: both callers already hold mutex_. The row is filled from the same id and
// time that are returned, so the answer matches what list_entities() shows later.
Json insert_entity(sqlite3* db, const NewEntity& fields, const std::string& created_by) {
    Json entity{{"id", "ent_" + random_hex(6)},
                {"name", fields.name},
                {"type", fields.type},
                {"description", fields.description},
                {"created_at", utc_now_text()}};
    Statement insert(db,
                     "INSERT INTO entities (id, name, type, description, created_by, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, entity["id"].get<std::string>())
        .bind(2, fields.name)
        .bind(3, fields.type)
        .bind(4, fields.description)
        .bind(5, created_by)
        .bind(6, entity["created_at"].get<std::string>())
        .run();
    return entity;
}

}  // namespace

Json BackendStore::create_entity(const std::string& name, const std::string& type,
                                 const std::string& description, const std::string& created_by) {
    // A single INSERT is its own transaction in SQLite, so none is opened here.
    std::lock_guard lock(mutex_);
    return insert_entity(db_, NewEntity{name, type, description}, created_by);
}

// Seeds only an empty table: one entity of any origin is enough to return 0. Count and inserts
// share a transaction, so a failure midway commits none of them.
std::size_t BackendStore::seed_entities(const std::vector<NewEntity>& entities,
                                        const std::string& created_by) {
    std::lock_guard lock(mutex_);
    WriteTransaction transaction(db_);
    {
        // The inner scope finishes this statement before the inserts and the commit.
        Statement count(db_, "SELECT COUNT(*) FROM entities");
        if (!count.step() || count.integer(0) > 0)
            return 0;
    }
    for (const auto& entity : entities)
        insert_entity(db_, entity, created_by);
    transaction.commit();
    return entities.size();
}

IngestOutcome BackendStore::ingest(const IngestRequest& request) {
    // Made before the lock is taken, so that serialising a large upload does not hold up other
    // workers. The id goes unused when the key is already known.
    const std::string new_id = "sub_" + random_hex(12);
    const std::string segments_text = json_text(request.segments);
    const std::string now = utc_now_text();

    std::lock_guard lock(mutex_);
    // Lookup and write belong together: without the lock and the transaction, two uploads with one
    // new key could both miss it, and the second would fail on the UNIQUE column.
    WriteTransaction transaction(db_);
    Statement find(db_, "SELECT id, fingerprint, submitter FROM submissions WHERE idem_key = ?");
    find.bind(1, request.idem_key);
    IngestOutcome outcome;
    if (find.step()) {
        outcome.submission_id = find.text(0);
        // The fingerprint covers only the body, which does not name the account, so the submitter
        // is compared separately. When both differ, the message is the one about another account.
        const bool same_payload = find.text(1) == request.fingerprint;
        const bool same_submitter = find.text(2) == request.submitter;
        if (same_payload && same_submitter) {
            outcome.kind = IngestOutcome::Kind::repeated;
        } else {
            outcome.kind = IngestOutcome::Kind::conflict;
            outcome.problem = same_submitter
                                  ? "this idem_key was already used with a different payload"
                                  : "this idem_key was already used by another account";
        }
        // Counts each use of the key. A first upload stores 1 and 0; an equal retry makes that 2
        // and 0, and a conflicting one then 3 and 1. The stored payload is left untouched.
        Statement count(db_,
                        "UPDATE submissions SET times_seen = times_seen + 1, "
                        "conflicts = conflicts + ? WHERE idem_key = ?");
        count.bind(1, std::int64_t{outcome.kind == IngestOutcome::Kind::conflict ? 1 : 0})
            .bind(2, request.idem_key)
            .run();
        // A refused caller is not given the id of the submission that holds the key.
        if (outcome.kind == IngestOutcome::Kind::conflict)
            outcome.submission_id.clear();
    } else {
        // The count is stored beside the JSON so that a listing can show it without parsing the
        // segments.
        Statement insert(db_,
                         "INSERT INTO submissions (id, idem_key, fingerprint, submitter, "
                         "entity_id, captured_start, captured_end, source_device, segments_json, "
                         "segment_count, times_seen, conflicts, received_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0, ?)");
        insert.bind(1, new_id)
            .bind(2, request.idem_key)
            .bind(3, request.fingerprint)
            .bind(4, request.submitter)
            .bind(5, request.entity_id)
            .bind(6, request.captured_start)
            .bind(7, request.captured_end)
            .bind(8, request.source_device)
            .bind(9, segments_text)
            .bind(10, static_cast<std::int64_t>(request.segments.size()))
            .bind(11, now)
            .run();
        outcome.kind = IngestOutcome::Kind::stored;
        outcome.submission_id = new_id;
    }
    // Needed for repeats and conflicts too, since they changed the counters. The outcome is
    // returned only after the commit, so an id the client has seen is in the file.
    transaction.commit();
    return outcome;
}

// "segments" holds the array when asked for and otherwise just the number of segments, so its type
// depends on the flag. Result columns count from 0, unlike bind(), and must follow the SELECT
// order.
Json BackendStore::submissions(bool with_segments) {
    Json list = Json::array();
    std::lock_guard lock(mutex_);
    Statement query(db_,
                    "SELECT id, idem_key, submitter, entity_id, captured_start, captured_end, "
                    "source_device, segment_count, segments_json, times_seen, conflicts, "
                    "received_at FROM submissions ORDER BY seq");
    while (query.step()) {
        Json row = Json::object();
        row["submission_id"] = query.text(0);
        row["idem_key"] = query.text(1);
        row["submitter"] = query.text(2);
        row["entity_id"] = query.text(3);
        row["captured_start"] = query.text(4);
        row["captured_end"] = query.text(5);
        row["source_device"] = query.text(6);
        if (with_segments) {
            // Stored by this server from a parsed body; a damaged file reads as null rather than
            // failing the whole list.
            row["segments"] = parse_json(query.text(8)).value_or(Json(nullptr));
        } else {
            row["segments"] = query.integer(7);
        }
        row["times_seen"] = query.integer(9);
        row["conflicts"] = query.integer(10);
        row["received_at"] = query.text(11);
        list.push_back(std::move(row));
    }
    return list;
}

// Both parts are committed together. Once submissions are gone, an old idem_key is accepted as
// new; once tokens are gone, clients must sign in again. AUTOINCREMENT numbering continues after
// the deletes.
void BackendStore::wipe(bool data, bool sessions) {
    std::lock_guard lock(mutex_);
    WriteTransaction transaction(db_);
    if (data) {
        exec(db_, "DELETE FROM entities; DELETE FROM submissions;");
    }
    if (sessions)
        exec(db_, "DELETE FROM tokens;");
    transaction.commit();
}

}  // namespace kolmir::backend_dev
