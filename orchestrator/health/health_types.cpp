#include "health_types.h"

#include "kolmir/text.h"

namespace kolmir::health {
namespace {

// Texts carry device names and command output from the machine: made valid UTF-8 here.
Json text(const std::string& value) {
    return to_valid_utf8(value);
}

Json optional_text(const std::optional<std::string>& value) {
    return value ? text(*value) : Json(nullptr);
}

Json optional_list(const std::optional<std::vector<std::string>>& values) {
    if (!values)
        return nullptr;
    Json list = Json::array();
    for (const auto& v : *values)
        list.push_back(text(v));
    return list;
}

}  // namespace

Json to_json(const Check& check) {
    Json j = Json::object();
    j["name"] = check.name;
    j["label"] = check.label;
    j["status"] = check.status;
    j["detail"] = text(check.detail);
    j["auto_fixable"] = check.auto_fixable;
    j["remedy"] = optional_text(check.remedy);
    return j;
}

Json to_json(const HealthReport& report) {
    Json j = Json::object();
    j["overall"] = report.overall;
    j["first_run"] = report.first_run;
    Json checks = Json::array();
    for (const auto& c : report.checks)
        checks.push_back(to_json(c));
    j["checks"] = std::move(checks);
    return j;
}

Json to_json(const FixResult& result) {
    Json j = Json::object();
    j["ok"] = result.ok;
    j["message"] = text(result.message);
    j["requires_recheck"] = result.requires_recheck;
    j["manual_steps"] = optional_list(result.manual_steps);
    return j;
}

Json to_json(const InstallResult& result) {
    Json j = Json::object();
    j["ok"] = result.ok;
    j["message"] = text(result.message);
    j["pkg_path"] = optional_text(result.pkg_path);
    j["walkthrough"] = optional_list(result.walkthrough);
    return j;
}

}  // namespace kolmir::health
