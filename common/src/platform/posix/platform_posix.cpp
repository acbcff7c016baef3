// macOS (and other POSIX) forms of kolmir/platform.h; executable_path is in macos/.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kolmir/platform.h"

namespace kolmir::platform {

namespace {

// Marks a new descriptor close-on-exec; closes it when that fails. Returns fd, or -1.
int with_cloexec(int fd) {
    if (fd < 0)
        return -1;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

// No pipe2, SOCK_CLOEXEC or accept4 here. Between the call and fcntl() another thread's
// posix_spawn could see the descriptor without the flag; ours spawn with
// spawn_closes_other_descriptors, which closes it anyway.
int make_cloexec_pipe(int fds[2]) {
    if (::pipe(fds) != 0)
        return -1;
    if (with_cloexec(fds[0]) < 0) {
        const int saved = errno;
        ::close(fds[1]);
        errno = saved;
        return -1;
    }
    if (with_cloexec(fds[1]) < 0) {
        const int saved = errno;
        ::close(fds[0]);
        errno = saved;
        return -1;
    }
    return 0;
}

int make_cloexec_socket(int domain, int type, int protocol) {
    return with_cloexec(::socket(domain, type, protocol));
}

int accept_cloexec(int listening_fd) {
    return with_cloexec(::accept(listening_fd, nullptr, nullptr));
}

ssize_t send_without_sigpipe(int fd, const void* data, std::size_t size) {
#ifdef SO_NOSIGPIPE
    // macOS: no MSG_NOSIGNAL, but the socket can be told once (again each time: it is cheap).
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
    return ::send(fd, data, size, 0);
#else
    return ::send(fd, data, size, MSG_NOSIGNAL);
#endif
}

void spawn_closes_other_descriptors(posix_spawn_file_actions_t& actions, short& flags,
                                    int lowest) {
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    // macOS: the child keeps only what the file actions name, so the descriptors below `lowest`
    // that this process has open are named as inherited (naming a closed one fails the spawn).
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    for (int fd = 0; fd < lowest; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            posix_spawn_file_actions_addinherit_np(&actions, fd);
    }
#else
    // Nothing closes descriptors for us here: those we open are close-on-exec, which is the most
    // a portable program can do.
    (void)actions;
    (void)flags;
    (void)lowest;
#endif
}

}  // namespace kolmir::platform
