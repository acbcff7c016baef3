#pragma once
// The orchestrator child as the shell sees it: where it lies, the state that holds it, the setup
// step that starts it and the exit sequence that stops it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "log.h"
#include "process_control.h"

namespace kolmir::shell {

// How long the orchestrator gets after SIGTERM to store a running call and exit before it is
// killed.
inline constexpr std::chrono::milliseconds ORCHESTRATOR_STOP_GRACE{5000};

// The one application-wide holder of the child handle. The handle is written once by the setup
// step and taken once by the exit sequence; the IPC command only reads it. Those run on the main
// thread today, but the mutex keeps the handle consistent whichever thread an IPC layer uses.
class OrchestratorState {
  public:
    // The held child's pid; nothing when the state is empty or when an earlier holder of the
    // lock failed while holding it.
    std::optional<std::uint32_t> pid() const;

    // Replaces the content. An earlier handle is dropped without stopping its process.
    void store(std::optional<ChildHandle> child);

    // Runs fn(std::optional<ChildHandle>&) under the lock. Does nothing and returns false when
    // an earlier holder failed; if fn throws, the state is marked failed and the exception
    // propagates.
    template <class Fn>
    bool with_lock(Fn&& fn) {
        std::lock_guard lock(mutex_);
        if (failed_) {
            return false;
        }
        try {
            fn(child_);
        } catch (...) {
            failed_ = true;
            throw;
        }
        return true;
    }

  private:
    mutable std::mutex mutex_;
    bool failed_ = false;               // guarded by mutex_
    std::optional<ChildHandle> child_;  // guarded by mutex_
};

// Where the resource directory came from, or why it could not be found.
struct ResourceDirResult {
    std::optional<std::filesystem::path> dir;
    std::string error;
};

// <resource dir>/orchestrator/orchestrator
std::filesystem::path orchestrator_path(const std::filesystem::path& resource_dir);

// Starts the orchestrator if it is present and stores the outcome in `state`. Never fails the
// application: every failure is one log line and an empty state.
void run_setup_step(OrchestratorState& state, ProcessControl& processes,
                    const ResourceDirResult& resource_dir, const LogSink& log);

// Takes the child out of the state and stops it: SIGTERM, up to `grace` for it to end, then
// SIGKILL; it is always reaped. Prints the kill line once per child; a second call finds the
// state empty and does nothing. The lock is held until the child is gone.
void run_exit_sequence(OrchestratorState& state, ProcessControl& processes, const LogSink& log,
                       std::chrono::milliseconds grace = ORCHESTRATOR_STOP_GRACE);

}  // namespace kolmir::shell
