#include "startup.h"

#include <exception>

namespace kolmir::shell {

std::optional<ShellOptions> parse_arguments(std::span<const char* const> args, std::string& error) {
    ShellOptions options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == AUTOMATION_FLAG) {
            options.automation = true;
        } else {
            error = "unknown argument " + std::string(arg) + " (kolmir-desktop takes no arguments)";
            return std::nullopt;
        }
    }
    return options;
}

int start_shell(const std::function<AppDescription()>& build,
                const std::function<int(AppDescription&)>& run, const LogSink& log) {
    std::optional<AppDescription> description;
    try {
        description.emplace(build());
    } catch (const std::exception& e) {
        log(std::string("failed to build the application description: ") + e.what());
        return EXIT_DESCRIPTION_FAILED;
    } catch (...) {
        log("failed to build the application description: unknown error");
        return EXIT_DESCRIPTION_FAILED;
    }
    try {
        return run(*description);
    } catch (const std::exception& e) {
        log(std::string("error while running the application: ") + e.what());
        return EXIT_RUN_FAILED;
    }
}

}  // namespace kolmir::shell
