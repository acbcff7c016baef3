#include "sim_package.h"

#include <fstream>
#include <stdexcept>

namespace kolmir::sim {

namespace {

constexpr std::string_view MAGIC = "xar!";
constexpr std::size_t HEADER_WINDOW = 64 * 1024;

struct Named {
    Signature signature;
    std::string_view name;
};
constexpr Named SIGNATURES[] = {
    {Signature::developer_id, "developer-id"},
    {Signature::unsigned_package, "unsigned"},
    {Signature::untrusted, "untrusted"},
    {Signature::app_store, "app-store"},
    {Signature::apple, "apple"},
};

std::string field(std::string_view header, std::string_view key) {
    const std::string marker = "\n" + std::string(key) + ": ";
    const auto at = header.find(marker);
    if (at == std::string_view::npos)
        return {};
    const auto start = at + marker.size();
    const auto end = header.find('\n', start);
    return std::string(header.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace

std::optional<Signature> signature_from_name(std::string_view name) {
    for (const auto& s : SIGNATURES) {
        if (s.name == name)
            return s.signature;
    }
    return std::nullopt;
}

std::string_view signature_name(Signature signature) {
    for (const auto& s : SIGNATURES) {
        if (s.signature == signature)
            return s.name;
    }
    return "unsigned";
}

std::string package_bytes(const SimPackage& package) {
    std::string bytes(MAGIC);
    bytes += "\nsim-signature: " + std::string(signature_name(package.signature)) + "\n";
    bytes += "sim-signer: " + package.signer + "\n";
    if (package.installs)
        bytes += "sim-installs: " + *package.installs + "\n";
    if (package.exit_status)
        bytes += "sim-exit-status: " + std::to_string(*package.exit_status) + "\n";
    bytes += "\n";
    if (bytes.size() < package.size)
        bytes.resize(package.size, '\0');
    return bytes;
}

void write_package(const std::filesystem::path& path, const SimPackage& package) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << package_bytes(package);
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::optional<PackageInfo> read_package(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string header(HEADER_WINDOW, '\0');
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    header.resize(static_cast<std::size_t>(in.gcount()));
    PackageInfo info;
    info.is_xar = header.compare(0, MAGIC.size(), MAGIC) == 0;
    if (!info.is_xar)
        return info;
    const auto cut = header.find('\0');
    if (cut != std::string::npos)
        header.resize(cut);
    info.package.signature =
        signature_from_name(field(header, "sim-signature")).value_or(Signature::unsigned_package);
    info.package.signer = field(header, "sim-signer");
    if (const auto installs = field(header, "sim-installs"); !installs.empty()) {
        info.package.installs = installs;
    } else {
        info.package.installs.reset();
    }
    if (const auto status = field(header, "sim-exit-status"); !status.empty()) {
        try {
            info.package.exit_status = std::stoi(status);
        } catch (const std::exception&) {
        }
    }
    return info;
}

}  // namespace kolmir::sim
