#pragma once
// The simulated Mac's one shared state: its audio devices (as CoreAudio would list them), the
// answer of `xcrun --find swift`, the failures switched on, and the applications `open -a`
// knows. It lives in a JSON file named by KOLMIR_SIM_MAC_STATE; every tool locks the file
// (flock on "<state>.lock") for the whole of its read-modify-write, so tools running at once
// see each other's changes whole. What the tools did is appended, one JSON object a line, to
// "<state>.events".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kolmir/json.h"

namespace kolmir::sim {

struct SimAggregate {
    std::vector<std::string> member_uids;
    std::optional<std::string> master_uid;
    bool stacked = false;
};

struct SimDevice {
    std::int64_t id = 0;
    std::optional<std::string> name;  // none: the device reports no name
    std::string uid;                  // "": the device reports no UID
    std::string transport;            // "builtin", "virtual", "usb", "aggregate", ...
    std::string manufacturer;
    int input_channels = 0;
    int output_channels = 0;
    int sample_rate = 48000;
    bool default_input = false;
    bool default_output = false;
    bool default_system_output = false;     // the device for alert sounds
    std::optional<SimAggregate> aggregate;  // set for aggregate devices
};

struct SimFailures {
    bool compile_error = false;                  // swift fails to compile any script
    std::int64_t create_aggregate_status = 0;    // non-zero: CoreAudio refuses creations
    std::int64_t set_default_output_status = 0;  // non-zero: CoreAudio refuses the switch
    std::vector<std::string> hang;               // tools that never finish (until killed)
};

struct SimState {
    std::vector<SimDevice> devices;
    std::int64_t next_id = 100;
    std::optional<std::string> xcrun_swift;  // what `xcrun --find swift` prints; none: not found
    SimFailures failures;
    std::map<std::string, int> delays_ms;  // per tool: a pause before it answers
    std::vector<std::string> applications = {"Audio MIDI Setup", "System Settings", "Installer"};
};

Json to_json(const SimState& state);
// Throws std::runtime_error naming the member when the JSON is not a state.
SimState state_from_json(const Json& value);

// A MacBook with its speakers as the default output, its microphone, and BlackHole 2ch when
// `with_blackhole`; no "Call Output" and no "Call Input".
SimState fresh_mac(bool with_blackhole = true);

// A new device with the next identifier.
SimDevice& add_device(SimState& state, SimDevice device);

class StateFile {
  public:
    explicit StateFile(std::filesystem::path path);
    // The file named by KOLMIR_SIM_MAC_STATE; throws when the variable is unset.
    static StateFile from_environment();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path events_path() const;

    // Holds the state's lock (exclusive or shared) for its lifetime.
    class Lock {
      public:
        Lock(const StateFile& file, bool exclusive);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        SimState load() const;                   // throws when the file is missing or not a state
        void save(const SimState& state) const;  // whole, through a temporary file
        void event(Json event) const;            // one line appended to the events log

      private:
        const StateFile& file_;
        int fd_ = -1;
    };

    // Writes a state (taking the lock), for set-up by tests and the init command.
    void write(const SimState& state) const;
    SimState read() const;
    // The events logged so far, oldest first.
    std::vector<Json> events() const;

  private:
    std::filesystem::path path_;
};

}  // namespace kolmir::sim
