#pragma once
// The plain records of Setup & Health and their JSON forms (members in declared order; an absent
// optional value is null, never a missing key).

#include <optional>
#include <string>
#include <vector>

#include "kolmir/json.h"

namespace kolmir::health {

inline constexpr const char* STATUS_OK = "ok";
inline constexpr const char* STATUS_WARN = "warn";
inline constexpr const char* STATUS_ERROR = "error";

// One diagnosed item of the health report.
struct Check {
    std::string name;
    std::string label;
    std::string status;
    std::string detail;
    bool auto_fixable = false;
    std::optional<std::string> remedy;
};

struct HealthReport {
    std::string overall;
    bool first_run = false;
    std::vector<Check> checks;
};

// The outcome of one audio-routing action.
struct FixResult {
    bool ok = false;
    std::string message;
    bool requires_recheck = true;
    std::optional<std::vector<std::string>> manual_steps;
};

// The outcome of one BlackHole installation attempt.
struct InstallResult {
    bool ok = false;
    std::string message;
    std::optional<std::string> pkg_path;
    std::optional<std::vector<std::string>> walkthrough;
};

Json to_json(const Check& check);
Json to_json(const HealthReport& report);
Json to_json(const FixResult& result);
Json to_json(const InstallResult& result);

}  // namespace kolmir::health
