#pragma once
// Where the shell's resources (the orchestrator directory) live relative to the executable.
//
// Staged or installed layout, the Linux counterpart of an application bundle:
//     <prefix>/bin/kolmir-desktop
//     <prefix>/share/kolmir/orchestrator/orchestrator
// or, as the Debian package installs it (programs do not belong under share there):
//     /usr/bin/kolmir-desktop
//     /usr/lib/kolmir/orchestrator/orchestrator
// and in a macOS application bundle:
//     KOLMIR.app/Contents/MacOS/kolmir-desktop
//     KOLMIR.app/Contents/Resources/orchestrator/orchestrator
// Any other location (a development build directory) uses the executable's own directory, where
// normally no orchestrator lies.

#include <filesystem>

#include "orchestrator_child.h"

namespace kolmir::shell {

// `executable` is the absolute path of the running program; the executable path lookup itself is
// platform code. Fails only for a path that is not absolute.
ResourceDirResult resource_dir_for_executable(const std::filesystem::path& executable);

}  // namespace kolmir::shell
