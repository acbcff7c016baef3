// Pipes and sockets of kolmir/platform.h, built against whichever form the target links: the
// native one, and on Linux also the portable one, so that form is compiled and run here too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kolmir/platform.h"

namespace kolmir {
namespace {

bool close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

TEST(PlatformPipe, BothEndsAreCloseOnExecAndCarryBytes) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(platform::make_cloexec_pipe(fds), 0) << errno;
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    EXPECT_NE(fds[0], fds[1]);
    for (int fd : fds)
        EXPECT_TRUE(close_on_exec(fd)) << "descriptor " << fd;
    const std::string sent = "lifeline";
    ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ::close(fds[1]);
    std::string received(64, '\0');
    const ssize_t n = ::read(fds[0], received.data(), received.size());
    ASSERT_EQ(n, static_cast<ssize_t>(sent.size()));
    received.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(received, sent);
    // The write end is closed: the reader sees the end, as the orchestrator's lifeline does.
    EXPECT_EQ(::read(fds[0], received.data(), received.size()), 0);
    ::close(fds[0]);
}

TEST(PlatformPipe, FailsWithErrnoWhenTheDescriptorTableIsFull) {
    // A low limit for a moment, filled up to its end, so the failure path is taken for real.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    const int open_error = errno;
    int fds[2] = {-1, -1};
    errno = 0;
    const int rc = platform::make_cloexec_pipe(fds);
    const int pipe_error = errno;
    // One free slot is not enough for a pipe either.
    ::close(held.back());
    held.pop_back();
    errno = 0;
    const int rc_one_free = platform::make_cloexec_pipe(fds);
    const int one_free_error = errno;
    for (int fd : held)
        ::close(fd);
    for (int result : {rc, rc_one_free}) {
        if (result == 0) {
            ::close(fds[0]);
            ::close(fds[1]);
        }
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(open_error, EMFILE);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(pipe_error, EMFILE);
    EXPECT_EQ(rc_one_free, -1);
    EXPECT_EQ(one_free_error, EMFILE);
}

TEST(PlatformSocket, ListeningAndAcceptedSocketsAreCloseOnExec) {
    const int listener = platform::make_cloexec_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0) << errno;
    EXPECT_TRUE(close_on_exec(listener));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = platform::accept_cloexec(listener);
    ASSERT_GE(accepted, 0) << errno;
    EXPECT_TRUE(close_on_exec(accepted));
    EXPECT_FALSE(close_on_exec(client));  // the check itself tells the two apart
    ASSERT_EQ(::write(client, "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(accepted, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    ::close(client);
    ::close(accepted);
    ::close(listener);
}

TEST(PlatformSocket, AcceptFailsWithErrnoOnASocketThatDoesNotListen) {
    const int fd = platform::make_cloexec_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(platform::accept_cloexec(fd), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(fd);
}

TEST(PlatformSocket, SendingToAPeerThatHasGoneIsEpipeNotSigpipe) {
    // SIGPIPE at its default (ending the process) for the test, whatever started us.
    const auto previous = ::signal(SIGPIPE, SIG_DFL);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const std::string bytes = "hello";
    EXPECT_EQ(platform::send_without_sigpipe(ends[0], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    ::close(ends[1]);
    errno = 0;
    const ssize_t sent = platform::send_without_sigpipe(ends[0], bytes.data(), bytes.size());
    const int error = errno;
    ::close(ends[0]);
    ::signal(SIGPIPE, previous);
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(error, EPIPE);
}

}  // namespace
}  // namespace kolmir
