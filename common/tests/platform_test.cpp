// The native form of kolmir/platform.h: the executable's own path and the descriptors a spawned
// child starts with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kolmir/platform.h"

extern char** environ;

namespace kolmir {
namespace {

namespace fs = std::filesystem;

TEST(PlatformExecutablePath, NamesThisTestProgram) {
    std::error_code error;
    const fs::path path = platform::executable_path(error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(path.is_absolute()) << path;
    EXPECT_EQ(fs::canonical(path), fs::canonical(KOLMIR_TEST_SELF_EXE));
}

// A descriptor number from 5 to 9 (what sh can name in a redirection) that is free here.
int free_low_descriptor() {
    for (int fd = 9; fd >= 5; --fd) {
        if (::fcntl(fd, F_GETFD) == -1)
            return fd;
    }
    return -1;
}

// Whether /bin/sh, spawned with the platform's closing from `lowest`, finds `fd` open.
std::string child_sees(int fd, int lowest) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    short flags = 0;
    platform::spawn_closes_other_descriptors(actions, flags, lowest);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, flags);
    const std::string script = "if { true >&" + std::to_string(fd) +
                               "; } 2>/dev/null; then exit 10; else exit 20; fi";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes,
                                 const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        return "spawn failed: " + std::to_string(rc);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status))
        return "child ended abnormally";
    switch (WEXITSTATUS(status)) {
        case 10: return "open";
        case 20: return "closed";
        default: return "exit " + std::to_string(WEXITSTATUS(status));
    }
}

TEST(PlatformSpawn, ChildStartsWithoutDescriptorsFromLowestOn) {
    const int fd = free_low_descriptor();
    ASSERT_GE(fd, 5) << "no free descriptor from 5 to 9";
    // Inheritable on purpose, as a library might leave one.
    const int opened = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(opened, 0);
    ASSERT_EQ(::dup2(opened, fd), fd);
    ::close(opened);
    const std::string closed_from_three = child_sees(fd, 3);
    const std::string closed_from_above = child_sees(fd, fd + 1);
    const std::string standard_output = child_sees(1, 3);
    ::close(fd);
    EXPECT_EQ(closed_from_three, "closed");
    EXPECT_EQ(closed_from_above, "open");
    EXPECT_EQ(standard_output, "open");
}

}  // namespace
}  // namespace kolmir
