#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "orchestrator_child.h"
#include "platform/platform.h"

namespace kolmir::shell {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string DEV_MODE_TAIL = " \u2014 dev mode, NOT spawning (run it manually on :8770)";

// Records the calls the state machine makes; answers as scripted.
class FakeProcesses final : public ProcessControl {
  public:
    std::vector<std::string> calls;
    SpawnResult spawn_result{ChildHandle{4242}, {}};
    bool exits_on_request = true;
    bool throw_on_stop = false;

    SpawnResult spawn(const fs::path& program) override {
        calls.push_back("spawn " + program.string());
        return spawn_result;
    }
    void request_stop(const ChildHandle& c) override {
        calls.push_back("stop " + std::to_string(c.pid));
        if (throw_on_stop) {
            throw std::runtime_error("signal failed");
        }
    }
    bool wait_for_exit(const ChildHandle& c, milliseconds timeout) override {
        calls.push_back("wait " + std::to_string(c.pid) + " " + std::to_string(timeout.count()) +
                        "ms");
        return exits_on_request;
    }
    void kill_and_reap(const ChildHandle& c) override {
        calls.push_back("kill " + std::to_string(c.pid));
    }
};

struct Lines {
    std::vector<std::string> lines;
    LogSink sink() {
        return [this](std::string_view m) { lines.emplace_back(m); };
    }
};

class SetupStep : public ::testing::Test {
  protected:
    fs::path orchestrator() const { return orchestrator_path(dir_.path()); }
    void run(const ResourceDirResult& where) {
        run_setup_step(state_, processes_, where, log_.sink());
    }
    void run() { run({dir_.path(), {}}); }

