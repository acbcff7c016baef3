#include "audio/device_choice.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>

#include "kolmir/text.h"

namespace kolmir::audio {

DeviceInfo to_device_info(const BackendDevice& device) {
    DeviceInfo info;
    info.index = device.index;
    info.name = device.name;
    info.in_channels = device.max_input_channels;
    info.sample_rate = static_cast<int>(std::trunc(device.default_sample_rate));
    return info;
}

Json device_entry(const BackendDevice& device) {
    const DeviceInfo info = to_device_info(device);
    Json entry = Json::object();
    entry["index"] = info.index;
    entry["name"] = to_valid_utf8(info.name);
    entry["channels"] = info.in_channels;
    entry["sample_rate"] = info.sample_rate;
    entry["compatible"] = info.in_channels >= 2;
    entry["ideal"] = info.in_channels >= 3;
    return entry;
}

Json device_entries(const std::vector<BackendDevice>& devices) {
    Json list = Json::array();
    for (const auto& device : devices) {
        if (device.max_input_channels > 0)
            list.push_back(device_entry(device));
    }
    return list;
}

std::string trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        std::size_t next = begin;
        const char32_t c = next_code_point(text, next);
        if (!u_isUWhiteSpace(static_cast<UChar32>(c)))
            break;
        begin = next;
    }
    // Walk forward remembering where the last non-space character ends, so multi-byte
    // characters are never cut.
    std::size_t last_end = begin;
    for (std::size_t i = begin; i < end;) {
        const char32_t c = next_code_point(text, i);
        if (!u_isUWhiteSpace(static_cast<UChar32>(c)))
            last_end = i;
    }
    return std::string(text.substr(begin, last_end - begin));
}

std::string case_fold(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.foldCase(U_FOLD_CASE_DEFAULT);
    std::string folded;
    unicode.toUTF8String(folded);
    return folded;
}

DeviceInfo choose_input_device(const std::vector<BackendDevice>& devices,
                               std::string_view name_tried) {
    const std::string target = case_fold(trim_unicode(name_tried));
    std::vector<const BackendDevice*> candidates;
    std::vector<std::string> folded;
    for (const auto& device : devices) {
        if (device.max_input_channels < 2)
            continue;
        candidates.push_back(&device);
        folded.push_back(case_fold(trim_unicode(device.name)));
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (folded[i] == target)
            return to_device_info(*candidates[i]);
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (folded[i].find(target) != std::string::npos)
            return to_device_info(*candidates[i]);
    }
    std::string message = "Audio input device '" + std::string(name_tried) +
                          "' not found. Open the Setup & Health panel in KOLMIR to pick from "
                          "available devices, or set KOLMIR_AUDIO_DEVICE env var. Visible 2+ "
                          "channel inputs: ";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0)
            message += ", ";
        message += "'" + candidates[i]->name + "'";
    }
    throw AudioError(message);
}

}  // namespace kolmir::audio
