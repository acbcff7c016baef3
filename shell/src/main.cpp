// kolmir-desktop: the window with the embedded page, and the owner of the orchestrator child.
//
// Start-up order: build the description; create the application (link opener, orchestrator
// state, page commands, menu); run the event loop; when it is ready, create the window `main`
// (its page starts loading) and then start the orchestrator. Quit, closing the window and
// SIGTERM/SIGINT/SIGHUP all run the exit sequence, which stops the orchestrator.

#include "commands.h"
#include "embedded_assets.h"
#include "orchestrator_child.h"
#include "platform/platform.h"
#include "resource_dir.h"
#include "startup.h"

#ifndef KOLMIR_SHELL_DEV_SERVER
#define KOLMIR_SHELL_DEV_SERVER 0
#endif

namespace {

using namespace kolmir::shell;

ResourceDirResult resolve_resource_dir() {
    const platform::ExecutablePath exe = platform::current_executable();
    if (exe.path.empty()) {
        return {std::nullopt, exe.error};
    }
    return resource_dir_for_executable(exe.path);
}

int run_application(AppDescription& description, const ShellOptions& options) {
    const LogSink log = stderr_sink();
    // All of these live on the main thread's stack for the whole event loop.
    const std::unique_ptr<LinkOpener> opener = platform::create_link_opener();
    const std::unique_ptr<ProcessControl> processes = platform::create_process_control();
    const std::unique_ptr<SaveDialog> save_dialog = platform::create_save_dialog();
    OrchestratorState state;
    IpcRouter router(description.capabilities);
    add_opener_commands(router, *opener);
    add_save_commands(router, *save_dialog);
    add_app_commands(router, description.identity, state);
    const std::unique_ptr<platform::Application> app = platform::create_application(
        description, router, platform::ApplicationOptions{options.automation});

    platform::RunEvents events;
    events.on_ready = [&] { run_setup_step(state, *processes, resolve_resource_dir(), log); };
    events.on_exit_requested = [&] { run_exit_sequence(state, *processes, log); };
    events.on_exit = [&] { run_exit_sequence(state, *processes, log); };
    return app->run(events);
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options =
        parse_arguments(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), error);
    if (!options) {
        log_line(error);
        return EXIT_BAD_ARGUMENTS;
    }
    return start_shell(
        [] { return build_description(app_dist_files(), KOLMIR_SHELL_DEV_SERVER != 0); },
        [&](AppDescription& d) { return run_application(d, *options); }, stderr_sink());
}
