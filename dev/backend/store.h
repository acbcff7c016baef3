#pragma once
// What the stand-in backend keeps on disk, in one SQLite file: sign-in tokens, entities and
// received transcripts. Everything survives restarts, so a demo can be stopped and resumed.
//
// Threads: called from the server's worker pool, several threads at once. One mutex guards the
// one connection; every operation runs inside a single hold of it and commits before releasing,
// so each operation (the idempotency check-and-store of ingest() in particular) is atomic.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kolmir/json.h"

namespace kolmir::backend_dev {

struct NewEntity {
    std::string name;
    std::string type;
    std::string description;
};

struct IngestRequest {
    std::string submitter;  // account e-mail of the bearer token
    std::string idem_key;
    std::string entity_id;
    std::string captured_start;
    std::string captured_end;
    std::string source_device;
    Json segments = Json::array();
    // Identifies the payload: equal for bodies that are the same JSON value whatever the member
    // order or spacing, different otherwise.
    std::string fingerprint;
};

struct IngestOutcome {
    enum class Kind { stored, repeated, conflict };
    Kind kind = Kind::stored;
    std::string submission_id;  // stored, repeated
    std::string problem;        // conflict: why the key cannot be reused
};

class BackendStore {
public:
    // Creates the file (and its directory) when missing.
    explicit BackendStore(const std::filesystem::path& path);
    ~BackendStore();
    BackendStore(const BackendStore&) = delete;
    BackendStore& operator=(const BackendStore&) = delete;

    // A new random token for the account; only its digest is written to disk.
    std::string issue_token(const std::string& email);
    // The e-mail the token was issued to, if any.
    std::optional<std::string> token_owner(const std::string& token);

    // Entity objects {"id", "name", "type", "description", "created_at"}, oldest first.
    Json list_entities();
    Json create_entity(const std::string& name, const std::string& type,
                       const std::string& description, const std::string& created_by);

    // Creates the entities, in order, when the store holds none yet (a fresh data directory);
    // otherwise changes nothing. Check and inserts are one transaction. Returns how many it
    // created.
    std::size_t seed_entities(const std::vector<NewEntity>& entities,
                              const std::string& created_by);

    // Stores the transcript unless its key was seen before; a repeat with the same payload and
    // submitter gets the first submission's id, anything else under that key is a conflict.
    // Every call with a known key counts as one more sighting of it.
    IngestOutcome ingest(const IngestRequest& request);

    // Every stored submission, oldest first: submission_id, idem_key, submitter, entity_id,
    // captured_start, captured_end, source_device, segments (a count, or the array itself with
    // `with_segments`), times_seen, conflicts, received_at.
    Json submissions(bool with_segments);

    // Deletes entities and submissions (`data`) and issued tokens (`sessions`).
    void wipe(bool data, bool sessions);

private:
    sqlite3* db_ = nullptr;  // guarded by mutex_
    std::mutex mutex_;
};

// Current UTC time as ISO-8601 text with milliseconds and a trailing "Z".
std::string utc_now_text();

}  // namespace kolmir::backend_dev
