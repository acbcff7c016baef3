// The health report: the six checks against device-report fixtures, and the report tool's
// failures.
#include <gtest/gtest.h>

#include "checks.h"
#include "kolmir/settings.h"
#include "sim_mac_fixture.h"

namespace kolmir::health {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SimulatedMac;
using testing::TempDir;

// One device record of a report, with only the keys given.
Json record(std::optional<std::string> name, std::optional<std::string> transport = std::nullopt,
            std::optional<Json> outputs = std::nullopt, bool default_output = false) {
    // A key is written only when its argument is given, so a missing key and an empty value stay
    // different inputs: the transport "" used in some rows still produces the key.
    Json r = Json::object();
    if (name)
        r["_name"] = *name;
    if (transport)
        r["coreaudio_device_transport"] = *transport;
    if (outputs)
        r["coreaudio_device_output"] = *outputs;
    // False leaves the key out and does not write "spaudio_no"; that value is covered by the
    // literal report in the DeviceReport test.
    if (default_output)
        r["coreaudio_default_audio_output_device"] = "spaudio_yes";
    return r;
}

// Puts the records into one group in the order given, which the rows about the first matching
// device depend on.
std::string report_text(const std::vector<Json>& records) {
    Json items = Json::array();
    for (const auto& r : records)
        items.push_back(r);
    return json_text(Json{{"SPAudioDataType", Json::array({Json{{"_items", items}}})}});
}

// Returns a reference into the report, so the report must outlive it; a caller that passes a
// temporary report has to copy the check within the same statement.
const Check& check_named(const HealthReport& report, const std::string& name) {
    for (const auto& c : report.checks) {
        if (c.name == name)
            return c;
    }
    // Throwing makes a renamed or dropped check fail the test with its name, where returning a
    // reference would need a check that does not exist.
    throw std::runtime_error("no check " + name);
}

// A folder holding an executable named system_profiler, so the tooling check finds one.
class ChecksTest : public ::testing::Test {
  protected:
    ChecksTest() {
        testing::write_file(tools.path() / "system_profiler", "#!/bin/sh\nexit 0\n");
        fs::permissions(tools.path() / "system_profiler", fs::perms::owner_all);
        settings.set("PATH", tools.path().string());
        settings.set("DEEPGRAM_API_KEY", "dg-key");
    }
    // Goes through the JSON text and the real parser but runs no tool, so the rows exercise
    // parsing and judging together; full_check, which also runs system_profiler, has its own test
    // below.
    HealthReport report_of(const std::vector<Json>& records) {
        return build_report(settings, parse_audio_report(report_text(records)));
    }

