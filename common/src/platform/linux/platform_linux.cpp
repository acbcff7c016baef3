// Linux forms of kolmir/platform.h.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kolmir/platform.h"

namespace kolmir::platform {

int make_cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

int make_cloexec_socket(int domain, int type, int protocol) {
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int accept_cloexec(int listening_fd) {
    return ::accept4(listening_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

ssize_t send_without_sigpipe(int fd, const void* data, std::size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL);
}

void spawn_closes_other_descriptors(posix_spawn_file_actions_t& actions, short& /*flags*/,
                                    int lowest) {
    // glibc 2.34 and later: the child closes them itself, without a list of what is open.
    posix_spawn_file_actions_addclosefrom_np(&actions, lowest);
}

std::filesystem::path executable_path(std::error_code& error) {
    // Names the file that was executed (a hard link keeps its own name), whatever argv[0] says.
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

}  // namespace kolmir::platform
