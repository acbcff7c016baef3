// The route table of the local API. A new route is one line here plus its handler.
#include "account_routes.h"
#include "audio/audio_routes.h"
#include "core_routes.h"
#include "health/health_routes.h"
#include "local_api.h"
#include "sync_routes.h"

namespace kolmir {

void register_routes(LocalApiService& api) {
    using boost::beast::http::verb;
    auto worker = [&api](verb method, const char* path, auto handler) {
        api.on_worker(method, path, [&api, handler](const http::Request& request) {
            return handler(api, request);
        });
    };

    worker(verb::get, "/health", core_routes::health);
    worker(verb::get, "/config", core_routes::get_config);
    worker(verb::post, "/config", core_routes::post_config);
    worker(verb::get, "/auth/state", core_routes::auth_state);
    worker(verb::post, "/auth/logout", core_routes::auth_logout);
    worker(verb::post, "/auth/login", account_routes::login);
    worker(verb::get, "/entities", account_routes::list_entities);
    worker(verb::post, "/entities", account_routes::create_entity);
    worker(verb::get, "/sync/status", sync_routes::status);
    worker(verb::post, "/sync/retry", sync_routes::retry);
    worker(verb::post, "/dev/ingest-synthetic", sync_routes::ingest_synthetic);
    worker(verb::get, "/audio/devices", audio_routes::list_devices);
    worker(verb::post, "/audio/device", audio_routes::choose_device);
    worker(verb::get, "/health/full", health_routes::full);
    worker(verb::post, "/health/fix", health_routes::fix);
    worker(verb::post, "/health/install-blackhole", health_routes::install_blackhole);
    worker(verb::post, "/health/advise", health_routes::advise);

    api.add_startup_hook([&api] { sync_routes::startup_sync(api); });
}

}  // namespace kolmir
