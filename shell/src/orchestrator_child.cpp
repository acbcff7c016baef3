/*
 * Starts the orchestrator process and stops it again, with OrchestratorState carrying the handle
 * between the two steps. Setup stores what it spawned, and the exit sequence empties the state and
 * ends that process. Process work goes through ProcessControl and messages through the log sink.
 */
#include "orchestrator_child.h"

#include <system_error>

namespace kolmir::shell {

std::optional<std::uint32_t> OrchestratorState::pid() const {
    std::lock_guard lock(mutex_);
    if (failed_ || !child_) {
        return std::nullopt;
    }
    return child_->pid;
}

void OrchestratorState::store(std::optional<ChildHandle> child) {
    with_lock([&](std::optional<ChildHandle>& held) { held = child; });
}

std::filesystem::path orchestrator_path(const std::filesystem::path& resource_dir) {
    return resource_dir / "orchestrator" / "orchestrator";
}

void run_setup_step(OrchestratorState& state, ProcessControl& processes,
                    const ResourceDirResult& resource_dir, const LogSink& log) {
    std::optional<ChildHandle> result;
    if (!resource_dir.dir) {
        log("failed to resolve resource dir: " + resource_dir.error);
    } else {
        const std::filesystem::path path = orchestrator_path(*resource_dir.dir);
        // Any entry counts as present (following links); whether it can run is the spawn's call.
        std::error_code ec;
        const auto status = std::filesystem::status(path, ec);
        // A link whose target is missing counts as not found, and a lookup that fails with an
        // error is treated the same way.
        if (ec || status.type() == std::filesystem::file_type::not_found) {
            log("no bundled orchestrator at " + path.native() +
                " \u2014 dev mode, NOT spawning (run it manually on :8770)");
        } else {
            log("spawning orchestrator: " + path.native());
            SpawnResult spawned = processes.spawn(path);
            if (spawned.child) {
                log("orchestrator spawned with pid " + std::to_string(spawned.child->pid));
                result = spawned.child;
            } else {
                log("failed to spawn orchestrator: " + spawned.error);
            }
        }
    }
    // Reached on every path that returns normally, so a failed start leaves the state empty and
    // the exit sequence has nothing to stop.
    state.store(result);
}

void run_exit_sequence(OrchestratorState& state, ProcessControl& processes, const LogSink& log,
                       std::chrono::milliseconds grace) {
    // The log sink and the process calls run while the mutex is held. They must not call back into
    // this state, because the mutex is not recursive; a pid() call from another thread waits until
    // the child is dealt with.
    state.with_lock([&](std::optional<ChildHandle>& held) {
        if (!held) {
            return;
        }
        const ChildHandle child = *held;
        // Cleared before the stop begins, so a later run cannot signal a pid that the system may
        // have given to another process.
        held.reset();
        log("killing orchestrator pid " + std::to_string(child.pid));
        processes.request_stop(child);
        if (!processes.wait_for_exit(child, grace)) {
            processes.kill_and_reap(child);
        }
    });
}

}  // namespace kolmir::shell