    // GoogleTest builds a new fixture for each test, so a key unset or a path changed in one test
    // does not reach the next.
    TempDir tools;
    Settings settings;
};

// Of the three shared records only this one carries the default flag; a list of just BLACKHOLE and
// CALL_OUTPUT therefore has no default output.
const Json SPEAKERS_DEFAULT =
    record("MacBook Pro Speakers", "coreaudio_device_type_builtin", 2, true);
const Json BLACKHOLE = record("BlackHole 2ch", "coreaudio_device_type_virtual", 2);
const Json CALL_OUTPUT = record("Call Output", "coreaudio_device_type_aggregate", 2);

// A row feeds one device list through the whole report but examines only the check it names; the
// other five may have whatever status that list gives them.
TEST_F(ChecksTest, EveryRowOfTheDeviceChecks) {
    struct Case {
        const char* name;
        std::vector<Json> records;
        std::string check;
        std::string status;
        std::string detail;
        bool auto_fixable;
        std::optional<std::string> remedy;
    };
    // Typed as an optional string so that it can stand both for a check without a remedy and for a
    // record without a name.
    const std::optional<std::string> none;
    // The remedies that offer to do the work go with auto_fixable true. manual_output, which only
    // tells the user where to click, goes with false.
    const std::string install_remedy =
        "Run BlackHole installer (we'll guide you through the system prompts).";
    const std::string create_remedy = "We'll create it for you (BlackHole + your built-in output).";
    const std::string switch_remedy = "We'll switch your system output to Call Output.";
    const std::string manual_output =
        "Open System Settings \u2192 Sound \u2192 Output and select the Call Output device.";
    // Driver rows: the driver's name may sit anywhere within the device name but must match in
    // letter case, and no transport is needed. "Existential BlackHole 2ch (v0.6)" passes without
    // one; "Blackhole 2CH" fails.
    const std::string not_installed = "Not installed \u2014 required to capture call audio.";
    // Multi-output rows: a device qualifies by transport or by name. The transport must match
    // whole, so "aggregate" counts while "coreaudio_device_type_aggregated" and "aggregate_device"
    // do not; the name must contain "Multi-Output" or "Call Output" in that letter case. Output
    // channels play no part: the aggregate with 0 outputs counts.
    const std::string no_multi = "No \"Call Output\" Multi-Output device found.";
    // System-output rows: the first record with the default flag decides, so speakers flagged
    // ahead of a flagged Call Output give a warning. The transport is "" in the passing rows,
    // which shows that the name alone is enough. A missing name appears here as empty text,
    // leaving two blanks in the detail, while the multi-output check writes "(unnamed)".
    const std::vector<Case> cases = {
        {"driver present", {BLACKHOLE}, "blackhole_installed", "ok", "Installed.", false, none},
        {"name merely contains the driver's name",
         {record("Existential BlackHole 2ch (v0.6)")},
         "blackhole_installed",
         "ok",
         "Installed.",
         false,
         none},
        {"driver's name in other letter case",
         {record("Blackhole 2CH")},
         "blackhole_installed",
         "error",
         not_installed,
         true,
         install_remedy},
        {"no driver",
         {SPEAKERS_DEFAULT},
         "blackhole_installed",
         "error",
         not_installed,
         true,
         install_remedy},

        {"aggregate in the real report's form",
         {SPEAKERS_DEFAULT, CALL_OUTPUT},
         "multi_output_device",
         "ok",
         "Detected: Call Output",
         false,
         none},
        {"aggregate in the bare form",
         {record("Studio Mix", "aggregate")},
         "multi_output_device",
         "ok",
         "Detected: Studio Mix",
         false,
         none},
        {"input-only aggregate counts",
         {record("Call Input", "coreaudio_device_type_aggregate", 0)},
         "multi_output_device",
         "ok",
         "Detected: Call Input",
         false,
         none},
        {"a name with Multi-Output",
         {record("Multi-Output Device", "coreaudio_device_type_usb")},
         "multi_output_device",
         "ok",
         "Detected: Multi-Output Device",
         false,
         none},
        {"a name with Call Output",
         {record("My Call Output 2")},
         "multi_output_device",
         "ok",
         "Detected: My Call Output 2",
         false,
         none},
        {"the first qualifying device in list order",
         {record("Zoom Mix", "coreaudio_device_type_aggregate"), CALL_OUTPUT},
         "multi_output_device",
         "ok",
         "Detected: Zoom Mix",
         false,
         none},
        {"an aggregate without a name",
         {record(none, "coreaudio_device_type_aggregate")},
         "multi_output_device",
         "ok",
         "Detected: (unnamed)",
         false,
         none},
        {"other transports and other letter case do not count",
         {record("call output", "coreaudio_device_type_aggregated"),
          record("Speakers", "aggregate_device")},
         "multi_output_device",
         "error",
         no_multi,
         true,
         create_remedy},

        {"no default output",
         {BLACKHOLE, CALL_OUTPUT},
         "system_output",
         "warn",
         "Could not determine current default output device.",
         false,
         manual_output},
        {"routed to the multi-output device",
         {record("Multi-Output Device", "", 2, true)},
         "system_output",
         "ok",
         "Routed to Multi-Output Device.",
         false,
         none},
        {"routed to Call Output",
         {record("Call Output", "", 2, true), SPEAKERS_DEFAULT},
         "system_output",
         "ok",
         "Routed to Call Output.",
         false,
         none},
        {"the first flagged device counts",
         {SPEAKERS_DEFAULT, record("Call Output", "", 2, true)},
         "system_output",
         "warn",
         "Currently routed to MacBook Pro Speakers \u2014 call audio won't be captured.",
         true,
         switch_remedy},
        {"routed to the speakers",
         {SPEAKERS_DEFAULT, CALL_OUTPUT},
         "system_output",
         "warn",
         "Currently routed to MacBook Pro Speakers \u2014 call audio won't be captured.",
         true,
         switch_remedy},
        {"a default output without a name",
         {record(none, "", 2, true)},
         "system_output",
         "warn",
         "Currently routed to  \u2014 call audio won't be captured.",
         true,
         switch_remedy},
    };
    for (const auto& c : cases) {
        // The rows share the same assertion lines, so without the trace a failure would not tell
        // which row it came from.
        SCOPED_TRACE(c.name);
        // Check is copied, not bound by reference: the report is a temporary that is gone after
        // this statement.
        const Check check = check_named(report_of(c.records), c.check);
        EXPECT_EQ(check.status, c.status);
        EXPECT_EQ(check.detail, c.detail);
        EXPECT_EQ(check.auto_fixable, c.auto_fixable);
        // Comparing the optionals keeps a check without a remedy apart from one whose remedy is
        // empty text.
        EXPECT_EQ(check.remedy, c.remedy);
    }
}

// Starts from a setup in which everything passes and then changes one condition at a time, so a
// shift in the overall status can be put down to that condition.
TEST_F(ChecksTest, KeyToolingOverallAndFirstRun) {
    // The default flag sits on Call Output here and not on the speakers; that is what lets the
    // system_output check pass.
    const std::vector<Json> ready = {
        record("MacBook Pro Speakers", "coreaudio_device_type_builtin", 2), BLACKHOLE,
        record("Call Output", "coreaudio_device_type_aggregate", 2, true)};
    auto all_ok = report_of(ready);
    EXPECT_EQ(all_ok.overall, "ok");
    EXPECT_FALSE(all_ok.first_run);
    for (const auto& c : all_ok.checks)
        EXPECT_EQ(c.status, "ok") << c.name;
    EXPECT_EQ(check_named(all_ok, "orchestrator").detail, "Running.");
    EXPECT_EQ(check_named(all_ok, "key_deepgram_api_key").detail, "Set.");
    EXPECT_EQ(check_named(all_ok, "macos_helpers").detail, "Available.");

    // An empty key and an unset key must give the same result. The list's type is spelled out
    // because a string literal and nullptr have no common type to deduce.
    for (const char* key : std::initializer_list<const char*>{"", nullptr}) {
        if (key) {
            settings.set("DEEPGRAM_API_KEY", key);
        } else {
            settings.unset("DEEPGRAM_API_KEY");
        }
        const auto no_key = report_of(ready);
        // This one error is enough to make the overall status "error" and to report a first run,
        // although the other five checks still pass.
        EXPECT_EQ(no_key.overall, "error");
        EXPECT_TRUE(no_key.first_run);
        const Check& k = check_named(no_key, "key_deepgram_api_key");
        EXPECT_EQ(k.status, "error");
        EXPECT_EQ(k.detail, "Not set.");
        EXPECT_FALSE(k.auto_fixable);
        EXPECT_EQ(k.remedy, "Open \u2699 Settings and paste your Deepgram key.");
    }

    // The loop ended with the key unset, so it has to be put back before other conditions are
    // tried. With the speakers as default only system_output warns: the overall status becomes
    // "warn", which does not count as a first run.
    settings.set("DEEPGRAM_API_KEY", "dg-key");
    const auto warned = report_of({SPEAKERS_DEFAULT, BLACKHOLE, CALL_OUTPUT});
    EXPECT_EQ(warned.overall, "warn");
    EXPECT_FALSE(warned.first_run);

    // The folder does not exist, so the tool cannot be found. The device records are passed in
    // directly, which leaves the device checks untouched.
    settings.set("PATH", (tools.path() / "nothing-here").string());
    const Check tooling = check_named(report_of(ready), "macos_helpers");
    EXPECT_EQ(tooling.status, "warn");
    EXPECT_EQ(tooling.detail, "system_profiler not found \u2014 diagnostics limited.");
    EXPECT_EQ(tooling.remedy, std::nullopt);
}

// Compares the exact text because the order of the keys and of the checks is part of the contract,
// which a comparison of single values would not show.
TEST_F(ChecksTest, JsonFormHasTheThreeKeysAndSixKeysPerCheckInOrder) {
    settings.unset("DEEPGRAM_API_KEY");
    const Json j = to_json(report_of({SPEAKERS_DEFAULT, BLACKHOLE}));
    EXPECT_EQ(
        json_text(j),
        R"({"overall":"error","first_run":true,"checks":[)"
        R"({"name":"orchestrator","label":"Orchestrator backend","status":"ok","detail":"Running.","auto_fixable":false,"remedy":null},)"
        R"({"name":"key_deepgram_api_key","label":"Deepgram API key","status":"error","detail":"Not set.","auto_fixable":false,"remedy":"Open ⚙ Settings and paste your Deepgram key."},)"
        R"({"name":"macos_helpers","label":"macOS audio tooling","status":"ok","detail":"Available.","auto_fixable":false,"remedy":null},)"
        R"({"name":"blackhole_installed","label":"BlackHole 2ch audio driver","status":"ok","detail":"Installed.","auto_fixable":false,"remedy":null},)"
        R"({"name":"multi_output_device","label":"Multi-Output Device routing","status":"error","detail":"No \"Call Output\" Multi-Output device found.","auto_fixable":true,"remedy":"We'll create it for you (BlackHole + your built-in output)."},)"
        R"({"name":"system_output","label":"macOS system output","status":"warn","detail":"Currently routed to MacBook Pro Speakers — call audio won't be captured.","auto_fixable":true,"remedy":"We'll switch your system output to Call Output."}]})");
}

