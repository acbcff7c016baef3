// kolmir-sim-mac: the simulated Mac. Called through a link named like a macOS tool
// (system_profiler, swift, xcrun, open, pkgutil) it behaves as that tool over the shared state;
// called by its own name it offers the set-up commands (see README.md).
#include <string>
#include <vector>

#include "tools.h"

int main(int argc, char** argv) {
    std::string name = argc > 0 ? argv[0] : "kolmir-sim-mac";
    const auto slash = name.rfind('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    for (const char* tool : kolmir::sim::TOOL_NAMES) {
        if (name == tool)
            return kolmir::sim::run_tool(name, args);
    }
    return kolmir::sim::run_admin(args);
}
