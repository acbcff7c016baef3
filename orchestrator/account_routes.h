#pragma once
// Sign-in and entities: relayed to the backend.

#include "local_api.h"

namespace kolmir::account_routes {

http::Response login(LocalApiService& api, const http::Request& request);
http::Response list_entities(LocalApiService& api, const http::Request& request);
http::Response create_entity(LocalApiService& api, const http::Request& request);

}  // namespace kolmir::account_routes
