#include "installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "kolmir/http_fetch.h"
#include "kolmir/process.h"
#include "kolmir/settings.h"
#include "kolmir/text.h"

namespace kolmir::health {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> WALKTHROUGH = {
    "The installer window will appear \u2014 click Continue, then Install.",
    "macOS will prompt for your password \u2014 enter it to authorize the audio driver.",
    "If you see 'System Extension Blocked', open System Settings \u2192 Privacy & Security and "
    "click 'Allow'.",
    "Restart your Mac if prompted (some installs require this).",
    "Come back here and click 'Re-check' \u2014 the assistant will verify BlackHole is "
    "installed.",
};

// A download in progress: a new file only this user can touch, beside the download path, so a
// package is never read from a file someone else could have prepared or could change, and the
// download path only ever holds a verified package. Removed unless kept.
class PartialFile {
  public:
    explicit PartialFile(const fs::path& dir) {
        std::string pattern = (dir / "BlackHole2ch_installer.XXXXXX.pkg").string();
        fd_ = ::mkstemps(pattern.data(), 4);
        if (fd_ >= 0)
            path_ = pattern;
    }
    ~PartialFile() {
        close();
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    bool usable() const { return fd_ >= 0; }
    const fs::path& path() const { return path_; }
    bool write(std::string_view piece) {
        while (!piece.empty()) {
            const ssize_t n = ::write(fd_, piece.data(), piece.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Closes the file; false when the data did not all reach it.
    bool close() {
        if (fd_ < 0)
            return true;
        const bool ok = ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }
    std::uintmax_t size() const {
        std::error_code ec;
        const auto n = fs::file_size(path_, ec);
        return ec ? 0 : n;
    }
    // Moves the file to `target` (replacing what is there) and keeps it.
    bool keep_as(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0)
            return false;
        path_.clear();
        return true;
    }

  private:
    int fd_ = -1;
    fs::path path_;
};

bool verified(const fs::path& package, const Settings& settings, const TimeLimits& limits) {
    try {
        const auto result = run_command({.argv = {"pkgutil", "--check-signature", package.string()},
                                         .time_limit = limits.pkgutil},
                                        settings);
        return signature_is_trusted(result.exit_status, result.out);
    } catch (const std::exception&) {
        return false;
    }
}

// One source: download, size test, signature check; the accepted package at `target`.
bool fetch_package(const std::string& url, const fs::path& target, const Settings& settings,
                   const TimeLimits& limits) {
    PartialFile part(target.parent_path());
    if (!part.usable())
        return false;
    FetchRequest request;
    request.url = url;
    request.user_agent = INSTALLER_USER_AGENT;
    request.follow_redirects = true;
    request.connect_timeout = 60s;
    request.stall_timeout = 60s;
    request.deadline = 15min;  // a peer dripping bytes just fast enough must end some time
    request.max_reply_bytes = MAX_PKG_BYTES;
    request.sink = [&part](std::string_view piece) { return part.write(piece); };
    try {
        const FetchReply reply = fetch(request);
        if (reply.status < 200 || reply.status > 299)
            return false;
    } catch (const std::exception&) {
        return false;
    }
    if (!part.close() || part.size() <= MIN_PKG_BYTES)
        return false;
    if (!verified(part.path(), settings, limits))
        return false;
    return part.keep_as(target);
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(trim(text.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

// "3. Apple Root CA" → "Apple Root CA" when the number is `expected`.
std::optional<std::string> chain_entry(const std::string& line, int expected) {
    const std::string number = std::to_string(expected) + ". ";
    if (line.compare(0, number.size(), number) != 0)
        return std::nullopt;
    return trim(std::string_view(line).substr(number.size()));
}

}  // namespace

fs::path pkg_path(const Settings& settings) {
    return temp_dir(settings) / PKG_FILE_NAME;
}

bool signature_is_trusted(int exit_status, std::string_view output) {
    if (exit_status != 0)
        return false;
    const std::vector<std::string> lines = split_lines(output);
    bool developer_id_status = false;
    std::vector<std::string> chain;
    bool in_chain = false;
    for (const auto& line : lines) {
        if (line.rfind("Status:", 0) == 0) {
            developer_id_status =
                trim(std::string_view(line).substr(7)) ==
                "signed by a developer certificate issued by Apple for distribution";
        } else if (line == "Certificate Chain:") {
            in_chain = true;
            chain.clear();
        } else if (in_chain) {
            if (auto entry = chain_entry(line, static_cast<int>(chain.size()) + 1)) {
                chain.push_back(std::move(*entry));
            }
        }
    }
    const std::string leaf_prefix = "Developer ID Installer: ";
    return developer_id_status && chain.size() >= 2 && chain.front().size() > leaf_prefix.size() &&
           chain.front().compare(0, leaf_prefix.size(), leaf_prefix) == 0 &&
           chain.back() == "Apple Root CA";
}

std::optional<fs::path> download_pkg(const Settings& settings, const TimeLimits& limits) {
    const fs::path target = pkg_path(settings);
    const std::string sources[] = {
        settings.get_nonempty_or("KOLMIR_BLACKHOLE_PKG_URL", DEFAULT_BLACKHOLE_PKG_URL),
        settings.get_nonempty_or("KOLMIR_BLACKHOLE_PKG_FALLBACK", DEFAULT_BLACKHOLE_PKG_FALLBACK),
    };
    for (const auto& url : sources) {
        if (fetch_package(url, target, settings, limits))
            return target;
    }
    return std::nullopt;
}

InstallResult start_install(const Settings& settings, const TimeLimits& limits) {
    // One download at a time: a second request while one runs is answered at once instead of
    // launching the Installer twice.
    static std::mutex installing;
    std::unique_lock lock(installing, std::try_to_lock);
    if (!lock.owns_lock()) {
        return {false,
                "The BlackHole installer is already being downloaded \u2014 wait for it to "
                "finish.",
                std::nullopt, std::nullopt};
    }
    try {
        const auto package = download_pkg(settings, limits);
        if (!package) {
            const std::string page =
                settings.get_nonempty_or("KOLMIR_BLACKHOLE_PAGE_URL", DEFAULT_BLACKHOLE_PAGE_URL);
            return {
                false, "Couldn't download BlackHole installer. Check your internet connection.",
                std::nullopt,
                std::vector<std::string>{"Visit " + page + " in your browser.",
                                         "Download BlackHole 2ch (free, no signup required).",
                                         "Run the .pkg installer and approve the system extension.",
                                         "Come back here and click 'Re-check'."}};
        }
        const std::string path = package->string();
        try {
            // Its exit status is not examined: once it ran, the launch counts as done.
            run_command({.argv = {"open", path}, .time_limit = limits.open}, settings);
        } catch (const std::exception& e) {
            std::vector<std::string> steps = {"Open the file manually: " + path};
            steps.insert(steps.end(), WALKTHROUGH.begin(), WALKTHROUGH.end());
            return {false,
                    std::string("Downloaded the installer but couldn't launch it: ") + e.what(),
                    path, steps};
        }
        return {true, "BlackHole installer launched. Follow the on-screen steps below.", path,
                WALKTHROUGH};
    } catch (const std::exception& e) {
        return {false, std::string("Couldn't install BlackHole: ") + e.what(), std::nullopt,
                std::nullopt};
    }
}

}  // namespace kolmir::health
