// Stand-in for the orchestrator in the shell's tests. It reports how it was started and how it
// was asked to stop into the file named by KOLMIR_STANDIN_REPORT (one line per event):
//   started pid=<pid> argc=<n> mark=<KOLMIR_STANDIN_MARK> cwd=<dir>
//   sigterm
//   lifeline fd=<n>     (when started with a lifeline: KOLMIR_LIFELINE_FD names an open pipe)
//   lifeline closed     (its write end closed: like the real orchestrator, it then exits 0)
// Like the real orchestrator it exits 0 on SIGTERM; with KOLMIR_STANDIN_IGNORE_TERM=1 it ignores
// SIGTERM so that only SIGKILL ends it. It ends itself after two minutes so that a broken test
// can never leave it running for long.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int report_fd = -1;  // written from the signal handler: plain write(2) only

void report(const std::string& line) {
    if (report_fd >= 0) {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = ::write(report_fd, text.data(), text.size());
    }
}

void on_sigterm(int) {
    static constexpr char LINE[] = "sigterm\n";
    if (report_fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(report_fd, LINE, sizeof LINE - 1);
    }
    _exit(0);
}

}  // namespace

int main(int argc, char**) {
    if (const char* path = std::getenv("KOLMIR_STANDIN_REPORT")) {
        report_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    const char* ignore = std::getenv("KOLMIR_STANDIN_IGNORE_TERM");
    if (ignore != nullptr && std::strcmp(ignore, "1") == 0) {
        ::signal(SIGTERM, SIG_IGN);
    } else {
        ::signal(SIGTERM, &on_sigterm);
    }
    char cwd[PATH_MAX] = "";
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        std::strcpy(cwd, "?");
    }
    const char* mark = std::getenv("KOLMIR_STANDIN_MARK");
    report("started pid=" + std::to_string(::getpid()) + " argc=" + std::to_string(argc) +
           " mark=" + (mark != nullptr ? mark : "") + " cwd=" + cwd);
    std::fprintf(stderr, "[standin] up\n");
    ::alarm(120);
    int lifeline = -1;
    if (const char* fd_text = std::getenv("KOLMIR_LIFELINE_FD")) {
        struct stat info {};
        const int fd = std::atoi(fd_text);
        if (fd > 2 && ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
            lifeline = fd;
            report("lifeline fd=" + std::to_string(fd));
        }
    }
    for (;;) {
        if (lifeline < 0) {
            ::pause();
            continue;
        }
        char byte = 0;
        const ssize_t n = ::read(lifeline, &byte, 1);
        if (n == 0) {
            report("lifeline closed");
            _exit(0);
        }
    }
}
