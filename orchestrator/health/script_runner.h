#pragma once
// Runs one helper script: the source text goes to a new, uniquely named temporary file with the
// suffix ".swift", the swift command runs it with the script's arguments, and the file is removed
// in every case (also after a failure or a time-out).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kolmir {
class Settings;
}

namespace kolmir::health {

struct ScriptRun {
    int exit_status = 0;
    std::string out;  // trimmed of surrounding white space
    std::string err;  // trimmed of surrounding white space
};

// Throws CommandTimeout when the script runs past `limit` (it has been killed and reaped),
// CommandStartError when swift cannot be started, std::runtime_error when the temporary file
// cannot be written.
ScriptRun run_swift_script(const std::filesystem::path& swift, std::string_view source,
                           const std::vector<std::string>& arguments,
                           std::chrono::milliseconds limit, const Settings& settings);

}  // namespace kolmir::health
