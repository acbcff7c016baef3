#include "entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <typeinfo>

#include "dotenv.h"
#include "kolmir/log.h"
#include "kolmir/platform.h"
#include "kolmir/settings.h"
#include "lifeline.h"
#include "local_api.h"
#include "local_stores.h"
#include "log_tee.h"
#include "memory_return.h"

namespace kolmir {
namespace fs = std::filesystem;

namespace {

// Port to serve on. Fixed at 8770 for the application; tests that run the real process beside
// another instance choose their own with KOLMIR_ORCHESTRATOR_PORT.
std::uint16_t service_port(const Settings& settings) {
    const auto text = settings.get("KOLMIR_ORCHESTRATOR_PORT");
    if (text && !text->empty()) {
        try {
            const int port = std::stoi(*text);
            if (port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
        } catch (const std::exception&) {
        }
        log_error_line("[orchestrator] WARN: ignoring invalid KOLMIR_ORCHESTRATOR_PORT");
    }
    return 8770;
}

// A process started with a closed standard stream would otherwise hand that descriptor number
// to the next file it opens, and our "standard output" would land in the log file twice.
void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}

std::string local_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

}  // namespace

Json load_config(const fs::path& config_path) { return read_json_object(config_path); }

void apply_config_to_env(const Json& cfg, Settings& settings) {
    for (const char* key : CONFIG_ENV_KEYS) {
        const auto it = cfg.find(key);
        if (it == cfg.end() || !it->is_string()) continue;
        const auto& value = it->get_ref<const std::string&>();
        if (!value.empty()) settings.set(key, value);
    }
}

fs::path bundle_dir() {
    std::error_code ec;
    const fs::path exe = platform::executable_path(ec);
    if (!ec) return exe.parent_path();
    return fs::current_path();
}

int orchestrator_entry() {
    configure_memory_return();
    ensure_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);  // a closed standard stream must not end the process
    Settings& settings = Settings::process();

    const fs::path user_data = default_user_data_dir(settings);
    std::optional<fs::path> log_file;
    try {
        log_file = setup_logging(user_data / "logs");
    } catch (const std::exception& e) {
        log_line(std::string("[orchestrator] WARN: log setup failed: ") + e.what());
    }

    const fs::path bundle = bundle_dir();
    log_line("\n" + std::string(60, '='));
    log_line("[orchestrator] launch at " + local_timestamp());
    log_line("[orchestrator] bundle dir: " + bundle.string());
    log_line("[orchestrator] user data:  " + user_data.string());
    if (log_file) log_line("[orchestrator] log file:   " + log_file->string());

    // Inherited environment wins over .env; a non-empty config.json value wins over both.
    for (const auto& [name, value] : read_dotenv(bundle / ".env")) {
        settings.set_default(name, value);
    }
    apply_config_to_env(load_config(user_data / "config.json"), settings);

    const std::uint16_t port = service_port(settings);
    const std::string port_text = std::to_string(port);
    try {
        LocalApiService::Options options;
        options.port = port;
        options.handle_signals = true;
        LocalApiService api(settings, options);
        log_line("[orchestrator] binding HTTP server on 127.0.0.1:" + port_text);
        api.bind();
        std::unique_ptr<Lifeline> lifeline;
        if (const auto fd = take_lifeline_descriptor(settings)) {
            lifeline = std::make_unique<Lifeline>(api.loop(), *fd, [&api] {
                log_line("[orchestrator] the desktop app is gone (lifeline closed), shutting down");
                api.request_shutdown();
            });
            lifeline->start();
        }
        log_line("[orchestrator] serving " + std::string(SERVICE_TITLE) + " on http://127.0.0.1:" +
                 port_text);
        if (!api.serve()) {
            // Handlers still running after the grace period (a backend request stuck until its
            // time-out): close the buffer under its lock, so no write is half done, and leave.
            api.buffer().close();
            log_line("[orchestrator] shutdown complete (requests abandoned)");
            std::_Exit(0);
        }
        api.buffer().close();
        log_line("[orchestrator] shutdown complete");
        return 0;
    } catch (const std::system_error& e) {
        log_error_line("[orchestrator] FATAL: failed to bind " + port_text + " \u2014 " +
                       e.what());
        log_error_line("[orchestrator] hint: lsof -i :" + port_text);
        return 2;
    } catch (const boost::system::system_error& e) {
        log_error_line("[orchestrator] FATAL: failed to bind " + port_text + " \u2014 " +
                       e.code().message());
        log_error_line("[orchestrator] hint: lsof -i :" + port_text);
        return 2;
    } catch (const std::exception& e) {
        log_error_line("[orchestrator] FATAL: HTTP server crashed \u2014 " +
                       boost::core::demangle(typeid(e).name()) + ": " + e.what());
        return 1;
    }
}

}  // namespace kolmir
