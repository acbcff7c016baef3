#include "target_platform.h"

#include <string>

#include "kolmir/log.h"
#include "kolmir/settings.h"

namespace kolmir {

TargetPlatform read_target_platform(const Settings& settings) {
#ifdef __APPLE__
    constexpr TargetPlatform built_for = TargetPlatform::macos;
#else
    constexpr TargetPlatform built_for = TargetPlatform::linux_desktop;
#endif
    const std::string value = settings.get_nonempty_or("KOLMIR_PLATFORM", "");
    if (value.empty())
        return built_for;
    if (value == "macos")
        return TargetPlatform::macos;
    if (value == "linux")
        return TargetPlatform::linux_desktop;
    log_error_line("[orchestrator] WARN: ignoring KOLMIR_PLATFORM=\"" + value +
                   "\" (macos or linux); using " + std::string(platform_name(built_for)));
    return built_for;
}

std::string_view platform_name(TargetPlatform platform) {
    return platform == TargetPlatform::macos ? "macos" : "linux";
}

}  // namespace kolmir
