#include "health_routes.h"

#include "advisor.h"
#include "api_errors.h"
#include "checks.h"
#include "fixes.h"
#include "installer.h"
#include "linux_checks.h"
#include "kolmir/settings.h"

namespace kolmir::health_routes {

using http::Request;
using http::Response;

Response full(LocalApiService& api, const Request&) {
    const Settings& settings = api.settings();
    if (api.platform() == TargetPlatform::linux_desktop) {
        return Response::json(200, health::to_json(health::linux_full_check(
                                       settings, audio::SOUND_SERVER_LIMIT)));
    }
    return Response::json(
        200, health::to_json(health::full_check(settings, health::time_limits(settings))));
}

Response fix(LocalApiService& api, const Request& request) {
    RequestBody body(request);
    const std::string action = body.required_string("action");
    body.check();
    const auto context = health::process_fix_context(api.settings());
    const auto result = health::run_fix_action(action, context);
    if (!result)
        throw HttpError(400, "unknown action: " + action);
    return Response::json(200, health::to_json(*result));
}

Response install_blackhole(LocalApiService& api, const Request&) {
    const Settings& settings = api.settings();
    return Response::json(
        200, health::to_json(health::start_install(settings, health::time_limits(settings))));
}

Response advise(LocalApiService& api, const Request& request) {
    RequestBody body(request);
    const std::string issue_name = body.required_string("issue_name");
    const std::string detail = body.required_string("detail");
    body.check();
    Json answer = Json::object();
    const Settings& settings = api.settings();
    answer["advice"] =
        health::advise(settings, issue_name, detail, health::time_limits(settings).advisor)
            .value_or("");
    return Response::json(200, answer);
}

}  // namespace kolmir::health_routes