    testing::TempDir dir_;
    OrchestratorState state_;
    FakeProcesses processes_;
    Lines log_;
};

TEST_F(SetupStep, StartsAPresentOrchestratorAndHoldsItsPid) {
    dir_.write("orchestrator/orchestrator", "#!/bin/sh\n", testing::EXECUTABLE);
    EXPECT_FALSE(state_.pid());  // before the setup step
    run();
    EXPECT_EQ(processes_.calls, std::vector<std::string>{"spawn " + orchestrator().string()});
    EXPECT_EQ(log_.lines,
              (std::vector<std::string>{"spawning orchestrator: " + orchestrator().string(),
                                        "orchestrator spawned with pid 4242"}));
    EXPECT_EQ(state_.pid(), 4242u);
}

TEST_F(SetupStep, MissingOrchestratorIsDevMode) {
    run();
    EXPECT_TRUE(processes_.calls.empty());
    EXPECT_EQ(log_.lines, std::vector<std::string>{"no bundled orchestrator at " +
                                                   orchestrator().string() + DEV_MODE_TAIL});
    EXPECT_FALSE(state_.pid());
}

TEST_F(SetupStep, ADanglingLinkCountsAsMissing) {
    fs::create_directories(dir_.path() / "orchestrator");
    fs::create_symlink(dir_.path() / "gone", orchestrator());
    run();
    EXPECT_TRUE(processes_.calls.empty());
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_TRUE(log_.lines[0].starts_with("no bundled orchestrator at ")) << log_.lines[0];
}

TEST_F(SetupStep, AnyEntryCountsAsPresentAndASpawnFailureIsLogged) {
    fs::create_directories(orchestrator());  // a directory: present, but cannot run
    processes_.spawn_result = {std::nullopt, "Permission denied"};
    run();
    EXPECT_EQ(processes_.calls, std::vector<std::string>{"spawn " + orchestrator().string()});
    EXPECT_EQ(log_.lines,
              (std::vector<std::string>{"spawning orchestrator: " + orchestrator().string(),
                                        "failed to spawn orchestrator: Permission denied"}));
    EXPECT_FALSE(state_.pid());
}

TEST_F(SetupStep, UnresolvedResourceDirIsLoggedAndLeavesNoChild) {
    run(ResourceDirResult{std::nullopt, "cannot read /proc/self/exe: No such file or directory"});
    EXPECT_TRUE(processes_.calls.empty());
    EXPECT_EQ(log_.lines, std::vector<std::string>{"failed to resolve resource dir: cannot read "
                                                   "/proc/self/exe: No such file or directory"});
    EXPECT_FALSE(state_.pid());
}

struct ExitCase {
    const char* label;
    bool exits_on_request;
    std::vector<std::string> calls;
};

class ExitSequence : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitSequence, StopsTheChildOnceWithOneKillLine) {
    OrchestratorState state;
    state.store(ChildHandle{77});
    FakeProcesses processes;
    processes.exits_on_request = GetParam().exits_on_request;
    Lines log;
    // Both exit events arrive on a normal quit; only the first finds a child.
    run_exit_sequence(state, processes, log.sink());
    run_exit_sequence(state, processes, log.sink());
    EXPECT_EQ(processes.calls, GetParam().calls);
    EXPECT_EQ(log.lines, std::vector<std::string>{"killing orchestrator pid 77"});
    EXPECT_FALSE(state.pid());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitSequence,
    ::testing::Values(ExitCase{"ends_after_sigterm", true, {"stop 77", "wait 77 5000ms"}},
                      ExitCase{"ignores_sigterm", false, {"stop 77", "wait 77 5000ms", "kill 77"}}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(ExitSequenceWithoutChild, DoesNothing) {
    OrchestratorState state;
    FakeProcesses processes;
    Lines log;
    run_exit_sequence(state, processes, log.sink());
    EXPECT_TRUE(processes.calls.empty());
    EXPECT_TRUE(log.lines.empty());
}

TEST(OrchestratorStateLock, AFailedHolderLeavesPidNullAndLaterExitsInert) {
    OrchestratorState state;
    state.store(ChildHandle{91});
    FakeProcesses processes;
    processes.throw_on_stop = true;
    Lines log;
    EXPECT_THROW(run_exit_sequence(state, processes, log.sink()), std::runtime_error);
    EXPECT_FALSE(state.pid());
    processes.calls.clear();
    run_exit_sequence(state, processes, log.sink());
    EXPECT_TRUE(processes.calls.empty());
    EXPECT_EQ(log.lines, std::vector<std::string>{"killing orchestrator pid 91"});
}

TEST(OrchestratorStateLock, StoringAgainDropsTheOldHandleWithoutStoppingIt) {
    OrchestratorState state;
    FakeProcesses processes;
    state.store(ChildHandle{1});
    state.store(ChildHandle{2});
    EXPECT_EQ(state.pid(), 2u);
    EXPECT_TRUE(processes.calls.empty());
}

// The POSIX process control against real processes.
class PosixChild : public ::testing::Test {
  protected:
    ~PosixChild() override {
        // Never leave a test child behind, whatever failed.
        for (pid_t pid : started_) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {  // still ours and running
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    std::optional<ChildHandle> spawn(const fs::path& program) {
        SpawnResult r = processes_->spawn(program);
        if (r.child) {
            started_.push_back(static_cast<pid_t>(r.child->pid));
        }
        return r.child;
    }
    static bool running(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

    testing::TempDir dir_;
    std::unique_ptr<ProcessControl> processes_ = platform::create_process_control();
    std::vector<pid_t> started_;
};

TEST_F(PosixChild, InheritsEnvironmentAndDirectoryAndGetsNoArguments) {
    const auto report = dir_.path() / "report";
    const auto script = dir_.write(
        "child.sh",
        "#!/bin/sh\nprintf '%s|%s|%s' \"$#\" \"$KOLMIR_TEST_MARK\" \"$(pwd)\" > '" +
            report.string() + ".tmp'\nmv '" + report.string() + ".tmp' '" + report.string() + "'\n",
        testing::EXECUTABLE);
    ::setenv("KOLMIR_TEST_MARK", "mark with blanks \xE2\x80\x94 and dash", 1);
    const auto child = spawn(script);
    ::unsetenv("KOLMIR_TEST_MARK");
    ASSERT_TRUE(child);
    ASSERT_TRUE(processes_->wait_for_exit(*child, milliseconds(5000)));
    EXPECT_EQ(testing::read_text(report),
              "0|mark with blanks \xE2\x80\x94 and dash|" + fs::current_path().string());
}

TEST_F(PosixChild, SpawnFailuresCarryTheSystemsErrorText) {
    const auto plain = dir_.write("not-executable", "#!/bin/sh\n");
    EXPECT_EQ(processes_->spawn(plain).error, "Permission denied");
    const auto garbage = dir_.write("garbage",
                                    "\x7f"
                                    "ELF-not-really",
                                    testing::EXECUTABLE);
    EXPECT_EQ(processes_->spawn(garbage).error, "Exec format error");
    EXPECT_EQ(processes_->spawn(dir_.path() / "missing").error, "No such file or directory");
}

TEST_F(PosixChild, ExitSequenceEndsAChildThatHonoursSigterm) {
    const auto script = dir_.write("child.sh", "#!/bin/sh\nexec sleep 30\n", testing::EXECUTABLE);
    OrchestratorState state;
    state.store(spawn(script));
    const auto pid = state.pid();
    ASSERT_TRUE(pid);
    Lines log;
    const auto start = std::chrono::steady_clock::now();
    run_exit_sequence(state, *processes_, log.sink(), milliseconds(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
    EXPECT_FALSE(running(*pid));  // ended and reaped: not even a zombie is left
}

TEST_F(PosixChild, ExitSequenceKillsAChildThatIgnoresSigtermAfterTheGrace) {
    const auto ready = dir_.path() / "ready";
    const auto script = dir_.write(
        "child.sh", "#!/bin/sh\ntrap '' TERM\ntouch '" + ready.string() + "'\nexec sleep 30\n",
        testing::EXECUTABLE);
    OrchestratorState state;
    state.store(spawn(script));
    const auto pid = state.pid();
    ASSERT_TRUE(pid);
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(ready));
    Lines log;
    const auto start = std::chrono::steady_clock::now();
    run_exit_sequence(state, *processes_, log.sink(), milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, milliseconds(3000));
    EXPECT_FALSE(running(*pid));
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(PosixChild, ExitSequenceCollectsAChildThatAlreadyEnded) {
    const auto script = dir_.write("child.sh", "#!/bin/sh\nexit 3\n", testing::EXECUTABLE);
    OrchestratorState state;
    state.store(spawn(script));
    const auto pid = state.pid();
    ASSERT_TRUE(pid);
    std::this_thread::sleep_for(milliseconds(200));  // a zombie by now
    Lines log;
    run_exit_sequence(state, *processes_, log.sink(), milliseconds(5000));
    EXPECT_FALSE(running(*pid));
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"killing orchestrator pid " + std::to_string(*pid)});
}

}  // namespace
}  // namespace kolmir::shell
