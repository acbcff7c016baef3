#pragma once
// Start-up configuration of kolmir-stt-dev: command line, script file and secrets from settings.
// Built once on the main thread before the server starts; read-only afterwards.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolmir/json.h"

namespace kolmir {
class Settings;
}

namespace kolmir::stt_dev {

inline constexpr const char* API_KEY_SETTING = "KOLMIR_DEV_STT_KEY";
inline constexpr const char* ADMIN_TOKEN_SETTING = "KOLMIR_DEV_ADMIN_TOKEN";
inline constexpr const char* DEFAULT_MODEL_DIR = "/usr/share/pocketsphinx/model/en-us";
inline constexpr const char* DEFAULT_SAN = "IP:127.0.0.1,DNS:localhost";

// What answers the audio: a real recognizer, a script, or one result per audio message at once.
enum class Mode { recognizer, scripted, immediate };
const char* mode_name(Mode mode);
std::optional<Mode> mode_from_name(const std::string& name);

class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Config {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;        // 0: any free port
    std::uint16_t admin_port = 0;  // 0: any free port
    Mode mode = Mode::recognizer;
    std::optional<Json> script;  // the --script file, checked
    std::optional<std::filesystem::path> ca_out;
    std::vector<std::string> san{"IP:127.0.0.1", "DNS:localhost"};
    std::filesystem::path model_dir = DEFAULT_MODEL_DIR;
    std::string api_key;
    bool api_key_generated = false;
    std::optional<std::string> admin_token;  // none: the admin routes refuse everything
    bool help = false;
};

// Throws ConfigError with what to fix.
Config make_config(const std::vector<std::string>& args, const Settings& settings);

const char* usage_text();

}  // namespace kolmir::stt_dev
