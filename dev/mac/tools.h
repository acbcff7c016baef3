#pragma once
// The simulated macOS tools. Each reads and changes the one shared state (sim_state.h), writes
// what the real tool writes to standard output and error, and returns its exit status.

#include <string>
#include <string_view>
#include <vector>

namespace kolmir::sim {

// Names the program answers to (through links) besides its own.
inline constexpr const char* TOOL_NAMES[] = {"system_profiler", "swift", "xcrun", "open",
                                             "pkgutil"};

// Runs the tool `name` with `args` (without the program name). Unknown name: status 64.
int run_tool(std::string_view name, const std::vector<std::string>& args);

// The program's own commands (kolmir-sim-mac install|init|make-pkg|show ...).
int run_admin(const std::vector<std::string>& args);

}  // namespace kolmir::sim
