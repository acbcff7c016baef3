#pragma once
// The health report of the Linux desktop: five checks that tell whether a call can be captured
// from the sound server (what plays on the default output, and the default input). Nothing to
// install and nothing to route: every remedy is the user's (plug something in, start the
// server).
//
// Threads: stateless; reports may run side by side on worker threads, each with its own short
// connection to the server.

#include <chrono>
#include <optional>
#include <string>

#include "audio/sound_server.h"
#include "health_types.h"

namespace kolmir {
class Settings;
}

namespace kolmir::health {

// The five checks over one reading of the server (nullopt: no server answered).
HealthReport build_linux_report(const Settings& settings,
                                const std::optional<audio::SoundServerState>& server);

// Reads the server (PULSE_SERVER from the settings, else libpulse's own lookup) within `limit`
// and builds the report. Never fails.
HealthReport linux_full_check(const Settings& settings, std::chrono::milliseconds limit);

}  // namespace kolmir::health
