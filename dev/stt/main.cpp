// kolmir-stt-dev: a stand-in for the live speech-to-text service, for tests and for development
// without the real one. Exit codes: 0 after SIGTERM/SIGINT, 2 when an address cannot be bound,
// 1 for a bad command line or any other failure at start.
#include <boost/system/system_error.hpp>
#include <csignal>
#include <fstream>
#include <iostream>

#include "config.h"
#include "kolmir/log.h"
#include "kolmir/settings.h"
#include "server.h"

namespace {

void write_ca(const std::filesystem::path& path, const std::string& pem) {
    const auto temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << pem;
        if (!out.flush())
            throw std::runtime_error("cannot write the CA certificate to " + path.string());
    }
    std::filesystem::rename(temp, path);  // readers never see half a file
}

int run(int argc, char** argv) {
    using namespace kolmir::stt_dev;
    std::signal(SIGPIPE, SIG_IGN);  // a closed standard stream must not end the process
    Config config;
    try {
        config = make_config(std::vector<std::string>(argv + 1, argv + argc),
                             kolmir::Settings::process());
        if (config.help) {
            std::cout << usage_text();
            return 0;
        }
    } catch (const ConfigError& e) {
        kolmir::log_error_line(std::string("[stt-dev] ") + e.what());
        std::cerr << usage_text();
        return 1;
    }

    const std::string host = config.host;
    try {
        const std::string mode = mode_name(config.mode);
        const bool generated = config.api_key_generated;
        const std::string key = config.api_key;
        const bool admin_on = config.admin_token.has_value();
        const auto ca_out = config.ca_out;
        SttDevServer server(std::move(config));
        try {
            server.bind();
        } catch (const boost::system::system_error& e) {
            kolmir::log_error_line("[stt-dev] FATAL: cannot listen on " + host + ": " +
                                   e.code().message());
            return 2;
        }
        if (ca_out) {
            write_ca(*ca_out, server.ca_pem());
            kolmir::log_line("[stt-dev] test CA certificate: " + ca_out->string());
        }
        server.wait_until_ready();
        // The one line that may carry a secret: a generated key is otherwise unknowable.
        kolmir::log_line("[stt-dev] listening on wss://" + host + ":" +
                         std::to_string(server.port()) + "/v1/listen (admin: http://" + host + ":" +
                         std::to_string(server.admin_port()) + (admin_on ? "" : " off") +
                         "; mode: " + mode + "; key " +
                         (generated ? key : std::string("from ") + API_KEY_SETTING) + ")");
        server.serve(/*handle_signals=*/true);
        kolmir::log_line("[stt-dev] stopped");
        return 0;
    } catch (const std::exception& e) {
        kolmir::log_error_line(std::string("[stt-dev] FATAL: ") + e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
