#pragma once
// Finds the `swift` command of Apple's Command Line Tools, once: the search path, then two fixed
// places, then `xcrun --find swift`. The outcome, found or not, stays for the life of the
// locator (the process-wide one: for the life of the process), so tools installed while the
// orchestrator runs are seen after a restart.
//
// Threads: path() may be called from any number of threads at once; the search runs exactly once
// (std::call_once) and every caller sees its one result.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace kolmir {
class Settings;
}

namespace kolmir::health {

class SwiftLocator {
  public:
    struct Places {
        // Taken, in order, when the search path has no swift: the first that exists.
        std::vector<std::filesystem::path> fixed = {
            "/usr/bin/swift", "/Library/Developer/CommandLineTools/usr/bin/swift"};
        // Asked before the xcrun found on the search path.
        std::filesystem::path system_xcrun = "/usr/bin/xcrun";
    };

    SwiftLocator() = default;
    explicit SwiftLocator(Places places) : places_(std::move(places)) {}
    SwiftLocator(const SwiftLocator&) = delete;
    SwiftLocator& operator=(const SwiftLocator&) = delete;

    // The process's locator, used by the fix actions and the call session.
    static SwiftLocator& process();

    // The swift command, or none. The first call searches with `settings` (its PATH and
    // environment) and gives xcrun `xcrun_limit`; later calls return that first result.
    std::optional<std::filesystem::path> path(const Settings& settings,
                                              std::chrono::milliseconds xcrun_limit);

  private:
    std::optional<std::filesystem::path> search(const Settings& settings,
                                                std::chrono::milliseconds xcrun_limit) const;

    Places places_;
    std::once_flag once_;
    std::optional<std::filesystem::path> found_;  // written once inside call_once
};

}  // namespace kolmir::health
