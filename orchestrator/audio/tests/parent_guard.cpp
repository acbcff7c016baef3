// kolmir-test-parent-guard PROGRAM ARGS...: runs PROGRAM (found on PATH) so that it gets SIGTERM
// when the thread that started it goes away. Tests start the JACK server and the feed through it,
// so a test process that dies early (an assertion, a sanitizer's halt) leaves nothing running.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kolmir-test-parent-guard PROGRAM [ARGS...]\n");
        return 2;
    }
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        std::perror("prctl");
        return 1;
    }
    if (getppid() != parent)
        return 1;  // the parent is already gone
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "kolmir-test-parent-guard: cannot run %s: %s\n", argv[1],
                 std::strerror(errno));
    return 127;
}
