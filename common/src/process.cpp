#include "kolmir/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "kolmir/platform.h"
#include "kolmir/settings.h"

namespace kolmir {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// strerror_r comes in two forms, chosen by the C library: the GNU one returns the text (possibly
// not in the buffer), the POSIX one fills the buffer and returns 0. Overloads take either.
[[maybe_unused]] std::string strerror_r_text(const char* text, const char*, int) { return text; }
[[maybe_unused]] std::string strerror_r_text(int rc, const char* buffer, int error) {
    return rc == 0 ? std::string(buffer) : "error " + std::to_string(error);
}

std::string system_error_text(int error) {
    char buffer[256] = {};
    return strerror_r_text(strerror_r(error, buffer, sizeof buffer), buffer, error);
}

class Descriptor {
  public:
    Descriptor() = default;
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void adopt(int fd) {
        reset();
        fd_ = fd;
    }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Both ends close-on-exec, so a command started by another thread at the same moment never
// inherits them.
struct Pipe {
    explicit Pipe(const std::string& command) {
        int fds[2];
        if (platform::make_cloexec_pipe(fds) != 0) {
            throw CommandStartError("cannot run " + command + ": " + system_error_text(errno));
        }
        read_end.adopt(fds[0]);
        write_end.adopt(fds[1]);
    }
    Descriptor read_end;
    Descriptor write_end;
};

int decode_status(int raw) {
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return 255;
}

pid_t wait_blocking(pid_t pid, int* raw) {
    for (;;) {
        const pid_t r = ::waitpid(pid, raw, 0);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// Owns a started child until it has been reaped: on every way out of run_command (time-out,
// an exception while collecting output) the child's process group is killed and the child reaped.
class ChildProcess {
  public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() {
        if (!reaped_)
            kill_and_reap();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // True once the child has ended (and has been reaped).
    bool poll_exit() {
        if (reaped_)
            return true;
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = decode_status(raw);
        } else if (r < 0 && errno != EINTR) {
            reaped_ = true;  // not our child any more (cannot happen unless someone reaped it)
            status_ = 255;
        }
        return reaped_;
    }
    void kill_and_reap() {
        // The child leads its own process group, so helpers it started go with it. The group
        // still exists here because its leader has not been reaped.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int raw = 0;
        wait_blocking(pid_, &raw);
        reaped_ = true;
        status_ = 128 + SIGKILL;
    }
    int status() const { return status_; }

  private:
    pid_t pid_;
    bool reaped_ = false;
    int status_ = 0;
};

struct Spawn {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    Spawn() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;
};

// Reads what is available on one pipe, at most `budget` bytes (so a command that writes
// without pause cannot keep the caller from its deadline); returns false at end of file.
bool drain(int fd, std::string& into, std::size_t cap, std::size_t budget) {
    std::array<char, 65536> buffer;
    std::size_t taken = 0;
    while (taken < budget) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            const std::size_t room = cap > into.size() ? cap - into.size() : 0;
            into.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;  // any other error ends the stream
    }
    return true;
}

constexpr std::size_t READ_BUDGET = 1024 * 1024;

std::string default_search_path() {
#ifdef _CS_PATH
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
        std::string path(n, '\0');
        ::confstr(_CS_PATH, path.data(), n);
        path.resize(n - 1);
        return path;
    }
#endif
    return "/bin:/usr/bin";
}

bool is_executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string limit_text(milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    std::string fraction = std::to_string(ms % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    return std::to_string(ms / 1000) + "." + fraction + " s";
}

std::optional<fs::path> find_on_path(std::string_view name, const Settings& settings) {
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    const auto path_value = settings.get("PATH");
    const std::string search = path_value ? *path_value : default_search_path();
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos)
            end = search.size();
        const std::string_view dir(search.data() + start, end - start);
        // An empty entry means the working directory, which is nobody's choice of tool.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / name;
            if (is_executable_file(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

CommandResult run_command(const Command& command, const Settings& settings) {
    if (command.argv.empty() || command.argv.front().empty()) {
        throw CommandStartError("cannot run a command without a name");
    }
    const std::string& name = command.argv.front();
    fs::path program;
    if (name.find('/') != std::string::npos) {
        program = name;
    } else if (auto found = find_on_path(name, settings)) {
        program = *found;
    } else {
        throw CommandStartError("cannot run " + name + ": not found on the search path");
    }

    // Everything the child needs is built before it exists: nothing is allocated between
    // the start of the child and its exec.
    std::vector<char*> argv;
    argv.reserve(command.argv.size() + 1);
    for (const auto& a : command.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> environment = settings.environment_block();
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    Pipe out(name);
    Pipe err(name);

    Spawn spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, out.write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, err.write_end.get(), 2);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    platform::spawn_closes_other_descriptors(spawn.actions, flags, 3);
    posix_spawnattr_setflags(&spawn.attributes, flags);
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&spawn.attributes, &none);
    // Signals this process ignores (SIGPIPE) would stay ignored in the child otherwise.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&spawn.attributes, &all);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes,
                                 argv.data(), envp.data());
    if (rc != 0) {
        throw CommandStartError("cannot run " + program.string() + ": " + system_error_text(rc));
    }
    ChildProcess child(pid);
    out.write_end.reset();
    err.write_end.reset();
    ::fcntl(out.read_end.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.read_end.get(), F_SETFL, O_NONBLOCK);

    CommandResult result;
    const auto limit = std::max(command.time_limit, milliseconds(1));
    const auto deadline = Clock::now() + limit;
    bool out_open = true;
    bool err_open = true;
    milliseconds idle_step(1);
    for (;;) {
        if (child.poll_exit()) {
            // What the child wrote before it ended is in the pipes; a helper it left behind
            // may keep them open (and go on writing), so read what is there, at most the cap
            // and one pipe's worth, and stop.
            const std::size_t rest = command.max_output_bytes + 65536;
            if (out_open)
                drain(out.read_end.get(), result.out, command.max_output_bytes, rest);
            if (err_open)
                drain(err.read_end.get(), result.err, command.max_output_bytes, rest);
            result.exit_status = child.status();
            return result;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            child.kill_and_reap();
            throw CommandTimeout(name + " did not finish within " + limit_text(limit) +
                                 " and was stopped");
        }
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        if (out_open)
            fds[count++] = pollfd{out.read_end.get(), POLLIN, 0};
        if (err_open)
            fds[count++] = pollfd{err.read_end.get(), POLLIN, 0};
        // With both pipes open the end shows as end of file; once both are closed the child is
        // only waited for, checked often at first and then less often.
        const milliseconds step = count > 0 ? milliseconds(50) : idle_step;
        if (count == 0)
            idle_step = std::min(idle_step * 2, milliseconds(50));
        const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - now);
        const int wait_ms = static_cast<int>(std::clamp(remaining, milliseconds(1), step).count());
        const int ready = ::poll(fds.data(), count, wait_ms);
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error("waiting for " + name +
                                     " failed: " + system_error_text(errno));
        }
        for (nfds_t i = 0; i < count && ready > 0; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == out.read_end.get()) {
                out_open = drain(fds[i].fd, result.out, command.max_output_bytes, READ_BUDGET);
            } else {
                err_open = drain(fds[i].fd, result.err, command.max_output_bytes, READ_BUDGET);
            }
        }
    }
}

}  // namespace kolmir