// Four devices must come out: two from the first group and two from the last. The bare string is
// skipped, the group without items adds nothing, and "elsewhere" sits under another data type,
// which is not read.
TEST(DeviceReport, FlattensEveryGroupAndReadsTheFourKeys) {
    const std::string text = R"({"SPAudioDataType": [
        {"_items": [{"_name": "A", "coreaudio_device_output": "2"},
                    "not a device",
                    {"_name": 7, "coreaudio_device_output": 0}]},
        {"_name": "a group without items"},
        {"_items": [{"_name": "B", "coreaudio_device_output": 2.5,
                     "coreaudio_default_audio_output_device": "spaudio_no"},
                    {"coreaudio_device_output": "0",
                     "coreaudio_default_audio_output_device": "spaudio_yes"}]}],
        "SPOtherDataType": [{"_items": [{"_name": "elsewhere"}]}]})";
    const auto devices = parse_audio_report(text);
    // ASSERT, not EXPECT: with fewer devices the indexing below would run past the end.
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].name, "A");
    // The channel count is accepted as text or number and only has to be above zero: "2" and 2.5
    // count as having outputs, 0 and "0" do not.
    EXPECT_TRUE(devices[0].has_outputs);
    // A name that is not text is treated as missing, but the device itself is kept and holds its
    // place in the list.
    EXPECT_EQ(devices[1].name, std::nullopt);
    EXPECT_FALSE(devices[1].has_outputs);
    EXPECT_EQ(devices[2].name, "B");
    EXPECT_TRUE(devices[2].has_outputs);
    EXPECT_FALSE(devices[2].default_output);
    EXPECT_FALSE(devices[3].has_outputs);
    EXPECT_TRUE(devices[3].default_output);

    // Empty text, text that is not JSON, a list at the top, an object where the list of groups
    // belongs, and JSON cut off midway: they all give an empty list and no exception, so a report
    // can still be built.
    for (const char* bad : {"", "not json", "[1, 2]", R"({"SPAudioDataType": {"_items": []}})",
                            "{\"SPAudioDataType\": ["}) {
        EXPECT_TRUE(parse_audio_report(bad).empty()) << bad;
    }
}

