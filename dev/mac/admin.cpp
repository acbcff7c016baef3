// The program's own commands: set up a tool folder, a state file, a package; show the state.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <system_error>

#include "helper_scripts.h"
#include "kolmir/platform.h"
#include "sim_audio.h"
#include "sim_package.h"
#include "sim_state.h"
#include "tools.h"

namespace kolmir::sim {
namespace fs = std::filesystem;

namespace {

constexpr const char* USAGE = R"(usage:
  kolmir-sim-mac install <dir> [--without <tool>[,<tool>...]]
      links system_profiler, swift, xcrun, open and pkgutil in <dir> to this program
  kolmir-sim-mac init <state.json> [--preset fresh|no-blackhole|ready|empty]
      writes a state file (default preset: fresh)
  kolmir-sim-mac make-pkg <file.pkg> [--signature developer-id|unsigned|untrusted|app-store|apple]
      [--signer <holder>] [--installs <device>|--installs-nothing] [--size <bytes>]
      [--exit-status <n>]
  kolmir-sim-mac show [<state.json>]
      prints the state (default: $KOLMIR_SIM_MAC_STATE)
)";

int usage_error(const std::string& message) {
    std::cerr << "kolmir-sim-mac: " << message << "\n" << USAGE;
    return 64;
}

fs::path own_executable() {
    std::error_code error;
    fs::path path = kolmir::platform::executable_path(error);
    if (error)
        throw fs::filesystem_error("cannot tell this program's own path", error);
    return path;
}

// "Call Output" made of the speakers and BlackHole, as the fix would make it, and chosen as
// the system output.
void add_call_output(SimState& state) {
    const SimDevice* speakers = first_named(state.devices, "MacBook Air Speakers");
    const SimDevice* blackhole = first_named(state.devices, "BlackHole 2ch");
    if (!speakers || !blackhole)
        return;
    const Created created = create_aggregate(
        state, "Call Output", std::string(kolmir::health::DEVICE_UID_PREFIX) + "kolmir.Call Output",
        {speakers->uid, blackhole->uid}, std::nullopt, true);
    if (created.status == 0)
        set_default_output(state, created.id);
}

int install(const std::vector<std::string>& args) {
    if (args.size() != 2 && !(args.size() == 4 && args[2] == "--without")) {
        return usage_error("install takes a folder and optionally --without <tools>");
    }
    std::set<std::string> without;
    if (args.size() == 4) {
        std::string list = args[3];
        std::size_t start = 0;
        while (start <= list.size()) {
            std::size_t comma = list.find(',', start);
            if (comma == std::string::npos)
                comma = list.size();
            without.insert(list.substr(start, comma - start));
            start = comma + 1;
        }
    }
    const fs::path dir = args[1];
    fs::create_directories(dir);
    const fs::path self = own_executable();
    for (const char* tool : TOOL_NAMES) {
        const fs::path link = dir / tool;
        std::error_code ignored;
        fs::remove(link, ignored);
        if (!without.count(tool))
            fs::create_symlink(self, link);
    }
    return 0;
}

int init(const std::vector<std::string>& args) {
    if (args.size() != 2 && !(args.size() == 4 && args[2] == "--preset")) {
        return usage_error("init takes a state file and optionally --preset <name>");
    }
    const std::string preset = args.size() == 4 ? args[3] : "fresh";
    SimState state;
    if (preset == "fresh") {
        state = fresh_mac(true);
    } else if (preset == "no-blackhole") {
        state = fresh_mac(false);
    } else if (preset == "ready") {
        state = fresh_mac(true);
        add_call_output(state);
    } else if (preset != "empty") {
        return usage_error("unknown preset " + preset);
    }
    StateFile(args[1]).write(state);
    return 0;
}

int make_pkg(const std::vector<std::string>& args) {
    if (args.size() < 2)
        return usage_error("make-pkg takes a file name");
    SimPackage package;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--installs-nothing") {
            package.installs.reset();
            continue;
        }
        if (i + 1 >= args.size())
            return usage_error(option + " needs a value");
        const std::string& value = args[++i];
        try {
            if (option == "--signature") {
                const auto signature = signature_from_name(value);
                if (!signature)
                    return usage_error("unknown signature " + value);
                package.signature = *signature;
            } else if (option == "--signer") {
                package.signer = value;
            } else if (option == "--installs") {
                package.installs = value;
            } else if (option == "--size") {
                package.size = std::stoul(value);
            } else if (option == "--exit-status") {
                package.exit_status = std::stoi(value);
            } else {
                return usage_error("unknown option " + option);
            }
        } catch (const std::exception&) {
            return usage_error(option + " needs a number");
        }
    }
    write_package(args[1], package);
    return 0;
}

int show(const std::vector<std::string>& args) {
    const StateFile file = args.size() > 1 ? StateFile(args[1]) : StateFile::from_environment();
    std::cout << to_json(file.read()).dump(2) << '\n';
    return 0;
}

}  // namespace

int run_admin(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "help" || args[0] == "--help") {
        std::cout << USAGE;
        return args.empty() ? 64 : 0;
    }
    try {
        if (args[0] == "install")
            return install(args);
        if (args[0] == "init")
            return init(args);
        if (args[0] == "make-pkg")
            return make_pkg(args);
        if (args[0] == "show")
            return show(args);
    } catch (const std::exception& e) {
        std::cerr << "kolmir-sim-mac: " << e.what() << '\n';
        return 1;
    }
    return usage_error("unknown command " + args[0]);
}

}  // namespace kolmir::sim
