#include "checks.h"

#include "kolmir/process.h"
#include "kolmir/settings.h"

namespace kolmir::health {
namespace {

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

int severity(const std::string& status) {
    if (status == STATUS_ERROR)
        return 2;
    if (status == STATUS_WARN)
        return 1;
    return 0;
}

}  // namespace

// Only presence counts, never validity.
Check key_check(bool key_set) {
    if (key_set) {
        return {"key_deepgram_api_key", "Deepgram API key", STATUS_OK, "Set.", false, std::nullopt};
    }
    return {"key_deepgram_api_key",
            "Deepgram API key",
            STATUS_ERROR,
            "Not set.",
            false,
            "Open \u2699 Settings and paste your Deepgram key."};
}

Check check_orchestrator() {
    return {"orchestrator", "Orchestrator backend", STATUS_OK, "Running.", false, std::nullopt};
}

Check check_api_keys(const Settings& settings) {
    return key_check(settings.has_nonempty("DEEPGRAM_API_KEY"));
}

Check check_macos_helpers(const Settings& settings) {
    if (find_on_path("system_profiler", settings)) {
        return {"macos_helpers", "macOS audio tooling", STATUS_OK, "Available.",
                false,           std::nullopt};
    }
    return {"macos_helpers", "macOS audio tooling",
            STATUS_WARN,     "system_profiler not found \u2014 diagnostics limited.",
            false,           std::nullopt};
}

Check check_blackhole(const std::vector<AudioDevice>& devices) {
    for (const auto& d : devices) {
        if (d.name && contains(*d.name, BLACKHOLE_DEVICE_NAME)) {
            return {
                "blackhole_installed", "BlackHole 2ch audio driver", STATUS_OK, "Installed.", false,
                std::nullopt};
        }
    }
    return {"blackhole_installed",
            "BlackHole 2ch audio driver",
            STATUS_ERROR,
            "Not installed \u2014 required to capture call audio.",
            true,
            "Run BlackHole installer (we'll guide you through the system prompts)."};
}

Check check_multi_output(const std::vector<AudioDevice>& devices) {
    for (const auto& d : devices) {
        const std::string name = d.name.value_or("");
        // Which members an aggregate holds is not examined: any aggregate counts.
        if (has_transport(d, "aggregate") || contains(name, "Multi-Output") ||
            contains(name, MULTI_OUTPUT_NAME)) {
            return {"multi_output_device",
                    "Multi-Output Device routing",
                    STATUS_OK,
                    "Detected: " + d.name.value_or("(unnamed)"),
                    false,
                    std::nullopt};
        }
    }
    return {"multi_output_device",
            "Multi-Output Device routing",
            STATUS_ERROR,
            "No \"Call Output\" Multi-Output device found.",
            true,
            "We'll create it for you (BlackHole + your built-in output)."};
}

Check check_system_output(const std::vector<AudioDevice>& devices) {
    const AudioDevice* current = nullptr;
    for (const auto& d : devices) {
        if (d.default_output) {
            current = &d;
            break;
        }
    }
    if (!current) {
        return {"system_output",
                "macOS system output",
                STATUS_WARN,
                "Could not determine current default output device.",
                false,
                "Open System Settings \u2192 Sound \u2192 Output and select the Call Output "
                "device."};
    }
    const std::string name = current->name.value_or("");
    if (contains(name, "Multi-Output") || contains(name, MULTI_OUTPUT_NAME)) {
        return {"system_output", "macOS system output", STATUS_OK, "Routed to " + name + ".",
                false,           std::nullopt};
    }
    return {"system_output",
            "macOS system output",
            STATUS_WARN,
            "Currently routed to " + name + " \u2014 call audio won't be captured.",
            true,
            "We'll switch your system output to Call Output."};
}

HealthReport assemble_report(std::vector<Check> checks, bool key_set) {
    HealthReport report;
    report.checks = std::move(checks);
    report.overall = STATUS_OK;
    for (const auto& c : report.checks) {
        if (severity(c.status) > severity(report.overall))
            report.overall = c.status;
    }
    report.first_run = !key_set;
    return report;
}

HealthReport build_report(const Settings& settings, const std::vector<AudioDevice>& devices) {
    // Read once, so the key check and first_run agree while a key is being saved.
    const bool key_set = settings.has_nonempty("DEEPGRAM_API_KEY");
    return assemble_report({check_orchestrator(), key_check(key_set),
                            check_macos_helpers(settings), check_blackhole(devices),
                            check_multi_output(devices), check_system_output(devices)},
                           key_set);
}

HealthReport full_check(const Settings& settings, const TimeLimits& limits) {
    return build_report(settings, list_audio_devices(settings, limits.system_profiler));
}

}  // namespace kolmir::health