TEST(DeviceReport, BuiltInOutputSearch) {
    const auto search = [](const std::vector<Json>& records) {
        return builtin_output_name(parse_audio_report(report_text(records)));
    };
    const Json headset = record("USB Headset", "coreaudio_device_type_usb", 2);
    const Json mic = record("MacBook Air Microphone", "coreaudio_device_type_builtin", 0);
    // The built-in output wins although the headset stands first in the list; list order matters
    // only when no built-in device has outputs.
    EXPECT_EQ(search({headset, record("Speakers", "coreaudio_device_type_builtin", 2)}),
              "Speakers");
    EXPECT_EQ(search({headset, record("Speakers", "builtin", 2)}), "Speakers");
    // The microphone is built in but has 0 outputs, and BlackHole and the Multi-Output Device are
    // passed over as partners, so the search falls back to the headset.
    EXPECT_EQ(search({mic, BLACKHOLE, record("Multi-Output Device", "aggregate", 2), headset}),
              "USB Headset");
    EXPECT_EQ(search({mic, BLACKHOLE, CALL_OUTPUT}), "Call Output");
    // A built-in output without a name still ends the search. The result is an empty string, not
    // nullopt, and the headset is not considered.
    EXPECT_EQ(search({record(std::nullopt, "coreaudio_device_type_builtin", 2), headset}), "");
    EXPECT_EQ(search({mic, BLACKHOLE}), std::nullopt);
    EXPECT_EQ(search({}), std::nullopt);
}

