#pragma once
// Which desktop the orchestrator serves: the macOS path (system_profiler, swift, BlackHole,
// PortAudio) or the Linux desktop's (the sound server). It picks the Setup & Health checks and
// the capture backend. KOLMIR_PLATFORM ("macos" or "linux") chooses; unset, the system the
// program was built for. Read once, when the service starts.

#include <string_view>

namespace kolmir {
class Settings;

enum class TargetPlatform { macos, linux_desktop };

// KOLMIR_PLATFORM, or the build's own system; an unknown value is logged and ignored.
TargetPlatform read_target_platform(const Settings& settings);
std::string_view platform_name(TargetPlatform platform);

}  // namespace kolmir
