#include "swift_locator.h"

#include <sys/stat.h>

#include "kolmir/process.h"
#include "kolmir/text.h"

namespace kolmir::health {
namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

SwiftLocator& SwiftLocator::process() {
    static SwiftLocator instance;
    return instance;
}

std::optional<fs::path> SwiftLocator::path(const Settings& settings,
                                           std::chrono::milliseconds xcrun_limit) {
    std::call_once(once_, [&] { found_ = search(settings, xcrun_limit); });
    return found_;
}

std::optional<fs::path> SwiftLocator::search(const Settings& settings,
                                             std::chrono::milliseconds xcrun_limit) const {
    if (auto on_path = find_on_path("swift", settings))
        return on_path;
    for (const auto& candidate : places_.fixed) {
        if (is_file(candidate))
            return candidate;
    }
    std::vector<fs::path> xcruns;
    if (is_file(places_.system_xcrun))
        xcruns.push_back(places_.system_xcrun);
    if (auto on_path = find_on_path("xcrun", settings)) {
        if (xcruns.empty() || xcruns.front() != *on_path)
            xcruns.push_back(*on_path);
    }
    for (const auto& xcrun : xcruns) {
        try {
            const auto result = run_command(
                {.argv = {xcrun.string(), "--find", "swift"}, .time_limit = xcrun_limit}, settings);
            const std::string answer = trim(result.out);
            if (!answer.empty() && is_file(answer))
                return fs::path(answer);
        } catch (const std::exception&) {
            // A failed query only means this candidate has no answer.
        }
    }
    return std::nullopt;
}

}  // namespace kolmir::health
