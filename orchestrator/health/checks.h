#pragma once
// The health report: six checks that tell whether this Mac is ready to capture a call. It only
// diagnoses; the repairs are the fixes, the installer and the settings dialog.
//
// Threads: stateless; reports may run side by side on worker threads, each with its own
// system_profiler run and device list.

#include <vector>

#include "device_report.h"
#include "health_types.h"
#include "machine.h"

namespace kolmir {
class Settings;
}

namespace kolmir::health {

inline constexpr const char* BLACKHOLE_DEVICE_NAME = "BlackHole 2ch";
inline constexpr const char* MULTI_OUTPUT_NAME = "Call Output";

Check check_orchestrator();
Check check_api_keys(const Settings& settings);
// The key check for a key known to be set or not (read once per report).
Check key_check(bool key_set);
// A report of `checks`: overall the worst status, first_run while no key is set.
HealthReport assemble_report(std::vector<Check> checks, bool key_set);
Check check_macos_helpers(const Settings& settings);
Check check_blackhole(const std::vector<AudioDevice>& devices);
Check check_multi_output(const std::vector<AudioDevice>& devices);
Check check_system_output(const std::vector<AudioDevice>& devices);

// The six checks over one device list (for tests and for full_check).
HealthReport build_report(const Settings& settings, const std::vector<AudioDevice>& devices);

// Lists the devices once and builds the report. Never fails.
HealthReport full_check(const Settings& settings, const TimeLimits& limits);

}  // namespace kolmir::health
