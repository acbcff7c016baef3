#pragma once
// What Setup & Health reads of the machine besides the settings: the time limits of the
// external commands and the system's temporary directory.

#include <chrono>
#include <filesystem>

namespace kolmir {
class Settings;
}

namespace kolmir::health {

struct TimeLimits {
    std::chrono::milliseconds system_profiler{5000};
    std::chrono::milliseconds open{5000};
    std::chrono::milliseconds xcrun{8000};
    std::chrono::milliseconds pkgutil{30000};            // the package signature check
    std::chrono::milliseconds advisor{30000};            // the whole Messages API request
    std::chrono::milliseconds script{20000};             // multi-output device, system output
    std::chrono::milliseconds call_input_script{25000};  // the call-input aggregate
};

// The standard limits. For tests only, KOLMIR_HEALTH_TIME_SCALE (a factor from 0.001 up to 1)
// shortens all of them, so a command or a peer that hangs costs a test a fraction of a second.
TimeLimits time_limits(const Settings& settings);

// TMPDIR when set to an absolute path, otherwise /tmp.
std::filesystem::path temp_dir(const Settings& settings);

}  // namespace kolmir::health
