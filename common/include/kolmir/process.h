#pragma once
// The one way the programs start external commands: an argument vector (never a shell), the
// environment of the settings store, standard output and error captured, standard input empty,
// and a time limit after which the command is killed and reaped.
//
// Threads: run_command() blocks the calling thread (a worker, never the event loop) and shares
// nothing with other calls, so any number may run side by side. Descriptors are opened
// close-on-exec and the child closes every descriptor above standard error before it starts, so
// one command never inherits another's pipes or the server's sockets.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kolmir {

class Settings;

inline constexpr std::size_t DEFAULT_MAX_COMMAND_OUTPUT = 16 * 1024 * 1024;

struct Command {
    // argv[0] is a path when it holds a slash, otherwise a name looked up on the PATH of the
    // settings (find_on_path).
    std::vector<std::string> argv;
    std::chrono::milliseconds time_limit{5000};
    // Per stream; anything beyond is read and dropped, so a chatty command never blocks.
    std::size_t max_output_bytes = DEFAULT_MAX_COMMAND_OUTPUT;
};

struct CommandResult {
    int exit_status = 0;  // the exit code, or 128 + the signal number when a signal ended it
    std::string out;      // standard output as written (bytes, not checked for UTF-8)
    std::string err;      // standard error as written
};

// The command could not be started: not found on the search path, not executable, no
// resources. The message names the command and the problem.
class CommandStartError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The command ran past its time limit: it and its process group were killed and reaped.
class CommandTimeout : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Runs `command` to its end with the environment of settings.environment_block(). Throws
// CommandStartError or CommandTimeout; any exit status is a result, not an error.
CommandResult run_command(const Command& command, const Settings& settings);

// The first executable regular file named `name` in the directories of the settings' PATH
// (empty entries and relative directories skipped; unset PATH: the system's default path).
// A name holding a slash is not looked up: nullopt.
std::optional<std::filesystem::path> find_on_path(std::string_view name, const Settings& settings);

// "5 s", "0.25 s": a time limit as the error messages write it.
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace kolmir
