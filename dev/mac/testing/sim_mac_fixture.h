#pragma once
// A simulated Mac for tests: a temporary folder with the tool links (bin/), a state file and a
// temporary directory for the programs under test (tmp/). configure() points a Settings store
// at it, so the code under test finds only the simulated tools.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kolmir/json.h"
#include "kolmir/test_support.h"
#include "sim_package.h"
#include "sim_state.h"

namespace kolmir {
class Settings;
}

namespace kolmir::testing {

class SimulatedMac {
  public:
    // Links every tool except those in `without`.
    explicit SimulatedMac(const sim::SimState& state = sim::fresh_mac(),
                          const std::vector<std::string>& without = {});

    static std::filesystem::path executable();

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path bin() const { return dir_ / "bin"; }
    std::filesystem::path tmp() const { return dir_ / "tmp"; }
    std::filesystem::path state_path() const { return dir_ / "state.json"; }

    // PATH = bin/ only, KOLMIR_SIM_MAC_STATE = the state file, TMPDIR = tmp/.
    void configure(Settings& settings) const;
    // The same as "NAME=value" entries, for a child process's environment.
    std::vector<std::string> environment() const;

    void link_tool(const std::string& name) const;
    void unlink_tool(const std::string& name) const;
    // Puts a shell script in place of the tool's link (never writing through the link).
    void replace_tool(const std::string& name, const std::string& script) const;

    sim::SimState state() const;
    void set_state(const sim::SimState& state) const;
    void update(const std::function<void(sim::SimState&)>& change) const;

    // The events logged so far, optionally only those of one tool and kind.
    std::vector<Json> events() const;
    std::vector<Json> events(std::string_view tool, std::string_view event) const;
    // Names of the files in tmp/ (left behind by the code under test).
    std::vector<std::string> tmp_files() const;

  private:
    TempDir dir_;
};

// The device of that name in the state, or nullptr.
const sim::SimDevice* device_named(const sim::SimState& state, std::string_view name);

}  // namespace kolmir::testing