TEST(FullCheck, ReportToolFailuresGiveTheNotFoundOutcomes) {
    // What a report without device data looks like, in report order: the driver and the
    // multi-output device count as missing, while an unknown default output is only a warning.
    const std::vector<std::pair<std::string, std::string>> expected_missing = {
        {"orchestrator", "ok"},           {"key_deepgram_api_key", "ok"},
        {"macos_helpers", "warn"},        {"blackhole_installed", "error"},
        {"multi_output_device", "error"}, {"system_output", "warn"},
    };
    // Keeps names and statuses as a list, so a comparison also notices a change in the order of
    // the checks.
    const auto statuses = [](const HealthReport& r) {
        std::vector<std::pair<std::string, std::string>> s;
        for (const auto& c : r.checks)
            s.emplace_back(c.name, c.status);
        return s;
    };

    // The simulated Mac starts without system_profiler, which is why macos_helpers is expected as
    // "warn" in this first part.
    SimulatedMac mac(sim::fresh_mac(), {"system_profiler"});
    Settings settings;
    mac.configure(settings);
    settings.set("DEEPGRAM_API_KEY", "k");
    const auto missing = full_check(settings, TimeLimits{});
    EXPECT_EQ(statuses(missing), expected_missing);
    EXPECT_EQ(missing.overall, "error");
    // Index 5 is system_output. The indexes used in this test rely on the check order listed in
    // expected_missing.
    EXPECT_EQ(missing.checks[5].detail, "Could not determine current default output device.");

    // Found but answering with something that is not JSON: the tooling check is fine.
    mac.replace_tool("system_profiler", "echo 'Audio: (not JSON)'");
    auto not_json = statuses(full_check(settings, TimeLimits{}));
    auto expected = expected_missing;
    // Entry 2 is macos_helpers: it asks only whether the tool can be found. The device checks stay
    // as they were, since unreadable output gives an empty device list.
    expected[2].second = "ok";
    EXPECT_EQ(not_json, expected);

    // Hanging past its limit.
    mac.link_tool("system_profiler");
    mac.update([](sim::SimState& s) { s.failures.hang = {"system_profiler"}; });
    TimeLimits short_limits;
    // Cuts the normal 5 s so that the test does not wait it out. A tool that hangs must give the
    // same statuses as one that prints nonsense.
    short_limits.system_profiler = 300ms;
    EXPECT_EQ(statuses(full_check(settings, short_limits)), expected);

    // The simulated Mac as it is.
    mac.update([](sim::SimState& s) { s.failures.hang.clear(); });
    const auto live = full_check(settings, TimeLimits{});
    EXPECT_EQ(live.checks[3].status, "ok");
    EXPECT_EQ(live.checks[4].detail, "No \"Call Output\" Multi-Output device found.");
    EXPECT_EQ(live.checks[5].detail,
              "Currently routed to MacBook Air Speakers \u2014 call audio won't be captured.");
}

// With the scale 0.01 a limit shrinks to a hundredth: 20 s becomes 200 ms and 25 s becomes 250 ms.
TEST(TimeLimits, TheTestScaleShortensEveryLimitAndIgnoresNonsense) {
    Settings s;
    EXPECT_EQ(time_limits(s).call_input_script, 25s);
    s.set("KOLMIR_HEALTH_TIME_SCALE", "0.01");
    const auto scaled = time_limits(s);
    EXPECT_EQ(scaled.system_profiler, 50ms);
    EXPECT_EQ(scaled.script, 200ms);
    EXPECT_EQ(scaled.call_input_script, 250ms);
    EXPECT_EQ(scaled.xcrun, 80ms);
    EXPECT_EQ(scaled.advisor, 300ms);
    // The scale may only shorten, so "2" is refused, as are zero, a negative number and text.
    // "nan" can be read as a number but fails every comparison, so a range check that merely
    // rejects values outside the bounds would let it through. A refused value leaves the full 20
    // s.
    for (const char* ignored : {"2", "0", "-1", "fast", "nan"}) {
        s.set("KOLMIR_HEALTH_TIME_SCALE", ignored);
        EXPECT_EQ(time_limits(s).script, 20s) << ignored;
    }
}

}  // namespace
}  // namespace kolmir::health
