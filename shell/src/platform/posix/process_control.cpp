// Process control with posix_spawn and waitpid.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kolmir/platform.h"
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

// The descriptor number under which the orchestrator finds the read end of its lifeline.
constexpr int LIFELINE_CHILD_FD = 3;
constexpr char LIFELINE_SETTING[] = "KOLMIR_LIFELINE_FD";

// Our environment with the lifeline setting pointing at the child's descriptor.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    const std::string prefix = std::string(LIFELINE_SETTING) + "=";
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back(prefix + std::to_string(LIFELINE_CHILD_FD));
    return env;
}

// Every child gets a lifeline: the read end of a pipe whose write end only this process holds
// (close-on-exec, so no other program we start keeps it). When this process ends in any way, a
// crash or SIGKILL included, the system closes the write end and the orchestrator stops itself.
//
// Threads: called from the main thread only (setup step and exit sequence).
class PosixProcessControl final : public ProcessControl {
  public:
    ~PosixProcessControl() override {
        for (const auto& [pid, fd] : lifelines_) {
            ::close(fd);
        }
    }

    SpawnResult spawn(const std::filesystem::path& program) override {
        int lifeline[2] = {-1, -1};
        if (kolmir::platform::make_cloexec_pipe(lifeline) != 0) {
            return {std::nullopt, std::strerror(errno)};
        }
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
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // (dup2 onto the child's number also clears close-on-exec there.)
        posix_spawn_file_actions_adddup2(&actions, lifeline[0], LIFELINE_CHILD_FD);
        // Standard streams and the lifeline are inherited; the display connection and the web
        // engine's sockets are not the orchestrator's business.
        kolmir::platform::spawn_closes_other_descriptors(actions, flags, LIFELINE_CHILD_FD + 1);
        posix_spawnattr_setflags(&attr, flags);
        const std::string path = program.native();
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        std::vector<std::string> env = child_environment();
        std::vector<char*> envp;
        for (auto& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(lifeline[0]);
        if (rc != 0) {
            ::close(lifeline[1]);
            return {std::nullopt, std::strerror(rc)};
        }
        lifelines_[pid] = lifeline[1];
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
                release_lifeline(pid);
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
        release_lifeline(pid);
    }

  private:
    void release_lifeline(pid_t pid) {
        const auto it = lifelines_.find(pid);
        if (it != lifelines_.end()) {
            ::close(it->second);
            lifelines_.erase(it);
        }
    }

    std::map<pid_t, int> lifelines_;  // child pid → write end of its lifeline
};

}  // namespace

std::unique_ptr<ProcessControl> create_process_control() {
    return std::make_unique<PosixProcessControl>();
}

}  // namespace kolmir::shell::platform
