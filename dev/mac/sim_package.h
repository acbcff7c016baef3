#pragma once
// Installer packages for the simulated Mac. A real package is a xar archive ("xar!" first); a
// simulated one carries, after that magic, text lines the simulated pkgutil and open read:
//   sim-signature: developer-id | unsigned | untrusted | app-store | apple
//   sim-signer: <certificate holder, e.g. "Existential Audio Inc. (Q5C99V536K)">
//   sim-installs: <name of the audio device the package adds when opened>
//   sim-exit-status: <pkgutil's exit status, to test readers that trust it alone>
// and padding up to the wanted size.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kolmir::sim {

enum class Signature { developer_id, unsigned_package, untrusted, app_store, apple };

std::optional<Signature> signature_from_name(std::string_view name);
std::string_view signature_name(Signature signature);

struct SimPackage {
    Signature signature = Signature::developer_id;
    std::string signer = "Existential Audio Inc. (Q5C99V536K)";
    std::optional<std::string> installs = "BlackHole 2ch";
    std::optional<int> exit_status;
    std::size_t size = 200000;
};

std::string package_bytes(const SimPackage& package);
void write_package(const std::filesystem::path& path, const SimPackage& package);

struct PackageInfo {
    bool is_xar = false;
    SimPackage package;  // size unused
};

// None when the file cannot be read.
std::optional<PackageInfo> read_package(const std::filesystem::path& path);

}  // namespace kolmir::sim
