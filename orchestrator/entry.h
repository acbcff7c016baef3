#pragma once
// The start of the orchestrator process: logging, banner, configuration, then the local API.

#include <filesystem>

#include "kolmir/json.h"

namespace kolmir {

class Settings;

// The keys of config.json that are folded into the settings at start, in this order.
inline constexpr const char* CONFIG_ENV_KEYS[] = {
    "DEEPGRAM_API_KEY",      "KOLMIR_SERVER_URL",     "KOLMIR_AUDIO_DEVICE",
    "KOLMIR_SOURCE_DEVICE",  "KOLMIR_AGG_SUBDEVICES", "KOLMIR_DEEPGRAM_CAP_MINUTES",
};

// The parsed object of config.json; missing or invalid JSON gives {}.
Json load_config(const std::filesystem::path& config_path);
// Sets each of the six keys that `cfg` holds as a non-empty string, replacing any value.
void apply_config_to_env(const Json& cfg, Settings& settings);

// The directory that holds the orchestrator's shipped files: the executable's own directory.
std::filesystem::path bundle_dir();

// The whole process: returns its exit code (0 normal end, 2 cannot bind, 1 other failure).
int orchestrator_entry();

}  // namespace kolmir
