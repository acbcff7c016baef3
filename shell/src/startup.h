#pragma once
// Command line and start-up failure handling of kolmir-desktop, apart from the platform.

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app_description.h"
#include "log.h"

namespace kolmir::shell {

inline constexpr int EXIT_BAD_ARGUMENTS = 2;
inline constexpr int EXIT_RUN_FAILED = 1;
inline constexpr int EXIT_DESCRIPTION_FAILED = 101;

// Test-only: lets WebKitWebDriver drive the window. Off unless this flag is given.
inline constexpr std::string_view AUTOMATION_FLAG = "--automation";

struct ShellOptions {
    bool automation = false;
};

// kolmir-desktop takes no arguments apart from the automation flag. On anything else returns
// nothing and sets `error`.
std::optional<ShellOptions> parse_arguments(std::span<const char* const> args, std::string& error);

// Builds the description, then runs the application with it. A failing build is reported with
// "failed to build the application description: <error>" and exit status 101; a failing run with
// "error while running the application: <error>" and status 1. Otherwise returns what the
// application's run returned.
int start_shell(const std::function<AppDescription()>& build,
                const std::function<int(AppDescription&)>& run, const LogSink& log);

}  // namespace kolmir::shell
