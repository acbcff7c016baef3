// The route table of the local API. A new route is one line here plus its handler.
#include "account_routes.h"
#include "audio/audio_routes.h"
#include "call/call_service.h"
#include "core_routes.h"
#include "health/health_routes.h"
#include "history_routes.h"
#include "local_api.h"
#include "sync_routes.h"

namespace kolmir {

void register_routes(LocalApiService& api) {
    using boost::beast::http::verb;
    // Quick local routes.
    auto worker = [&api](verb method, const char* path, auto handler) {
        api.on_worker(method, path, [&api, handler](const http::Request& request) {
            return handler(api, request);
        });
    };
    // Routes that wait on a remote peer (the backend) or an external program: their own pool,
    // so that a slow or dead peer never holds up the local routes above.
    auto remote = [&api](verb method, const char* path, auto handler) {
        api.on_remote(method, path, [&api, handler](const http::Request& request) {
            return handler(api, request);
        });
    };

    worker(verb::get, "/health", core_routes::health);
    worker(verb::get, "/config", core_routes::get_config);
    worker(verb::post, "/config", core_routes::post_config);
    worker(verb::get, "/auth/state", core_routes::auth_state);
    worker(verb::post, "/auth/logout", core_routes::auth_logout);
    worker(verb::get, "/sync/status", sync_routes::status);
    worker(verb::get, "/transcripts", history_routes::list);
    worker(verb::get, "/transcripts/*", history_routes::one);
    remote(verb::post, "/auth/login", account_routes::login);
    remote(verb::get, "/entities", account_routes::list_entities);
    remote(verb::post, "/entities", account_routes::create_entity);
    remote(verb::post, "/sync/retry", sync_routes::retry);
    remote(verb::post, "/dev/ingest-synthetic", sync_routes::ingest_synthetic);
    worker(verb::get, "/audio/devices", audio_routes::list_devices);
    worker(verb::post, "/audio/device", audio_routes::choose_device);
    // Setup & Health waits on system tools, downloads and a hosted API.
    remote(verb::get, "/health/full", health_routes::full);
    remote(verb::post, "/health/fix", health_routes::fix);
    remote(verb::post, "/health/install-blackhole", health_routes::install_blackhole);
    remote(verb::post, "/health/advise", health_routes::advise);

    // The call: its routes run on the event loop. Calls left in the journal by a crash are stored
    // before the start-up sync pass (which uploads them); a running call is stored at shutdown.
    auto call = std::make_shared<call::CallService>(api);
    api.on_loop(verb::post, "/call/start",
                [call](const http::Request& r) { return call->start(r); });
    api.on_loop(verb::post, "/call/stop", [call](const http::Request& r) { return call->stop(r); });
    api.on_loop(verb::get, "/call/stream",
                [call](const http::Request& r) { return call->stream(r); });
    api.on_loop(verb::get, "/call/status",
                [call](const http::Request& r) { return call->status(r); });
    api.add_startup_hook([call] { call->recover_journal(); });
    api.add_shutdown_hook([call] { return call->shutdown(); });

    // Once serving, on the remote pool: a backend that does not answer never holds up the start.
    api.add_serving_task([&api] { sync_routes::startup_sync(api); });
}

}  // namespace kolmir
