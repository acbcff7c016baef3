// kolmir-test-parent-guard PROGRAM ARGS...: runs PROGRAM (found on PATH) as its child and ends it
// when the thread that started the guard goes away, or when the guard gets SIGTERM/SIGINT:
// SIGTERM first, SIGKILL after 3 s (a JACK server whose client died mid-cycle may never finish
// its own shutdown). Tests start the JACK server and the feed through it, so a test process that
// dies early (an assertion, a sanitizer's halt) leaves nothing running. Exits with the program's
// status (128 + signal when it was killed).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int exit_code(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kolmir-test-parent-guard PROGRAM [ARGS...]\n");
        return 2;
    }
    const pid_t parent = getppid();
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGCHLD);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
        return 1;  // cannot watch the parent, or it is already gone

    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &signals, nullptr);
        execvp(argv[1], argv + 1);
        std::fprintf(stderr, "kolmir-test-parent-guard: cannot run %s: %s\n", argv[1],
                     std::strerror(errno));
        _exit(127);
    }

    int status = 0;
    for (;;) {
        const int sig = sigwaitinfo(&signals, nullptr);
        if (sig == SIGCHLD) {
            if (waitpid(child, &status, WNOHANG) == child)
                return exit_code(status);
            continue;
        }
        if (sig == SIGTERM || sig == SIGINT)
            break;
    }
    kill(child, SIGTERM);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 3;
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child)
            return exit_code(status);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
            break;
        timespec wait{0, 50 * 1000 * 1000};
        sigtimedwait(&chld, nullptr, &wait);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return exit_code(status);
}
