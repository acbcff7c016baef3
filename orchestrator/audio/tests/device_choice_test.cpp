// Choosing the capture device by name, and the device list entries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/device_choice.h"

namespace kolmir::audio {
namespace {

const std::string NOT_FOUND_HEAD = "Audio input device '";
const std::string NOT_FOUND_MIDDLE =
    "' not found. Open the Setup & Health panel in KOLMIR to pick from available devices, or set "
    "KOLMIR_AUDIO_DEVICE env var. Visible 2+ channel inputs: ";

std::vector<BackendDevice> devices(
    std::initializer_list<std::pair<const char*, int>> names_and_channels) {
    std::vector<BackendDevice> list;
    int index = 0;
    for (const auto& [name, channels] : names_and_channels)
        list.push_back(BackendDevice{index++, name, channels, 48000.0});
    return list;
}

TEST(DeviceChoice, ExactPassThenSubstringPassAmongTwoChannelDevices) {
    struct Case {
        const char* what;
        std::vector<BackendDevice> devices;
        std::string target;
        int chosen;  // index, or -1: not found
    };
    const Case cases[] = {
        {"trailing space in the device name, target in lower case",
         devices({{"Microphone", 2}, {"Call Input ", 3}}), "call input", 1},
        {"exact match wins over an earlier substring match",
         devices({{"Call Input Monitor", 2}, {"Call Input", 3}}), "Call Input", 1},
        {"substring: the lower index wins", devices({{"Call Input", 3}, {"Microphone Call", 2}}),
         "call", 0},
        {"substring: the lower index wins (reversed order)",
         devices({{"Microphone Call", 2}, {"Call Input", 3}}), "call", 0},
        {"one-channel device never chosen, even on an exact match",
         devices({{"Call Input", 1}, {"Call Input Pair", 2}}), "Call Input", 1},
        {"one-channel device never chosen, nothing else matches", devices({{"Call Input", 1}}),
         "Call Input", -1},
        {"a blank target matches the first 2+ channel device",
         devices({{"Mono Mic", 1}, {"Line In", 2}, {"Call Input", 3}}), "   ", 1},
        {"the target is trimmed", devices({{"Line In", 2}, {"Call Input", 3}}), "\t call input \n",
         1},
        {"full case folding: STRASSE matches straße", devices({{"Line In", 2}, {"straße", 2}}),
         "STRASSE", 1},
        {"full case folding inside a substring",
         devices({{"Line In", 2}, {"Mikrofon Große Halle", 2}}), "GROSSE", 1},
        {"Unicode white space is trimmed too", devices({{"Line In", 2}, {"Call Input\u00a0", 3}}),
         "\u2003call input", 1},
        {"no candidate at all", devices({}), "Call Input", -1},
        {"output-only devices are not candidates", devices({{"Call Input", 0}}), "Call Input", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.chosen < 0) {
            EXPECT_THROW(choose_input_device(c.devices, c.target), AudioError);
            continue;
        }
        const DeviceInfo info = choose_input_device(c.devices, c.target);
        EXPECT_EQ(info.index, c.chosen);
        EXPECT_EQ(info.name, c.devices[c.chosen].name);  // untrimmed
    }
}

TEST(DeviceChoice, NotFoundMessageNamesTheTriedNameAndEveryCandidate) {
    struct Case {
        std::vector<BackendDevice> devices;
        std::string tried;
        std::string listed;
    };
    const Case cases[] = {
        {devices({{"Mono Mic", 1}, {"Line In ", 2}, {"Speakers", 0}, {"USB Pair", 4}}), " Studio ",
         "'Line In ', 'USB Pair'"},
        {devices({{"Mono Mic", 1}}), "Call Input", ""},
        {devices({}), "Call Input", ""},
    };
    for (const auto& c : cases) {
        try {
            choose_input_device(c.devices, c.tried);
            ADD_FAILURE() << "no error for " << c.tried;
        } catch (const AudioError& e) {
            EXPECT_EQ(std::string(e.what()),
                      NOT_FOUND_HEAD + c.tried + NOT_FOUND_MIDDLE + c.listed);
        }
    }
}

TEST(DeviceChoice, DeviceInfoTruncatesTheRate) {
    const DeviceInfo info = to_device_info(BackendDevice{4, "Odd", 3, 44099.9});
    EXPECT_EQ(info.index, 4);
    EXPECT_EQ(info.in_channels, 3);
    EXPECT_EQ(info.sample_rate, 44099);
}

TEST(DeviceList, EntriesOfInputDevicesInIndexOrderWithTheirFlags) {
    const std::vector<BackendDevice> list = {
        {0, "Speakers", 0, 48000.0},
        {1, "Mono Mic", 1, 44100.0},
        {2, "Line In ", 2, 48000.0},
        {3, "Call Input", 3, 47999.9},
    };
    const Json entries = device_entries(list);
    const Json expected = Json::parse(R"([
        {"index": 1, "name": "Mono Mic", "channels": 1, "sample_rate": 44100,
         "compatible": false, "ideal": false},
        {"index": 2, "name": "Line In ", "channels": 2, "sample_rate": 48000,
         "compatible": true, "ideal": false},
        {"index": 3, "name": "Call Input", "channels": 3, "sample_rate": 47999,
         "compatible": true, "ideal": true}
    ])");
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(entries[0].begin().key(), "index");  // member order as promised
    EXPECT_EQ(std::prev(entries[0].end()).key(), "ideal");
}

TEST(TextHelpers, TrimAndFold) {
    EXPECT_EQ(trim_unicode("  a b \t"), "a b");
    EXPECT_EQ(trim_unicode("\u3000x\u2028"), "x");
    EXPECT_EQ(trim_unicode(" \n "), "");
    EXPECT_EQ(case_fold("STRASSE"), case_fold("straße"));
    EXPECT_EQ(case_fold("ΣΊΣΥΦΟΣ"), case_fold("σίσυφος"));
    EXPECT_EQ(case_fold("Call Input"), "call input");
}

TEST(TextHelpers, FoldWritesTheWholeFoldedText) {
    EXPECT_EQ(case_fold(""), "");
    EXPECT_EQ(case_fold("Straße"), "strasse");
    // Folding that grows the text (one unit into two or three) and a character beyond the
    // Basic Multilingual Plane (DESERET CAPITAL LONG I, 4 bytes in UTF-8).
    EXPECT_EQ(case_fold(std::string(40, 'A') + "\u0390"),
              std::string(40, 'a') + "\u03B9\u0308\u0301");
    std::string many_sharp_s;
    std::string many_ss;
    for (int i = 0; i < 500; ++i) {
        many_sharp_s += "\u00DF";
        many_ss += "ss";
    }
    EXPECT_EQ(case_fold(many_sharp_s), many_ss);
    EXPECT_EQ(case_fold("\U00010400 Mic"), "\U00010428 mic");
    // Bytes that are not UTF-8 each fold to U+FFFD, the rest as usual.
    EXPECT_EQ(case_fold("A\xFF" "B"), "a\uFFFDb");
    EXPECT_EQ(case_fold("\xC3"), "\uFFFD");
}

}  // namespace
}  // namespace kolmir::audio
