#include "audio/audio_routes.h"

#include "api_errors.h"
#include "audio/audio_layer.h"
#include "audio/device_choice.h"
#include "kolmir/settings.h"

namespace kolmir::audio_routes {

using http::Request;
using http::Response;

Response list_devices(LocalApiService& api, const Request&) {
    Json body = Json::object();
    try {
        Json devices = api.audio().list_input_devices();
        body["devices"] = std::move(devices);
        body["selected"] = api.audio().configured_device_name();
    } catch (const audio::AudioError& e) {
        // The layer could not be brought up; the next request tries again.
        body = Json::object();
        body["devices"] = Json::array();
        body["selected"] = nullptr;
        body["error"] = e.what();
    }
    return Response::json(200, body);
}

Response choose_device(LocalApiService& api, const Request& request) {
    RequestBody body(request);
    const std::string raw = body.required_string("device_name");
    body.check();

    const std::string name = audio::trim_unicode(raw);
    if (name.empty())
        throw HttpError(400, "device_name is empty");
    try {
        api.audio().find_input_device(name);  // the current snapshot: no refresh
    } catch (const std::exception& e) {
        throw HttpError(400, std::string("device not found: ") + e.what());
    }
    Json cfg = api.stores().load_user_config();
    cfg["KOLMIR_AUDIO_DEVICE"] = name;
    // Applied at once: the next capture start uses it.
    api.settings().set("KOLMIR_AUDIO_DEVICE", name);
    api.stores().save_user_config(cfg);
    Json answer = Json::object();
    answer["ok"] = true;
    answer["device_name"] = name;
    return Response::json(200, answer);
}

}  // namespace kolmir::audio_routes
