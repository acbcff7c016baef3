#include "sim_mac_fixture.h"

#include <algorithm>

#include "kolmir/settings.h"
#include "tools.h"

namespace kolmir::testing {
namespace fs = std::filesystem;

SimulatedMac::SimulatedMac(const sim::SimState& state, const std::vector<std::string>& without) {
    fs::create_directories(bin());
    fs::create_directories(tmp());
    for (const char* tool : sim::TOOL_NAMES) {
        if (std::find(without.begin(), without.end(), tool) == without.end())
            link_tool(tool);
    }
    set_state(state);
}

fs::path SimulatedMac::executable() {
    return KOLMIR_SIM_MAC_EXE;
}

void SimulatedMac::configure(Settings& settings) const {
    settings.set("PATH", bin().string());
    settings.set("KOLMIR_SIM_MAC_STATE", state_path().string());
    settings.set("TMPDIR", tmp().string());
    // The simulated Mac is the macOS path's machine, on any system the tests run on.
    settings.set("KOLMIR_PLATFORM", "macos");
}

std::vector<std::string> SimulatedMac::environment() const {
    return {"PATH=" + bin().string(), "KOLMIR_SIM_MAC_STATE=" + state_path().string(),
            "TMPDIR=" + tmp().string(), "KOLMIR_PLATFORM=macos"};
}

void SimulatedMac::link_tool(const std::string& name) const {
    std::error_code ignored;
    fs::remove(bin() / name, ignored);
    fs::create_symlink(executable(), bin() / name);
}

void SimulatedMac::unlink_tool(const std::string& name) const {
    fs::remove(bin() / name);
}

void SimulatedMac::replace_tool(const std::string& name, const std::string& script) const {
    std::error_code ignored;
    fs::remove(bin() / name, ignored);
    write_file(bin() / name, "#!/bin/sh\n" + script + "\n");
    fs::permissions(bin() / name, fs::perms::owner_all);
}

sim::SimState SimulatedMac::state() const {
    return sim::StateFile(state_path()).read();
}

void SimulatedMac::set_state(const sim::SimState& state) const {
    sim::StateFile(state_path()).write(state);
}

void SimulatedMac::update(const std::function<void(sim::SimState&)>& change) const {
    sim::StateFile file(state_path());
    sim::StateFile::Lock lock(file, true);
    sim::SimState state = lock.load();
    change(state);
    lock.save(state);
}

std::vector<Json> SimulatedMac::events() const {
    return sim::StateFile(state_path()).events();
}

std::vector<Json> SimulatedMac::events(std::string_view tool, std::string_view event) const {
    std::vector<Json> matching;
    for (auto& e : events()) {
        if (e.value("tool", "") == tool && e.value("event", "") == event) {
            matching.push_back(std::move(e));
        }
    }
    return matching;
}

std::vector<std::string> SimulatedMac::tmp_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const sim::SimDevice* device_named(const sim::SimState& state, std::string_view name) {
    for (const auto& d : state.devices) {
        if (d.name && *d.name == name)
            return &d;
    }
    return nullptr;
}

}  // namespace kolmir::testing
