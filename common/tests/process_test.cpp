#include "kolmir/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "kolmir/settings.h"
#include "kolmir/test_support.h"

namespace kolmir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Only PATH: what a command sees of the environment is what the settings hold.
const Settings& system_path_settings() {
    static const Settings& settings = [] {
        static Settings s;
        s.set("PATH", "/usr/bin:/bin");
        return std::cref(s);
    }();
    return settings;
}

CommandResult sh(const std::string& script, std::chrono::milliseconds limit = 10s) {
    return run_command({.argv = {"/bin/sh", "-c", script}, .time_limit = limit},
                       system_path_settings());
}

// Alive and not a zombie waiting for a parent that does not reap (as PID 1 in a container).
bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

void make_script(const fs::path& path, const std::string& body, fs::perms perms) {
    testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, perms);
}

TEST(RunCommand, CapturesBothStreamsAndTheExitStatus) {
    const auto r = sh("printf 'to out'; printf 'to err' >&2; exit 3");
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out, "to out");
    EXPECT_EQ(r.err, "to err");
}

TEST(RunCommand, ArgumentsReachTheCommandUnchangedWithoutAShell) {
    const std::vector<std::string> args = {"a b",       "$HOME", "'quoted'", "\"double\"",
                                           ";rm -rf x", "`id`",  ""};
    std::vector<std::string> argv = {"/usr/bin/printf", "[%s]"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_command({.argv = argv}, system_path_settings());
    EXPECT_EQ(r.out, "[a b][$HOME]['quoted'][\"double\"][;rm -rf x][`id`][]");
}

TEST(RunCommand, EnvironmentComesFromTheSettingsOnly) {
    Settings s;
    s.set("PATH", "/usr/bin:/bin");
    s.set("KOLMIR_PROBE", "value with spaces");
    const auto r = run_command({.argv = {"/usr/bin/env"}}, s);
    EXPECT_EQ(r.out, "KOLMIR_PROBE=value with spaces\nPATH=/usr/bin:/bin\n");
}

TEST(RunCommand, StandardInputIsEmpty) {
    const auto r = run_command({.argv = {"/bin/cat"}, .time_limit = 5s}, system_path_settings());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(RunCommand, SignalDeathReadsAs128PlusTheSignal) {
    EXPECT_EQ(sh("kill -TERM $$").exit_status, 128 + SIGTERM);
}

TEST(RunCommand, LargeOutputOnBothStreamsDoesNotDeadlock) {
    const auto r = sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo end >&2");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.size(), 3000000u);
    EXPECT_EQ(r.err.size(), 2000004u);
}

TEST(RunCommand, OutputBeyondTheCapIsDroppedWhileTheCommandRunsToItsEnd) {
    const auto r =
        run_command({.argv = {"/bin/sh", "-c", "head -c 500000 /dev/zero; echo done >&2"},
                     .max_output_bytes = 1000},
                    system_path_settings());
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_EQ(r.err, "done\n");
}

TEST(RunCommand, TimeLimitKillsTheCommandAndItsHelpersAndReportsIt) {
    TempDir dir;
    const fs::path pid_file = dir / "helper.pid";
    const auto started = std::chrono::steady_clock::now();
    try {
        sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait", 300ms);
        FAIL() << "no time-out";
    } catch (const CommandTimeout& e) {
        EXPECT_STREQ(e.what(), "/bin/sh did not finish within 0.3 s and was stopped");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const pid_t helper = std::stoi(testing::read_file(pid_file));
    EXPECT_TRUE(testing::eventually([&] { return !process_running(helper); }, 2s));
}

TEST(RunCommand, ACommandWritingWithoutPauseStillMeetsItsLimit) {
    EXPECT_THROW(
        run_command({.argv = {"/usr/bin/yes"}, .time_limit = 300ms, .max_output_bytes = 1000},
                    system_path_settings()),
        CommandTimeout);
}

TEST(RunCommand, EndsWhenTheCommandEndsEvenIfAHelperKeepsThePipesOpen) {
    const auto started = std::chrono::steady_clock::now();
    const auto r = sh("sleep 30 & echo $!; echo bye >&2", 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(r.err, "bye\n");
    const pid_t helper = std::stoi(r.out);
    ::kill(helper, SIGKILL);  // ours to end: the command left it behind
}

TEST(RunCommand, InheritsNoDescriptorsAndNoIgnoredSignals) {
    TempDir dir;
    // Left open without close-on-exec on purpose, as a library might.
    const int leaked = ::open((dir / "leak").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leaked, 3);
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    // The shell's own descriptors, listed while it waits for ls (a simple command: no pipes).
    const auto fds = sh("ls -1 /proc/$$/fd");
    const auto status =
        run_command({.argv = {"/bin/grep", "SigIgn", "/proc/self/status"}}, system_path_settings());
    ::signal(SIGPIPE, previous);
    ::close(leaked);
    EXPECT_EQ(fds.out, "0\n1\n2\n");
    const std::string prefix = "SigIgn:\t";
    ASSERT_EQ(status.out.substr(0, prefix.size()), prefix) << status.out;
    const unsigned long long ignored = std::stoull(status.out.substr(prefix.size()), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status.out;
}

TEST(RunCommand, CommandsThatCannotStartNameTheProblem) {
    TempDir dir;
    make_script(dir / "not-executable", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
    Settings s;
    s.set("PATH", dir.path().string());
    struct Case {
        std::string program;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no-such-tool", "cannot run no-such-tool: not found on the search path"},
        {"not-executable", "cannot run not-executable: not found on the search path"},
        {(dir / "absent").string(),
         "cannot run " + (dir / "absent").string() + ": No such file or directory"},
        {(dir / "not-executable").string(),
         "cannot run " + (dir / "not-executable").string() + ": Permission denied"},
        {"", "cannot run a command without a name"},
    };
    for (const auto& c : cases) {
        try {
            run_command({.argv = {c.program}}, s);
            ADD_FAILURE() << c.program << " started";
        } catch (const CommandStartError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(FindOnPath, TakesTheFirstExecutableFileInTheSettingsPath) {
    TempDir dir;
    const auto exec = fs::perms::owner_all;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "c");
    fs::create_directories(dir / "b" / "tool-dir" / "tool");  // a directory is no command
    make_script(dir / "a" / "tool", "exit 0", fs::perms::owner_read);
    make_script(dir / "c" / "tool", "echo from-c", exec);
    make_script(dir / "b" / "other", "exit 0", exec);

    Settings s;
    const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
    s.set("PATH", "relative/dir::" + a + ":" + b + "/tool-dir:" + c + ":" + b);
    EXPECT_EQ(find_on_path("tool", s), dir / "c" / "tool");
    EXPECT_EQ(find_on_path("other", s), dir / "b" / "other");
    EXPECT_EQ(find_on_path("missing", s), std::nullopt);
    EXPECT_EQ(find_on_path("a/tool", s), std::nullopt);
    EXPECT_EQ(run_command({.argv = {"tool"}}, s).out, "from-c\n");

    s.set("PATH", "");
    EXPECT_EQ(find_on_path("tool", s), std::nullopt);
}

TEST(RunCommand, ManyThreadsAtOnceEachGetTheirOwnOutput) {
    std::vector<std::thread> threads;
    std::vector<std::string> outs(8);
    for (std::size_t i = 0; i < outs.size(); ++i) {
        threads.emplace_back([i, &outs] {
            for (int round = 0; round < 5; ++round) {
                const auto r =
                    sh("printf " + std::to_string(i) + "; printf e" + std::to_string(i) + " >&2");
                outs[i] += r.out + r.err + ";";
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < outs.size(); ++i) {
        std::string expected;
        for (int round = 0; round < 5; ++round) {
            expected += std::to_string(i) + "e" + std::to_string(i) + ";";
        }
        EXPECT_EQ(outs[i], expected);
    }
}

TEST(LimitText, WholeSecondsAndFractions) {
    EXPECT_EQ(limit_text(5s), "5 s");
    EXPECT_EQ(limit_text(250ms), "0.25 s");
    EXPECT_EQ(limit_text(1005ms), "1.005 s");
    EXPECT_EQ(limit_text(20500ms), "20.5 s");
}

// The tests' own child processes: one file for both streams keeps every line of both, in order
// (the stand-ins and stacks whose output tests read write to it from several processes).
TEST(TestChild, BothStreamsIntoOneFileKeepEveryLineInOrder) {
    TempDir dir;
    const fs::path out = dir.path() / "out.txt";
    testing::Child child({.argv = {"/bin/sh", "-c",
                                   "echo one; echo two >&2; echo three; (echo four >&2) & wait"},
                          .env = {"PATH=/usr/bin:/bin"},
                          .stdout_path = out,
                          .stderr_path = out});
    ASSERT_EQ(child.wait(10s), 0);
    EXPECT_EQ(testing::read_file(out), "one\ntwo\nthree\nfour\n");
}

}  // namespace
}  // namespace kolmir
