#pragma once
// Liveness, settings, sign-in state and sign-out: the routes that only touch the local stores.

#include "local_api.h"

namespace kolmir::core_routes {

http::Response health(LocalApiService& api, const http::Request& request);
http::Response get_config(LocalApiService& api, const http::Request& request);
http::Response post_config(LocalApiService& api, const http::Request& request);
http::Response auth_state(LocalApiService& api, const http::Request& request);
http::Response auth_logout(LocalApiService& api, const http::Request& request);

}  // namespace kolmir::core_routes
