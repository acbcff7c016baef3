#include "sim_audio.h"

#include <algorithm>

namespace kolmir::sim {

namespace {

SimDevice* find_mutable(SimState& state, std::int64_t id) {
    for (auto& d : state.devices) {
        if (d.id == id)
            return &d;
    }
    return nullptr;
}

// The device that takes a default role over: a built-in one first, else any with channels.
void hand_over(SimState& state, bool SimDevice::*flag, int SimDevice::*channels) {
    for (const auto& d : state.devices) {
        if (d.*flag)
            return;
    }
    SimDevice* heir = nullptr;
    for (auto& d : state.devices) {
        if (d.*channels <= 0)
            continue;
        if (d.transport == "builtin") {
            heir = &d;
            break;
        }
        if (!heir)
            heir = &d;
    }
    if (heir)
        heir->*flag = true;
}

}  // namespace

const SimDevice* first_named(const std::vector<SimDevice>& devices, std::string_view name) {
    for (const auto& d : devices) {
        if (d.name && *d.name == name)
            return &d;
    }
    return nullptr;
}

const SimDevice* find_id(const std::vector<SimDevice>& devices, std::int64_t id) {
    for (const auto& d : devices) {
        if (d.id == id)
            return &d;
    }
    return nullptr;
}

std::int64_t destroy_aggregate(SimState& state, std::int64_t id) {
    const SimDevice* device = find_id(state.devices, id);
    if (!device)
        return STATUS_BAD_DEVICE;
    if (!device->aggregate)
        return STATUS_ILLEGAL_OPERATION;
    state.devices.erase(std::remove_if(state.devices.begin(), state.devices.end(),
                                       [id](const SimDevice& d) { return d.id == id; }),
                        state.devices.end());
    hand_over(state, &SimDevice::default_output, &SimDevice::output_channels);
    hand_over(state, &SimDevice::default_system_output, &SimDevice::output_channels);
    hand_over(state, &SimDevice::default_input, &SimDevice::input_channels);
    return 0;
}

Created create_aggregate(SimState& state, const std::string& name, const std::string& uid,
                         const std::vector<std::string>& member_uids,
                         const std::optional<std::string>& master_uid, bool stacked) {
    if (state.failures.create_aggregate_status != 0) {
        return {state.failures.create_aggregate_status, 0};
    }
    const auto with_uid = [&state](const std::string& wanted) -> const SimDevice* {
        for (const auto& d : state.devices) {
            if (!d.uid.empty() && d.uid == wanted)
                return &d;
        }
        return nullptr;
    };
    if (uid.empty() || with_uid(uid))
        return {STATUS_ILLEGAL_OPERATION, 0};
    SimDevice device;
    device.name = name;
    device.uid = uid;
    device.transport = "aggregate";
    device.manufacturer = "Apple Inc.";
    bool first = true;
    for (const auto& member_uid : member_uids) {
        const SimDevice* member = with_uid(member_uid);
        if (!member)
            return {STATUS_ILLEGAL_OPERATION, 0};
        if (stacked) {
            device.output_channels =
                first ? member->output_channels
                      : std::min(device.output_channels, member->output_channels);
        } else {
            device.input_channels += member->input_channels;
            device.output_channels += member->output_channels;
        }
        first = false;
    }
    device.aggregate = SimAggregate{member_uids, master_uid, stacked};
    return {0, add_device(state, std::move(device)).id};
}

std::int64_t set_default_output(SimState& state, std::int64_t id) {
    if (state.failures.set_default_output_status != 0) {
        return state.failures.set_default_output_status;
    }
    SimDevice* target = find_mutable(state, id);
    if (!target || target->output_channels <= 0)
        return STATUS_BAD_DEVICE;
    for (auto& d : state.devices)
        d.default_output = false;
    target->default_output = true;
    return 0;
}

}  // namespace kolmir::sim
