#pragma once
// The transcript queue as the interface sees it: status, retry, and a synthetic transcript for
// testing the road from queue to backend without audio.

#include "local_api.h"

namespace kolmir::sync_routes {

http::Response status(LocalApiService& api, const http::Request& request);
http::Response retry(LocalApiService& api, const http::Request& request);
http::Response ingest_synthetic(LocalApiService& api, const http::Request& request);

// The launch-time pass: runs once before the first request when a user is signed in.
void startup_sync(LocalApiService& api);

}  // namespace kolmir::sync_routes
