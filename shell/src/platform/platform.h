#pragma once
// Everything kolmir-desktop needs from the operating system and the desktop toolkit. A port to
// another platform implements these functions and nothing else:
//   posix/  process control (also fits macOS)
//   linux/  the running executable's path
//   gtk/    window, web view, menu, signals, link opener (GTK 3 + WebKitGTK 4.1 + GIO)

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app_description.h"
#include "ipc.h"
#include "link_opener.h"
#include "process_control.h"
#include "save_text.h"

namespace kolmir::shell::platform {

// Run events, all delivered on the main thread.
struct RunEvents {
    // The event loop is ready and the window `main` exists (its page is loading): the setup
    // step runs here.
    std::function<void()> on_ready;
    // The user quit (menu, shortcut), the window was closed, or SIGTERM/SIGINT/SIGHUP arrived.
    std::function<void()> on_exit_requested;
    // The event loop is ending.
    std::function<void()> on_exit;
};

struct ApplicationOptions {
    bool automation = false;  // test-only: allow WebKitWebDriver to drive the window
};

class Application {
  public:
    virtual ~Application() = default;
    // Runs the event loop until the application exits; returns the process exit status.
    virtual int run(const RunEvents& events) = 0;
};

// Initialises the toolkit, registers the page scheme and the IPC channel and installs the
// application menu. Throws std::runtime_error when the toolkit cannot start (no display).
// `description` and `router` must outlive the application.
std::unique_ptr<Application> create_application(const AppDescription& description,
                                                const IpcRouter& router,
                                                const ApplicationOptions& options);

std::unique_ptr<LinkOpener> create_link_opener();

// The toolkit's save dialog, transient for the application's window.
std::unique_ptr<SaveDialog> create_save_dialog();

std::unique_ptr<ProcessControl> create_process_control();

struct ExecutablePath {
    std::filesystem::path path;  // empty on failure
    std::string error;
};
ExecutablePath current_executable();

}  // namespace kolmir::shell::platform
