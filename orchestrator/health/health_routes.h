#pragma once
// The Setup & Health routes of the local API. All four are blocking handlers on worker threads:
// they wait for system_profiler, the helper scripts, the download or the model.

#include "local_api.h"

namespace kolmir::health_routes {

// GET /health/full: the health report, always 200.
http::Response full(LocalApiService& api, const http::Request& request);
// POST /health/fix {"action"}: the FixResult; 400 "unknown action: <action>"; a script that
// runs past its limit ends in the frame's 500.
http::Response fix(LocalApiService& api, const http::Request& request);
// POST /health/install-blackhole: the InstallResult, always 200.
http::Response install_blackhole(LocalApiService& api, const http::Request& request);
// POST /health/advise {"issue_name", "detail"}: {"advice": text or ""}.
http::Response advise(LocalApiService& api, const http::Request& request);

}  // namespace kolmir::health_routes
