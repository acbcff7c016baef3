/*
 * Lets a test put real files on disk and read files back whole. A TempDir owns its directory from
 * construction to destruction, so paths it has handed out lead nowhere once it goes out of scope.
 */
#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kolmir::shell::testing {

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kolmir-shell-XXXXXX").string();
        // mkdtemp overwrites the X's in the buffer it is given, so the pattern has to be a
        // writable string and becomes the path after the call has succeeded.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        // With an error_code, remove_all reports file errors there instead of throwing them out of
        // the destructor, which would end the process.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `content` to `relative` (creating parent directories) and returns the full path.
    std::filesystem::path write(
        const std::filesystem::path& relative, std::string_view content,
        std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                       std::filesystem::perms::owner_write) const {
        const auto full = path_ / relative;
        std::filesystem::create_directories(full.parent_path());
        {
            std::ofstream out(full, std::ios::binary | std::ios::trunc);
            out << content;
        }
        // The inner scope has closed the file by now, so a mode without write permission cannot
        // get in the way of the writing.
        std::filesystem::permissions(full, perms);
        return full;
    }

  private:
    std::filesystem::path path_;
};

inline constexpr auto EXECUTABLE = std::filesystem::perms::owner_all;

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kolmir::shell::testing
