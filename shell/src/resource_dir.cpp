#include "resource_dir.h"

#include <system_error>

namespace kolmir::shell {

ResourceDirResult resource_dir_for_executable(const std::filesystem::path& executable) {
    if (!executable.is_absolute() || !executable.has_filename()) {
        return {std::nullopt, "executable path " + executable.native() + " is not absolute"};
    }
    const std::filesystem::path exe_dir = executable.parent_path();
    if (exe_dir.filename() == "bin") {
        // The staged layout first, then a system package's (programs belong under lib there).
        for (const char* root : {"share", "lib"}) {
            const std::filesystem::path dir =
                (exe_dir.parent_path() / root / "kolmir").lexically_normal();
            std::error_code ec;
            if (std::filesystem::is_directory(dir, ec)) {
                return {dir, {}};
            }
        }
    }
    if (exe_dir.filename() == "MacOS" && exe_dir.parent_path().filename() == "Contents") {
        // A macOS application bundle: Contents/MacOS/<program>, Contents/Resources.
        const std::filesystem::path resources = exe_dir.parent_path() / "Resources";
        std::error_code ec;
        if (std::filesystem::is_directory(resources, ec)) {
            return {resources, {}};
        }
    }
    return {exe_dir, {}};
}

}  // namespace kolmir::shell
