#pragma once
// The transcript queue as the interface sees it: status, retry, and a synthetic transcript for
// testing the road from queue to backend without audio.

#include <optional>
#include <string>

#include "kolmir/json.h"
#include "local_api.h"

namespace kolmir::sync_routes {

// How many synced rows GET /sync/status lists besides every queued and failed one; the whole
// history is under GET /transcripts.
inline constexpr std::size_t STATUS_SYNCED_SHOWN = 20;

// One stored transcript as GET /sync/status lists it and GET /transcripts/<id> begins it: id,
// entity_id, status, attempts, captured_start, captured_end, segments, submission_id,
// last_error. `Row` is any of the buffer's row records (they share these members).
template <class Row>
Json submission_row_json(const Row& row, Json segments) {
    auto nullable = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json item = Json::object();
    item["id"] = row.id;
    item["entity_id"] = row.entity_id;
    item["status"] = row.status;
    item["attempts"] = row.attempts;
    item["captured_start"] = row.captured_start;
    item["captured_end"] = row.captured_end;
    item["segments"] = std::move(segments);
    item["submission_id"] = nullable(row.submission_id);
    item["last_error"] = nullable(row.last_error);
    return item;
}

http::Response status(LocalApiService& api, const http::Request& request);
http::Response retry(LocalApiService& api, const http::Request& request);
http::Response ingest_synthetic(LocalApiService& api, const http::Request& request);

// The launch-time pass: runs once when a user is signed in, on the remote pool as soon as the
// service serves, so a backend out of reach never holds up the start.
void startup_sync(LocalApiService& api);

}  // namespace kolmir::sync_routes
