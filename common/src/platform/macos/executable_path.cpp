// The running executable's path on macOS: dyld's record of it, made canonical.

#include <mach-o/dyld.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "kolmir/platform.h"

namespace kolmir::platform {

std::filesystem::path executable_path(std::error_code& error) {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);  // fails, but tells the size needed
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        error = std::make_error_code(std::errc::filename_too_long);
        return {};
    }
    // The path may hold "." or ".." or name a symbolic link, as the program was started.
    return std::filesystem::canonical(std::filesystem::path(buffer.data()), error);
}

}  // namespace kolmir::platform
