#pragma once
// The few operating-system calls that differ between Linux and macOS, in one place. Each function
// has a Linux form (src/platform/linux) and a form for macOS and other POSIX systems
// (src/platform/posix, src/platform/macos); CMake picks one set at configure time, so no other
// file needs to know which system it is built for.

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace kolmir::platform {

// A pipe with both ends close-on-exec. Returns 0, or -1 with errno set. On Linux the ends are
// close-on-exec from the start; elsewhere they are marked right after, and the commands we start
// are spawned with only the descriptors they are given (spawn_closes_other_descriptors), so a
// command started by another thread in between inherits nothing either.
int make_cloexec_pipe(int fds[2]);

// socket() and accept() with the new descriptor close-on-exec (the same caveat as above outside
// Linux). -1 with errno set on failure.
int make_cloexec_socket(int domain, int type, int protocol);
int accept_cloexec(int listening_fd);

// send() that reports a peer that has gone as EPIPE instead of raising SIGPIPE.
ssize_t send_without_sigpipe(int fd, const void* data, std::size_t size);

// Makes a child started with these file actions and attributes begin with no descriptor at or
// above `lowest` other than those the file actions put there; descriptors below `lowest` stay as
// this process has them (or as the file actions set them). `flags` are the attribute flags the
// caller will pass to posix_spawnattr_setflags.
void spawn_closes_other_descriptors(posix_spawn_file_actions_t& actions, short& flags,
                                    int lowest);

// The file this process was started from, symbolic links resolved; empty with `error` set when
// the system cannot tell.
std::filesystem::path executable_path(std::error_code& error);

}  // namespace kolmir::platform
