#include "device_report.h"

#include <charconv>

#include "kolmir/json.h"
#include "kolmir/process.h"
#include "kolmir/text.h"

namespace kolmir::health {
namespace {

constexpr std::string_view TRANSPORT_PREFIX = "coreaudio_device_type_";

bool nonzero_channel_count(const Json& value) {
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string()) {
        const std::string text = trim(value.get_ref<const std::string&>());
        long long count = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
        return error == std::errc() && end == text.data() + text.size() && count != 0;
    }
    return false;
}

AudioDevice device_from(const Json& record) {
    AudioDevice device;
    const auto member = [&record](const char* key) -> const Json* {
        const auto it = record.find(key);
        return it == record.end() ? nullptr : &*it;
    };
    if (const Json* name = member("_name"); name && name->is_string()) {
        device.name = name->get<std::string>();
    }
    if (const Json* transport = member("coreaudio_device_transport");
        transport && transport->is_string()) {
        device.transport = transport->get<std::string>();
    }
    if (const Json* outputs = member("coreaudio_device_output")) {
        device.has_outputs = nonzero_channel_count(*outputs);
    }
    if (const Json* flag = member("coreaudio_default_audio_output_device")) {
        device.default_output =
            flag->is_string() && flag->get_ref<const std::string&>() == "spaudio_yes";
    }
    return device;
}

}  // namespace

bool has_transport(const AudioDevice& device, std::string_view kind) {
    const std::string_view transport = device.transport;
    if (transport == kind)
        return true;
    return transport.size() == TRANSPORT_PREFIX.size() + kind.size() &&
           transport.substr(0, TRANSPORT_PREFIX.size()) == TRANSPORT_PREFIX &&
           transport.substr(TRANSPORT_PREFIX.size()) == kind;
}

std::vector<AudioDevice> parse_audio_report(std::string_view json_text) {
    std::vector<AudioDevice> devices;
    const auto report = parse_json(json_text);
    if (!report || !report->is_object())
        return devices;
    const auto groups = report->find("SPAudioDataType");
    if (groups == report->end() || !groups->is_array())
        return devices;
    for (const auto& group : *groups) {
        if (!group.is_object())
            continue;
        const auto items = group.find("_items");
        if (items == group.end() || !items->is_array())
            continue;
        for (const auto& record : *items) {
            if (record.is_object())
                devices.push_back(device_from(record));
        }
    }
    return devices;
}

std::vector<AudioDevice> list_audio_devices(const Settings& settings,
                                            std::chrono::milliseconds limit) {
    try {
        const auto result = run_command(
            {.argv = {"system_profiler", "SPAudioDataType", "-json"}, .time_limit = limit},
            settings);
        return parse_audio_report(result.out);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::string> builtin_output_name(const std::vector<AudioDevice>& devices) {
    for (const auto& d : devices) {
        if (has_transport(d, "builtin") && d.has_outputs)
            return d.name.value_or("");
    }
    for (const auto& d : devices) {
        if (!d.has_outputs)
            continue;
        const std::string name = d.name.value_or("");
        if (name.find("BlackHole 2ch") == std::string::npos &&
            name.find("Multi-Output") == std::string::npos) {
            return name;
        }
    }
    return std::nullopt;
}

}  // namespace kolmir::health
