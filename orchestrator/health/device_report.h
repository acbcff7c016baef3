#pragma once
// The machine's audio devices as the macOS system report (`system_profiler SPAudioDataType
// -json`) lists them, reduced to the four keys Setup & Health reads.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolmir {
class Settings;
}

namespace kolmir::health {

struct AudioDevice {
    std::optional<std::string> name;  // `_name`; none when the record has no name
    std::string transport;            // `coreaudio_device_transport`, "" when absent
    bool has_outputs = false;         // `coreaudio_device_output` is a non-zero channel count
    bool default_output = false;      // `coreaudio_default_audio_output_device` is "spaudio_yes"
};

// A real report writes the transport as "coreaudio_device_type_aggregate",
// "coreaudio_device_type_builtin" and so on; the bare kinds ("aggregate", "builtin") are
// accepted as well.
bool has_transport(const AudioDevice& device, std::string_view kind);

// The devices of a report's JSON text, in report order: every element of "_items" of every
// entry of "SPAudioDataType". Text that is not JSON (or not of that shape) gives no devices.
std::vector<AudioDevice> parse_audio_report(std::string_view json_text);

// Runs the report tool (looked up on the settings' PATH) within `limit`. Any failure (the tool
// missing, the limit passed, output that is not JSON) gives an empty list; nothing is thrown.
std::vector<AudioDevice> list_audio_devices(const Settings& settings,
                                            std::chrono::milliseconds limit);

// The output to pair with BlackHole in the multi-output device: the first device with a
// "builtin" transport and outputs, else the first device with outputs whose name contains
// neither "BlackHole 2ch" nor "Multi-Output". The first match ends the search even when it has
// no name (then the answer is ""); none when no device matches.
std::optional<std::string> builtin_output_name(const std::vector<AudioDevice>& devices);

}  // namespace kolmir::health
