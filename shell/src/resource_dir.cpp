#include "resource_dir.h"

#include <system_error>

namespace kolmir::shell {

ResourceDirResult resource_dir_for_executable(const std::filesystem::path& executable) {
    if (!executable.is_absolute() || !executable.has_filename()) {
        return {std::nullopt, "executable path " + executable.native() + " is not absolute"};
    }
    const std::filesystem::path exe_dir = executable.parent_path();
    if (exe_dir.filename() == "bin") {
        const std::filesystem::path shared =
            (exe_dir.parent_path() / "share" / "kolmir").lexically_normal();
        std::error_code ec;
        if (std::filesystem::is_directory(shared, ec)) {
            return {shared, {}};
        }
    }
    return {exe_dir, {}};
}

}  // namespace kolmir::shell
