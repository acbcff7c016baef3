// Process control with posix_spawn and waitpid.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/platform.h"

extern char** environ;

namespace kolmir::shell::platform {
namespace {

// Waits without blocking; true when the child has ended and is reaped, or is not our child to
// wait for (already reaped, or never ours).
bool try_reap(pid_t pid) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return true;
        }
        if (r == 0) {
            return false;
        }
        if (errno != EINTR) {
            return true;  // ECHILD
        }
    }
}

class PosixProcessControl final : public ProcessControl {
  public:
    SpawnResult spawn(const std::filesystem::path& program) override {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // The toolkit may block or catch signals in this process; the child starts with an empty
        // mask and default handlers so that SIGTERM reaches the orchestrator's own handling.
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attr, &empty);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
            sigaddset(&defaults, sig);
        }
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Standard streams are inherited; the display connection and the web engine's sockets
        // are not the orchestrator's business.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
        const std::string path = program.native();
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            return {std::nullopt, std::strerror(rc)};
        }
        return {ChildHandle{static_cast<std::uint32_t>(pid)}, {}};
    }

    void request_stop(const ChildHandle& child) override {
        ::kill(static_cast<pid_t>(child.pid), SIGTERM);
    }

    bool wait_for_exit(const ChildHandle& child, std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const auto pid = static_cast<pid_t>(child.pid);
        for (;;) {
            if (try_reap(pid)) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void kill_and_reap(const ChildHandle& child) override {
        const auto pid = static_cast<pid_t>(child.pid);
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
};

}  // namespace

std::unique_ptr<ProcessControl> create_process_control() {
    return std::make_unique<PosixProcessControl>();
}

}  // namespace kolmir::shell::platform
