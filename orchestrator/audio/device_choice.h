#pragma once
// Input devices as the rest of the orchestrator sees them, and the choice of the capture device
// by name. Pure functions over a device snapshot; AudioLayer applies them to the backend's.

#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_backend.h"
#include "kolmir/json.h"

namespace kolmir::audio {

inline constexpr const char* DEFAULT_DEVICE_NAME = "Call Input";

// A capture device: index in the backend's snapshot, name exactly as reported (not trimmed),
// maximum input channels, default sample rate truncated to an integer.
struct DeviceInfo {
    int index = 0;
    std::string name;
    int in_channels = 0;
    int sample_rate = 0;
};

DeviceInfo to_device_info(const BackendDevice& device);

// One entry of the device list: {"index", "name", "channels", "sample_rate", "compatible"
// (2+ channels), "ideal" (3+ channels)}, members in that order.
Json device_entry(const BackendDevice& device);
// The entries of every device with at least one input channel, in index order.
Json device_entries(const std::vector<BackendDevice>& devices);

// `text` without leading and trailing Unicode white space.
std::string trim_unicode(std::string_view text);
// Full Unicode case folding of UTF-8 text (so "STRASSE" and "straße" fold alike); bytes that are
// not UTF-8 fold as U+FFFD.
std::string case_fold(std::string_view text);

// The device to capture from, for `name_tried` (already chosen among preference, setting and
// default): among devices with at least 2 input channels, the first whose trimmed, folded name
// equals the trimmed, folded target, else the first that contains it. Throws AudioError with the
// not-found message naming every candidate.
DeviceInfo choose_input_device(const std::vector<BackendDevice>& devices,
                               std::string_view name_tried);

}  // namespace kolmir::audio
