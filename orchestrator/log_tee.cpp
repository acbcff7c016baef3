#include "log_tee.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <system_error>

namespace kolmir {
namespace fs = std::filesystem;

namespace {

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a destination that fails is skipped; the other still gets the text
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Shared by both tees: the log file and the lock that serialises every write, so that the two
// destinations are never written concurrently and lines of different threads never interleave.
struct LogFile {
    std::mutex mutex;
    int fd = -1;
};

// An unbuffered stream buffer writing each piece to the inherited descriptor and the log file.
class TeeBuf final : public std::streambuf {
public:
    TeeBuf(int inherited_fd, LogFile& log) : inherited_fd_(inherited_fd), log_(log) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(log_.mutex);
        write_all(inherited_fd_, s, static_cast<std::size_t>(n));
        write_all(log_.fd, s, static_cast<std::size_t>(n));
        return n;  // the whole text counts as written
    }
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        xsputn(&c, 1);
        return ch;
    }
    int sync() override { return 0; }

private:
    int inherited_fd_;
    LogFile& log_;
};

}  // namespace

void rotate_log(const fs::path& log_file) {
    std::error_code ec;
    const auto size = fs::file_size(log_file, ec);
    if (ec || size <= LOG_ROTATE_BYTES) return;
    fs::path backup = log_file;
    backup += ".1";
    fs::remove(backup, ec);
    fs::rename(log_file, backup, ec);
}

fs::path setup_logging(const fs::path& log_dir) {
    fs::create_directories(log_dir);
    const fs::path log_file = log_dir / "orchestrator.log";
    rotate_log(log_file);
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot open " + log_file.string());
    }
    // Lives as long as the process: std::cout may still be written during static destruction.
    auto* log = new LogFile();
    log->fd = fd;
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(new TeeBuf(STDOUT_FILENO, *log));
    std::cerr.rdbuf(new TeeBuf(STDERR_FILENO, *log));
    return log_file;
}

}  // namespace kolmir
