#pragma once
// The simulated CoreAudio: what the helper scripts can ask of the device list, with the status
// codes the real calls return.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_state.h"

namespace kolmir::sim {

// CoreAudio status codes the simulation answers with.
inline constexpr std::int64_t STATUS_ILLEGAL_OPERATION = 1852797029;  // 'nope'
inline constexpr std::int64_t STATUS_BAD_DEVICE = 560227702;          // '!dev'

// The first device whose name is exactly `name` (bytes compared), in list order.
const SimDevice* first_named(const std::vector<SimDevice>& devices, std::string_view name);
const SimDevice* find_id(const std::vector<SimDevice>& devices, std::int64_t id);

// AudioHardwareDestroyAggregateDevice: removes an aggregate device (anything else is refused
// and left alone). When the removed device was a default device, the first built-in device
// with the matching direction takes over. Returns the status.
std::int64_t destroy_aggregate(SimState& state, std::int64_t id);

struct Created {
    std::int64_t status = 0;  // non-zero: refused
    std::int64_t id = 0;
};
// AudioHardwareCreateAggregateDevice: members by UID; refused with `failures.
// create_aggregate_status` when that is set, with 'nope' when the UID is taken or a member UID
// is unknown. Standard aggregates add up their members' channels; stacked ones play the same
// output on every member.
Created create_aggregate(SimState& state, const std::string& name, const std::string& uid,
                         const std::vector<std::string>& member_uids,
                         const std::optional<std::string>& master_uid, bool stacked);

// AudioObjectSetPropertyData(kAudioHardwarePropertyDefaultOutputDevice): refused with
// `failures.set_default_output_status` when set, with '!dev' for a device without outputs.
std::int64_t set_default_output(SimState& state, std::int64_t id);

}  // namespace kolmir::sim
