// kolmir-backend-dev: a stand-in for the company backend, for tests and for development without
// it. Exit codes: 0 after SIGTERM/SIGINT, 2 when the address cannot be bound, 1 for a bad
// command line or any other failure at start.
#include <boost/system/system_error.hpp>
#include <csignal>
#include <iostream>

#include "config.h"
#include "kolmir/log.h"
#include "kolmir/settings.h"
#include "server.h"

namespace {

int run(int argc, char** argv) {
    using namespace kolmir::backend_dev;
    std::signal(SIGPIPE, SIG_IGN);  // a closed standard stream must not end the process
    Config config;
    try {
        const CommandLine command_line =
            parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        if (command_line.help) {
            std::cout << usage_text();
            return 0;
        }
        config = make_config(command_line, kolmir::Settings::process());
    } catch (const ConfigError& e) {
        kolmir::log_error_line(std::string("[backend-dev] ") + e.what());
        std::cerr << usage_text();
        return 1;
    }

    const std::string address = config.host + ":" + std::to_string(config.port);
    try {
        const bool generated = config.demo_password_generated;
        const std::string demo_password = config.accounts.front().password;
        const bool admin_on = config.admin_token.has_value();
        const auto data_dir = config.data_dir;
        BackendDevServer server(std::move(config));
        try {
            server.bind();
        } catch (const boost::system::system_error& e) {
            kolmir::log_error_line("[backend-dev] FATAL: cannot listen on " + address + ": " +
                                   e.code().message());
            return 2;
        }
        server.watch_signals();
        const std::string host = address.substr(0, address.rfind(':'));
        // The one line that may carry a secret: a generated password is otherwise unknowable.
        kolmir::log_line("[backend-dev] listening on http://" + host + ":" +
                         std::to_string(server.port()) + " (demo sign-in: " + DEMO_EMAIL +
                         (generated ? " / " + demo_password
                                    : std::string(", password from ") + DEMO_PASSWORD_SETTING) +
                         ")");
        kolmir::log_line(
            "[backend-dev] data: " + (data_dir / "backend.db").string() + "; admin routes " +
            (admin_on ? "on" : std::string("off (") + ADMIN_TOKEN_SETTING + " unset)"));
        server.serve(/*handle_signals=*/true);
        kolmir::log_line("[backend-dev] stopped");
        return 0;
    } catch (const std::exception& e) {
        kolmir::log_error_line(std::string("[backend-dev] FATAL: ") + e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
