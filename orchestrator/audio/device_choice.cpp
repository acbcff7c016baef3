#include "audio/device_choice.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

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

namespace {

// Runs an ICU C function that writes into a buffer: first with `guess` units, again with the size
// it asked for when that was too small. Empty when ICU reports a failure.
template <typename String, typename Write>
String icu_write(std::size_t guess, Write write) {
    String out(guess, typename String::value_type{});
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = write(out.data(), static_cast<int32_t>(out.size()), status);
        if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
            out.assign(static_cast<std::size_t>(length), typename String::value_type{});
            continue;
        }
        if (U_FAILURE(status))
            return {};
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return {};
}

}  // namespace

// ICU's C API only: the C++ classes depend on the compiler and C++ library ICU was built with
// (libstdc++ here, while the libc++ build uses libc++), and the ICU that comes with macOS offers
// the C API alone.
std::string case_fold(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 3))
        throw std::length_error("text too long to fold");
    const auto source_length = static_cast<int32_t>(text.size());
    // Never more UTF-16 units than UTF-8 bytes; bytes that are not UTF-8 become U+FFFD.
    const auto utf16 = icu_write<std::u16string>(
        text.size(), [&](UChar* out, int32_t capacity, UErrorCode& status) {
            int32_t length = 0;
            u_strFromUTF8WithSub(out, capacity, &length, text.data(), source_length, 0xFFFD,
                                 nullptr, &status);
            return length;
        });
    const auto utf16_length = static_cast<int32_t>(utf16.size());
    // Full folding turns one unit into at most three ("ΐ").
    const auto folded = icu_write<std::u16string>(
        utf16.size() * 3, [&](UChar* out, int32_t capacity, UErrorCode& status) {
            return u_strFoldCase(out, capacity, utf16.data(), utf16_length, U_FOLD_CASE_DEFAULT,
                                 &status);
        });
    const auto folded_length = static_cast<int32_t>(folded.size());
    return icu_write<std::string>(
        folded.size() * 3, [&](char* out, int32_t capacity, UErrorCode& status) {
            int32_t length = 0;
            u_strToUTF8WithSub(out, capacity, &length, folded.data(), folded_length, 0xFFFD,
                               nullptr, &status);
            return length;
        });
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
