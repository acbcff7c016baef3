/*
 * Answers health, configuration and sign-in requests from the service's stores, settings and
 * buffer counts. Each handler builds a JSON body and returns it with status 200, while post_config
 * refuses a request without a usable key by throwing HttpError. A key posted there goes into both
 * the running settings and the stored config, and get_config judges needs_setup from the running
 * settings.
 */
#include "core_routes.h"

#include "api_errors.h"
#include "kolmir/settings.h"
#include "kolmir/text.h"

namespace kolmir::core_routes {

using http::Request;
using http::Response;

Response health(LocalApiService& api, const Request&) {
    Json body = Json::object();
    body["ok"] = true;
    body["server_url"] = api.server_url();
    body["sync"] = counts_json(api.buffer().counts());
    return Response::json(200, body);
}

Response get_config(LocalApiService& api, const Request&) {
    const bool deepgram_set = api.settings().has_nonempty("DEEPGRAM_API_KEY");
    Json body = Json::object();
    body["deepgram_set"] = deepgram_set;
    body["config_path"] = std::filesystem::absolute(api.stores().config_path()).string();
    body["needs_setup"] = !deepgram_set;
    return Response::json(200, body);
}

Response post_config(LocalApiService& api, const Request& request) {
    RequestBody body(request);
    const auto key = body.optional_string("deepgram_api_key");
    body.check();

    // The key is added to the loaded config, not to a fresh object, so the other loaded entries
    // are saved back with it.
    Json cfg = api.stores().load_user_config();
    Json updated = Json::array();
    if (key) {
        // A key of blanks trims to nothing and counts as not given: the request ends in the 400
        // below and the stored key stays.
        const std::string value = trim(*key);
        if (!value.empty()) {
            cfg["DEEPGRAM_API_KEY"] = value;
            // Applied at once, so the next stream and the next health report use it.
            api.settings().set("DEEPGRAM_API_KEY", value);
            updated.push_back("DEEPGRAM_API_KEY");
        }
    }
    if (updated.empty()) throw HttpError(400, "no keys provided");
    api.stores().save_user_config(cfg);
    Json answer = Json::object();
    answer["ok"] = true;
    answer["updated"] = updated;
    return Response::json(200, answer);
}

Response auth_state(LocalApiService& api, const Request&) {
    const Json session = api.stores().load_session();
    // A missing member becomes null, so "user" and "email" are present in the answer even when
    // signed out.
    const auto member = [&session](const char* name) {
        const auto it = session.find(name);
        return it == session.end() ? Json(nullptr) : *it;
    };
    Json body = Json::object();
    body["logged_in"] = !stored_token(session).empty();
    body["user"] = member("user");
    body["email"] = member("email");
    return Response::json(200, body);
}

Response auth_logout(LocalApiService& api, const Request&) {
    api.stores().clear_session();
    return Response::json(200, Json{{"ok", true}});
}

}  // namespace kolmir::core_routes
