#pragma once
// The BlackHole installer: downloads the driver's installer package (the vendor's address, then
// the project's release mirror), accepts it only when it is larger than 100,000 bytes and
// pkgutil shows a valid Developer ID Installer signature that chains to Apple's root, hands it to
// the macOS Installer with `open` and answers with a walkthrough of the system dialogs. The
// installation itself is the system's; the next health report shows the driver.
//
// Threads: start_install() blocks a worker thread for the whole download. One installation runs
// at a time in the process: a request made while another is downloading is answered at once.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "health_types.h"
#include "machine.h"

namespace kolmir {
class Settings;
}

namespace kolmir::health {

// Settings (read at each install) and their defaults.
inline constexpr const char* DEFAULT_BLACKHOLE_PKG_URL =
    "https://existential.audio/downloads/install.php?file=BlackHole2ch.v0.6.0.pkg";
inline constexpr const char* DEFAULT_BLACKHOLE_PKG_FALLBACK =
    "https://github.com/ExistentialAudio/BlackHole/releases/download/v0.6.0/"
    "BlackHole2ch.v0.6.0.pkg";
inline constexpr const char* DEFAULT_BLACKHOLE_PAGE_URL = "https://existential.audio/blackhole/";

inline constexpr const char* PKG_FILE_NAME = "BlackHole2ch_installer.pkg";
inline constexpr const char* INSTALLER_USER_AGENT = "KOLMIR-Desktop/0.1";
inline constexpr std::size_t MIN_PKG_BYTES = 100000;  // a package must be larger than this
inline constexpr std::size_t MAX_PKG_BYTES = 64 * 1024 * 1024;

// The download path: BlackHole2ch_installer.pkg in the temporary directory.
std::filesystem::path pkg_path(const Settings& settings);

// Reads `pkgutil --check-signature`: true only when it succeeded and its text shows a package
// signed with a Developer ID Installer certificate ("signed by a developer certificate issued by
// Apple for distribution") whose certificate chain ends at "Apple Root CA".
bool signature_is_trusted(int exit_status, std::string_view output);

// Downloads from each source in turn; the path of the accepted package (moved to pkg_path()),
// or none when no source gave one.
std::optional<std::filesystem::path> download_pkg(const Settings& settings,
                                                  const TimeLimits& limits);

// Download, verify, launch. Never throws.
InstallResult start_install(const Settings& settings, const TimeLimits& limits);

}  // namespace kolmir::health
