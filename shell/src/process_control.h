#pragma once
// Starting and stopping the orchestrator child. The POSIX implementation lives in
// platform/posix; tests use fakes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kolmir::shell {

// What is needed to signal and reap the child. Its standard streams are inherited, so the
// handle owns no pipes; dropping it does not stop the process.
struct ChildHandle {
    std::uint32_t pid = 0;
};

struct SpawnResult {
    std::optional<ChildHandle> child;
    std::string error;  // the operating system's error text when child is empty
};

class ProcessControl {
  public:
    virtual ~ProcessControl() = default;

    // Starts `program` with no arguments, the caller's environment, working directory and
    // standard streams.
    virtual SpawnResult spawn(const std::filesystem::path& program) = 0;

    // Asks the child to stop (SIGTERM). Errors, such as a child that already ended, are ignored.
    virtual void request_stop(const ChildHandle& child) = 0;

    // Waits up to `timeout` for the child to end; true when it ended and was reaped (or is not
    // ours to wait for any more).
    virtual bool wait_for_exit(const ChildHandle& child, std::chrono::milliseconds timeout) = 0;

    // Ends the child at once (SIGKILL) and blocks until it is reaped. Errors are ignored.
    virtual void kill_and_reap(const ChildHandle& child) = 0;
};

}  // namespace kolmir::shell
