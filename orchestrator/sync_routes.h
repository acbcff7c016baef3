#pragma once
// The transcript queue as the interface sees it: status, retry, and a synthetic transcript for
// testing the road from queue to backend without audio.

#include "local_api.h"

namespace kolmir::sync_routes {

// How many synced rows GET /sync/status lists besides every queued and failed one; the whole
// history is under GET /transcripts.
inline constexpr std::size_t STATUS_SYNCED_SHOWN = 20;

http::Response status(LocalApiService& api, const http::Request& request);
http::Response retry(LocalApiService& api, const http::Request& request);
http::Response ingest_synthetic(LocalApiService& api, const http::Request& request);

// The launch-time pass: runs once when a user is signed in, on the remote pool as soon as the
// service serves, so a backend out of reach never holds up the start.
void startup_sync(LocalApiService& api);

}  // namespace kolmir::sync_routes
