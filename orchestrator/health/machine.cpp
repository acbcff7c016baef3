#include "machine.h"

#include <cmath>
#include <string>

#include "kolmir/settings.h"

namespace kolmir::health {

TimeLimits time_limits(const Settings& settings) {
    TimeLimits limits;
    const auto text = settings.get("KOLMIR_HEALTH_TIME_SCALE");
    if (!text || text->empty())
        return limits;
    double scale = 1.0;
    try {
        scale = std::stod(*text);
    } catch (const std::exception&) {
        return limits;
    }
    if (!(scale >= 0.001 && scale < 1.0))
        return limits;
    const auto scaled = [scale](std::chrono::milliseconds& limit) {
        limit = std::chrono::milliseconds(
            std::max<long long>(1, std::llround(static_cast<double>(limit.count()) * scale)));
    };
    scaled(limits.system_profiler);
    scaled(limits.open);
    scaled(limits.xcrun);
    scaled(limits.pkgutil);
    scaled(limits.advisor);
    scaled(limits.script);
    scaled(limits.call_input_script);
    return limits;
}

std::filesystem::path temp_dir(const Settings& settings) {
    const auto dir = settings.get("TMPDIR");
    if (dir && !dir->empty() && dir->front() == '/')
        return *dir;
    return "/tmp";
}

}  // namespace kolmir::health
