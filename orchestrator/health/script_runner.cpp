#include "script_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kolmir/process.h"
#include "kolmir/text.h"
#include "machine.h"

namespace kolmir::health {
namespace fs = std::filesystem;

namespace {

// A new file only this user can read, removed when the run is over whatever happened.
class TemporaryScript {
  public:
    TemporaryScript(const fs::path& dir, std::string_view source) {
        std::string pattern = (dir / "kolmir-helper-XXXXXX.swift").string();
        const int fd = ::mkstemps(pattern.data(), 6);
        if (fd < 0) {
            throw std::runtime_error("cannot create a temporary script in " + dir.string() + ": " +
                                     std::strerror(errno));
        }
        path_ = pattern;
        const bool written = write_all(fd, source);
        const int saved = errno;
        ::close(fd);
        if (!written) {
            remove();
            throw std::runtime_error("cannot write the temporary script " + pattern + ": " +
                                     std::strerror(saved));
        }
    }
    ~TemporaryScript() { remove(); }
    TemporaryScript(const TemporaryScript&) = delete;
    TemporaryScript& operator=(const TemporaryScript&) = delete;
    const fs::path& path() const { return path_; }

  private:
    static bool write_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void remove() {
        if (path_.empty())
            return;
        std::error_code ignored;  // a file that cannot be removed is left, not reported
        fs::remove(path_, ignored);
        path_.clear();
    }
    fs::path path_;
};

}  // namespace

ScriptRun run_swift_script(const fs::path& swift, std::string_view source,
                           const std::vector<std::string>& arguments,
                           std::chrono::milliseconds limit, const Settings& settings) {
    TemporaryScript script(temp_dir(settings), source);
    Command command;
    command.argv = {swift.string(), script.path().string()};
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.time_limit = limit;
    const CommandResult result = run_command(command, settings);
    return {result.exit_status, trim(result.out), trim(result.err)};
}

}  // namespace kolmir::health
