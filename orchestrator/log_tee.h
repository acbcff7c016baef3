#pragma once
// Copies everything the process writes to std::cout and std::cerr into the log file as well.
// A process started from the desktop has standard streams that lead nowhere; the log file is the
// record. Every write goes straight to both destinations (no buffering), so a killed process
// loses nothing it printed.

#include <cstdint>
#include <filesystem>

namespace kolmir {

inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 5242880;

// Moves orchestrator.log to orchestrator.log.1 when it is larger than LOG_ROTATE_BYTES.
// Failures are ignored: logging then goes on appending to the existing file.
void rotate_log(const std::filesystem::path& log_file);

// Creates `log_dir`, rotates, opens orchestrator.log for appending and installs the tees over
// std::cout and std::cerr. Returns the log file's path; throws when the log cannot be set up.
std::filesystem::path setup_logging(const std::filesystem::path& log_dir);

}  // namespace kolmir
