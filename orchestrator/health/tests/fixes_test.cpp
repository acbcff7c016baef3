// The audio-routing fixes through the simulated Mac: every action's success and failure texts,
// the swift search, and the time-out.
#include <gtest/gtest.h>

#include <thread>

#include "checks.h"
#include "fixes.h"
#include "kolmir/process.h"
#include "kolmir/settings.h"
#include "sim_mac_fixture.h"
#include "swift_locator.h"

namespace kolmir::health {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::device_named;
using testing::SimulatedMac;
using Steps = std::optional<std::vector<std::string>>;

// The swift search never looks outside the test's folders.
SwiftLocator::Places no_system_places() {
    // The first part lists fixed places for swift, the second is the system's own xcrun. With both
    // empty only the search path in the settings is left; otherwise a swift installed on the test
    // machine could be found and run.
    return {{}, ""};
}

// Channel counts go inputs first, then outputs, so 1, 2 is a headset with a microphone and stereo
// sound. The aggregate part is not set, which makes this a plain device.
sim::SimDevice device(const std::string& name, const std::string& uid, const std::string& transport,
                      int inputs, int outputs) {
    sim::SimDevice d;
    d.name = name;
    d.uid = uid;
    d.transport = transport;
    d.input_channels = inputs;
    d.output_channels = outputs;
    return d;
}

// Ties one simulated Mac, the settings that point to it and a swift locator together for a single
// test. The locator keeps what it finds, so a new fixture per test also means a new search.
class FixesTest : public ::testing::Test {
  protected:
    FixesTest() { mac.configure(settings); }

    // Reads script_limit at the time of the call; a test that shortens the limit must do so before
    // it asks for a context.
    FixContext context(const std::string& aggregate_name = "Call Input") {
        TimeLimits limits;
        limits.script = limits.call_input_script = script_limit;
        limits.open = 5s;
        return FixContext{settings, locator, aggregate_name, limits};
    }
    HealthReport report() { return full_check(settings, TimeLimits{}); }
    // The actions write their Swift script to a temporary file and must remove it on success,
    // failure and time-out alike. Tests call this last, when all their runs are over.
    void expect_no_script_left() {
        for (const auto& name : mac.tmp_files()) {
            EXPECT_EQ(name.find(".swift"), std::string::npos) << name;
        }
    }

    SimulatedMac mac;
    Settings settings;
    SwiftLocator locator{no_system_places()};
    std::chrono::milliseconds script_limit = 20s;
};

// Checks the whole result at once. requires_recheck is expected to be true even for failures, and
// steps of nullopt means that no list is given, which is not the same as an empty one.
void expect_result(const FixResult& r, bool ok, const std::string& message, const Steps& steps) {
    EXPECT_EQ(r.ok, ok);
    EXPECT_EQ(r.message, message);
    EXPECT_TRUE(r.requires_recheck);
    EXPECT_EQ(r.manual_steps, steps);
}

// The steps shown when the script ran but failed. When swift is missing the user gets a different,
// longer list, spelled out in the test for that case.
const Steps MULTI_OUTPUT_FAILED_STEPS = std::vector<std::string>{
    "Open 'Audio MIDI Setup' (in /Applications/Utilities).",
    "Click '+' \u2192 'Create Multi-Output Device'.",
    "Rename it to 'Call Output', check both your built-in output and BlackHole 2ch."};
const Steps SWITCH_FAILED_STEPS =
    std::vector<std::string>{"Open System Settings \u2192 Sound \u2192 Output.",
                             "Select 'Call Output' as the output device."};

TEST_F(FixesTest, CreatesCallOutputFromTheBuiltInOutputAndBlackHole) {
    expect_result(create_multi_output_device(context()), true,
                  "Created 'Call Output' (combining MacBook Air Speakers + BlackHole 2ch).",
                  std::nullopt);
    // Held in a variable because device_named returns a pointer into the state; a temporary would
    // leave it dangling.
    const auto state = mac.state();
    const auto* output = device_named(state, "Call Output");
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->uid, "dev.kolmir.kolmir.Call Output");
    // The order matters here: the built-in output comes first, then BlackHole.
    EXPECT_EQ(output->aggregate->member_uids,
              (std::vector<std::string>{"BuiltInSpeakerDevice", "BlackHole2ch_UID"}));
    // A stacked aggregate is what macOS shows as a Multi-Output Device: its members all play the
    // same sound. The Call Input aggregate below is expected not to be stacked.
    EXPECT_TRUE(output->aggregate->stacked);
    EXPECT_EQ(output->aggregate->master_uid, std::nullopt);
    EXPECT_EQ(report().checks[4].detail, "Detected: Call Output");
    expect_no_script_left();

    // Once it exists it is left alone, whatever its members.
    mac.update([](sim::SimState& s) {
        // Changes the members by hand so that a silent rebuild would show: it would bring the
        // speakers back into the list.
        for (auto& d : s.devices) {
            if (d.name == "Call Output")
                d.aggregate->member_uids = {"BlackHole2ch_UID"};
        }
    });
    expect_result(create_multi_output_device(context()), true, "'Call Output' already exists.",
                  std::nullopt);
    EXPECT_EQ(device_named(mac.state(), "Call Output")->aggregate->member_uids,
              std::vector<std::string>{"BlackHole2ch_UID"});
    // Still the single creation from the first call, which proves that the second call created
    // nothing.
    EXPECT_EQ(mac.events("swift", "aggregate_created").size(), 1u);
}

TEST_F(FixesTest, MultiOutputFailures) {
    struct Case {
        const char* name;
        std::function<void(sim::SimState&)> change;
        std::string message;
        Steps steps;
    };
    // The first row is a success: without built-in speakers the headset takes their place. The
    // last two get as far as the script and carry its reason in brackets, while the row without a
    // partner stops earlier and has its own message and step.
    const std::vector<Case> cases = {
        {"a headset when there is no built-in output",
         [](sim::SimState& s) {
             // Goes by position, so it depends on the speakers being the second device of a fresh
             // Mac.
             s.devices.erase(s.devices.begin() + 1);  // the speakers
             sim::add_device(s, device("USB Headset", "usb-headset", "usb", 1, 2));
         },
         "Created 'Call Output' (combining USB Headset + BlackHole 2ch).", std::nullopt},
        {"no output to pair with", [](sim::SimState& s) { s.devices.erase(s.devices.begin() + 1); },
         "Couldn't detect a built-in audio output to combine with BlackHole.",
         std::vector<std::string>{
             "Open Audio MIDI Setup and create the Multi-Output Device manually."}},
        {"BlackHole missing", [](sim::SimState& s) { s = sim::fresh_mac(false); },
         "Couldn't create Multi-Output Device automatically (sub not found: BlackHole 2ch).",
         MULTI_OUTPUT_FAILED_STEPS},
        {"CoreAudio refuses",
         [](sim::SimState& s) { s.failures.create_aggregate_status = 1852797029; },
         "Couldn't create Multi-Output Device automatically (create failed rc=1852797029).",
         MULTI_OUTPUT_FAILED_STEPS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row needs a fresh Mac: the Call Output made by the first row would otherwise turn
        // the later ones into "already exists".
        mac.set_state(sim::fresh_mac());
        mac.update(c.change);
        // Success is read from the row itself: a row without steps is expected to succeed. A
        // failure that gives no steps could not be written in this table.
        expect_result(create_multi_output_device(context()), c.steps == std::nullopt, c.message,
                      c.steps);
    }
    expect_no_script_left();
}

TEST_F(FixesTest, AScriptThatDoesNotCompileReachesTheUserWithItsDiagnostics) {
    mac.update([](sim::SimState& s) { s.failures.compile_error = true; });
    const FixResult r = create_multi_output_device(context());
    EXPECT_FALSE(r.ok);
    // The script's file name has a part that changes from run to run, so the message is checked in
    // two pieces: the fixed beginning of the path, then the diagnostic after ".swift".
    const std::string prefix = "Couldn't create Multi-Output Device automatically (" +
                               mac.tmp().string() + "/kolmir-helper-";
    EXPECT_EQ(r.message.rfind(prefix, 0), 0u) << r.message;
    EXPECT_NE(r.message.find(".swift:25:19: error: cannot find 'kAudioObjectPropertyElementMain' "
                             "in scope"),
              std::string::npos);
    EXPECT_EQ(r.manual_steps, MULTI_OUTPUT_FAILED_STEPS);
    expect_no_script_left();
}

TEST_F(FixesTest, SwitchesTheSystemOutputToCallOutputOnly) {
    // "Call Output 2" would satisfy the health check, but the switch wants the exact name.
    mac.update(
        [](sim::SimState& s) { sim::add_device(s, device("Call Output 2", "co2", "usb", 0, 2)); });
    expect_result(set_system_output_to_call_output(context()), false,
                  "Couldn't switch system output automatically (device not found: Call Output). "
                  "Please set it manually.",
                  SWITCH_FAILED_STEPS);

    // ASSERT because the remaining steps need the device; without it they would repeat the "device
    // not found" case.
    ASSERT_TRUE(create_multi_output_device(context()).ok);
    expect_result(set_system_output_to_call_output(context()), true,
                  "System output switched to Call Output.", std::nullopt);
    // Reads the state back through the health report, so the fix and the check are shown to agree
    // on what a correct output is.
    const auto after = report();
    EXPECT_EQ(after.checks[5].status, "ok");
    EXPECT_EQ(after.checks[5].detail, "Routed to Call Output.");
    // One event after two attempts: the earlier failure to find the device changed nothing.
    const auto switched = mac.events("swift", "default_output_set");
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0].at("name"), "Call Output");

    // The device now exists, so this failure comes from setting the default output and not from
    // looking the device up; the message tells the two apart.
    mac.update([](sim::SimState& s) { s.failures.set_default_output_status = -50; });
    expect_result(set_system_output_to_call_output(context()), false,
                  "Couldn't switch system output automatically (set failed rc=-50). Please set it "
                  "manually.",
                  SWITCH_FAILED_STEPS);
    expect_no_script_left();
}

TEST_F(FixesTest, WithoutSwiftEveryScriptActionListsManualSteps) {
    mac.unlink_tool("swift");  // and xcrun knows none (the state's default)
    // Only the Call Input action uses this setting. Its two names return in the last manual step,
    // joined with " + ".
    settings.set("KOLMIR_AGG_SUBDEVICES", "BlackHole 2ch, USB Mic");
    expect_result(create_multi_output_device(context()), false,
                  "Swift compiler not available \u2014 create the device manually.",
                  std::vector<std::string>{
                      "Open 'Audio MIDI Setup' (in /Applications/Utilities).",
                      "Click the '+' at the bottom-left \u2192 'Create Multi-Output Device'.",
                      "Rename it to 'Call Output'.",
                      "Check the boxes for both your built-in output AND BlackHole 2ch.",
                      "Make sure your built-in output is the 'Master Device' (top dropdown)."});
    expect_result(set_system_output_to_call_output(context()), false,
                  "Swift compiler not available \u2014 open Sound settings manually.",
                  std::vector<std::string>{"Open System Settings \u2192 Sound \u2192 Output.",
                                           "Select 'Call Output' as the output device.",
                                           "Click 'Re-check' below."});
    expect_result(create_call_input_aggregate(context("Team Input")), false,
                  "Can't rebuild the audio device automatically (Swift/Command Line Tools not "
                  "found).",
                  std::vector<std::string>{
                      "Open 'Audio MIDI Setup'.",
                      "Recreate an Aggregate Device named 'Team Input' combining: BlackHole 2ch + "
                      "USB Mic"});
    // The missing compiler has to be noticed before a script is started; no swift run may be
    // recorded.
    EXPECT_TRUE(mac.events("swift", "run").empty());
}

TEST_F(FixesTest, RebuildsTheCallInputAggregateCleanEachTime) {
    settings.set("KOLMIR_AGG_SUBDEVICES", "BlackHole 2ch,MacBook Air Microphone");
    expect_result(create_call_input_aggregate(context()), true,
                  "Rebuilt audio device 'Call Input'.", std::nullopt);
    // The second call does not stop at "already exists" as Call Output does: it removes the device
    // and builds it again, which gives the two creations and one removal counted below.
    expect_result(create_call_input_aggregate(context()), true,
                  "Rebuilt audio device 'Call Input'.", std::nullopt);
    const auto state = mac.state();
    const auto* input = device_named(state, "Call Input");
    ASSERT_NE(input, nullptr);
    // This UID is fixed and not made from the device name, so an aggregate can still be recognised
    // as ours after it was renamed.
    EXPECT_EQ(input->uid, "dev.kolmir.kolmir.callinput");
    // The first sub-device in the setting becomes the master, so the order of names in
    // KOLMIR_AGG_SUBDEVICES has an effect.
    EXPECT_EQ(input->aggregate->master_uid, "BlackHole2ch_UID");
    EXPECT_FALSE(input->aggregate->stacked);
    EXPECT_EQ(mac.events("swift", "aggregate_created").size(), 2u);
    EXPECT_EQ(mac.events("swift", "aggregate_removed").size(), 1u);

    // An aggregate of ours left under an earlier name goes too: it holds the UID.
    mac.update([](sim::SimState& s) {
        // Renames the device but leaves its UID, so a removal that went by name alone would miss
        // it.
        for (auto& d : s.devices) {
            if (d.name == "Call Input")
                d.name = "Old Capture";
        }
    });
    expect_result(create_call_input_aggregate(context()), true,
                  "Rebuilt audio device 'Call Input'.", std::nullopt);
    EXPECT_EQ(device_named(mac.state(), "Old Capture"), nullptr);
    expect_no_script_left();
}

TEST_F(FixesTest, AFailedRebuildLeavesNoDeviceOfThatName) {
    settings.set("KOLMIR_AGG_SUBDEVICES", "BlackHole 2ch,MacBook Air Microphone");
    ASSERT_TRUE(create_call_input_aggregate(context()).ok);
    settings.unset("KOLMIR_AGG_SUBDEVICES");  // the defaults: "Microphone In" is not there
    // The old aggregate is removed before the new one is built. When a sub-device is then missing,
    // the user is left with no Call Input, not with the earlier one.
    expect_result(create_call_input_aggregate(context()), false,
                  "Couldn't rebuild 'Call Input' automatically (sub not found: Microphone In).",
                  std::vector<std::string>{
                      "Make sure your call-audio capture device is connected.",
                      "In 'Audio MIDI Setup', recreate the Aggregate Device 'Call Input'."});
    EXPECT_EQ(device_named(mac.state(), "Call Input"), nullptr);

    // A sub-device that exists, so that the lookup succeeds and the failure comes from the
    // creation itself.
    settings.set("KOLMIR_AGG_SUBDEVICES", "BlackHole 2ch");
    mac.update([](sim::SimState& s) { s.failures.create_aggregate_status = 560947818; });
    EXPECT_EQ(create_call_input_aggregate(context()).message,
              "Couldn't rebuild 'Call Input' automatically (create failed rc=560947818).");
}

TEST_F(FixesTest, TheRebuildReasonFallsBackToOutputThenStatus) {
    struct Case {
        std::string script;
        std::string reason;
    };
    // Error output comes first, then standard output, then the exit status as a number. The blanks
    // around "  from out  " are trimmed, and the first row shows that error output wins when both
    // are present.
    const std::vector<Case> cases = {
        {"echo 'from out'; echo 'from err' >&2; exit 5", "from err"},
        {"echo '  from out  '; exit 6", "from out"},
        {"exit 9", "9"},
    };
    for (const auto& c : cases) {
        mac.replace_tool("swift", c.script);
        // A locator keeps its first outcome, so a new one is made after the script has been
        // replaced.
        SwiftLocator fresh(no_system_places());
        FixContext ctx{settings, fresh, "Call Input", TimeLimits{}};
        EXPECT_EQ(create_call_input_aggregate(ctx).message,
                  "Couldn't rebuild 'Call Input' automatically (" + c.reason + ").");
    }
}

TEST_F(FixesTest, NamesWithQuotesAndSpacesReachTheScriptsUnchanged) {
    // These names hold quotes, a variable, a semicolon and a backslash. They would change or break
    // if they were pasted into a shell command or into the script's source instead of being passed
    // as arguments.
    const std::string aggregate = "Team \"Left\" Input's $HOME";
    const std::string mic = "Mic \"USB\" 2 ; rm -rf /";
    // Two leading blanks, and at the end a backslash followed by the letter n, not a line break.
    const std::string loopback = "  Loop back  \\n";
    mac.update([&](sim::SimState& s) {
        sim::add_device(s, device(mic, "mic-uid", "usb", 1, 0));
        sim::add_device(s, device(loopback, "loop-uid", "virtual", 2, 2));
    });
    // Blanks around the names in the setting are trimmed, those inside the names stay.
    settings.set("KOLMIR_AGG_SUBDEVICES", " " + mic + " , ,Loop back  \\n");
    // The setting splits at its commas into the microphone, a blank entry and "Loop back  \n". The
    // blank entry is dropped and the others are trimmed, so the last one no longer matches the
    // device, whose name begins with two blanks.
    const FixResult wrong = create_call_input_aggregate(context(aggregate));
    EXPECT_EQ(wrong.message, "Couldn't rebuild '" + aggregate +
                                 "' automatically (sub not found: Loop back  \\n).");

    mac.update([&](sim::SimState& s) {
        // Gives the device the trimmed name; the same setting now matches, inner blanks and
        // backslash included.
        for (auto& d : s.devices) {
            if (d.name == loopback)
                d.name = "Loop back  \\n";
        }
    });
    expect_result(create_call_input_aggregate(context(aggregate)), true,
                  "Rebuilt audio device '" + aggregate + "'.", std::nullopt);
    const auto created = mac.events("swift", "aggregate_created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].at("name"), aggregate);
    EXPECT_EQ(created[0].at("members"), (Json{mic, "Loop back  \\n"}));
    const auto runs = mac.events("swift", "run");
    // The first run is the failed rebuild, the second the successful one. Its four arguments are
    // the script file, the aggregate's name and the two sub-devices.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].at("args").size(), 4u);
    EXPECT_EQ(runs[1].at("args")[1], aggregate);
}

TEST_F(FixesTest, AScriptPastItsLimitIsStoppedAndItsFileRemoved) {
    mac.update([](sim::SimState& s) { s.failures.hang = {"swift"}; });
    // Has to be set before context() copies it into the limits.
    script_limit = 300ms;
    // Caught by hand, not with EXPECT_THROW, because the message is checked too: it must begin
    // with the full path of the tool and give the 300 ms limit as 0.3 s.
    try {
        create_call_input_aggregate(context());
        FAIL() << "no time-out";
    } catch (const CommandTimeout& e) {
        EXPECT_EQ(std::string(e.what()).rfind(mac.bin().string() + "/swift did not finish within "
                                                                   "0.3 s and was stopped",
                                              0),
                  0u)
            << e.what();
    }
    // A script that runs out of time leaves the action as an exception and not as a failed result;
    // callers of the script actions must be ready for that.
    EXPECT_THROW(set_system_output_to_call_output(context()), CommandTimeout);
    const auto runs = mac.events("swift", "run");
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        // The first argument is the script's path, recorded when the run began. The file must be
        // gone although the exception cut the action short.
        EXPECT_FALSE(fs::exists(run.at("args")[0].get<std::string>()));
    }
    expect_no_script_left();
}

TEST_F(FixesTest, OpenActionsCountAsDoneOnceOpenRan) {
    // A success that still carries steps: opening the settings is only half the work, and the user
    // has to pick the device.
    expect_result(open_sound_settings(context()), true, "Opened Sound settings.",
                  std::vector<std::string>{
                      "Select 'Call Output' in the Output list, then click 'Re-check' below."});
    // An application open cannot find still counts: its exit status is not examined.
    mac.update([](sim::SimState& s) { s.applications.clear(); });
    expect_result(open_audio_midi_setup(context()), true, "Opened Audio MIDI Setup.", std::nullopt);
    const auto runs = mac.events("open", "run");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].at("args"),
              Json{"x-apple.systempreferences:com.apple.preference.sound?Output"});
    EXPECT_EQ(runs[1].at("args"), (Json{"-a", "Audio MIDI Setup"}));

    mac.update([](sim::SimState& s) { s.failures.hang = {"open"}; });
    // Takes a context of its own and shortens only the limit for open.
    FixContext hanging = context();
    hanging.limits.open = 300ms;
    // Unlike the script actions, the open actions turn a time-out into a failed result with the
    // reason in the message. The same holds below, where open cannot be started at all.
    expect_result(open_sound_settings(hanging), false,
                  "Couldn't open Sound settings: open did not finish within 0.3 s and was stopped",
                  std::nullopt);
    mac.unlink_tool("open");
    expect_result(open_audio_midi_setup(context()), false,
                  "Couldn't open Audio MIDI Setup: cannot run open: not found on the search path",
                  std::nullopt);
}

TEST_F(FixesTest, ActionsByNameExactCaseOnly) {
    EXPECT_EQ(run_fix_action("open_audio_midi", context())->message, "Opened Audio MIDI Setup.");
    // The order counts: set_system_output on the next line succeeds only because this action has
    // just created Call Output.
    EXPECT_TRUE(run_fix_action("create_multi_output", context())->ok);
    EXPECT_TRUE(run_fix_action("set_system_output", context())->ok);
    EXPECT_TRUE(run_fix_action("open_sound_settings", context())->ok);
    // A name must match exactly, so other letter case or a trailing blank is unknown. The Call
    // Input rebuild is not offered by name either. An unknown name gives nullopt, not a failed
    // result.
    for (const char* unknown :
         {"Create_Multi_Output", "create_call_input", "", "open_audio_midi "}) {
        EXPECT_EQ(run_fix_action(unknown, context()), std::nullopt) << unknown;
    }
}

TEST(AggregateSettings, SubDevicesAndName) {
    struct Case {
        std::optional<std::string> value;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> defaults = {"Microphone In", "MacBook Air Microphone"};
    // The defaults apply whenever no name is left after splitting and trimming: " , ,, " holds
    // only blank entries and counts as unset, while " BlackHole 2ch ,, USB Mic " keeps its two
    // names.
    const std::vector<Case> cases = {
        {std::nullopt, defaults}, {"", defaults},
        {" , ,, ", defaults},     {" BlackHole 2ch ,, USB Mic ", {"BlackHole 2ch", "USB Mic"}},
        {"Solo", {"Solo"}},
    };
    for (const auto& c : cases) {
        Settings s;
        // Leaves the setting untouched for nullopt, so that unset and empty are tried separately.
        if (c.value)
            s.set("KOLMIR_AGG_SUBDEVICES", *c.value);
        EXPECT_EQ(aggregate_subdevices(s), c.expected) << c.value.value_or("(unset)");
    }
    Settings s;
    EXPECT_EQ(aggregate_name_setting(s), "Call Input");
    // Blanks alone count as no name; around a real name, blanks and tabs are trimmed.
    s.set("KOLMIR_AUDIO_DEVICE", "   ");
    EXPECT_EQ(aggregate_name_setting(s), "Call Input");
    s.set("KOLMIR_AUDIO_DEVICE", "  Team Capture \t");
    EXPECT_EQ(aggregate_name_setting(s), "Team Capture");
}

class SwiftSearchTest : public ::testing::Test {
  protected:
    // Takes swift off the search path, since a hit there would end the search before the later
    // places are tried.
    SwiftSearchTest() {
        mac.configure(settings);
        mac.unlink_tool("swift");
        fs::create_directories(toolchain);
    }
    // These files are only looked for, never run, so a script that does nothing is enough; it
    // needs the execute permission to pass for a tool.
    fs::path executable_file(const fs::path& path) {
        testing::write_file(path, "#!/bin/sh\nexit 0\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    SimulatedMac mac;
    Settings settings;
    // Declared after mac because its initial value is taken from mac's folder, and members are
    // built in the order of declaration.
    fs::path toolchain = mac.root() / "toolchain";
};

TEST_F(SwiftSearchTest, SearchPathThenFixedPlacesThenXcrun) {
    const fs::path fixed_a = executable_file(toolchain / "fixed-a");
    const fs::path fixed_b = executable_file(toolchain / "fixed-b");
    const fs::path from_xcrun = executable_file(toolchain / "from-xcrun");
    mac.update([&](sim::SimState& s) { s.xcrun_swift = from_xcrun.string(); });
    // Makes a new locator for each call, because a locator searches once and would repeat its
    // first answer for the later cases.
    const auto find = [&](SwiftLocator::Places places) {
        SwiftLocator locator(std::move(places));
        return locator.path(settings, 5s);
    };

    mac.link_tool("swift");
    EXPECT_EQ(find({{fixed_a}, ""}), mac.bin() / "swift");
    mac.unlink_tool("swift");
    // The absent entry is skipped and the first existing file in list order wins, here fixed_b
    // ahead of fixed_a.
    EXPECT_EQ(find({{toolchain / "absent", fixed_b, fixed_a}, ""}), fixed_b);
    // As long as swift turns up on the search path or in a fixed place, xcrun must not be started.
    EXPECT_TRUE(mac.events("xcrun", "run").empty());

    // The system's xcrun is asked before the one on the search path.
    const fs::path system_dir = mac.root() / "system";
    fs::create_directories(system_dir);
    // A link to the simulated tools' executable under the name xcrun, so its runs are recorded as
    // xcrun runs.
    fs::create_symlink(SimulatedMac::executable(), system_dir / "xcrun");
    EXPECT_EQ(find({{toolchain / "absent"}, system_dir / "xcrun"}), from_xcrun);
    auto runs = mac.events("xcrun", "run");
    // One run, not two: once the system's xcrun has answered, the one on the search path is not
    // asked.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at("args"), (Json{"--find", "swift"}));

    // A system xcrun naming a file that is not there, then a hanging one: the next is asked.
    fs::remove(system_dir / "xcrun");  // the link: never write through it
    // Exits successfully but names a missing file. The answer has to be checked against the disk,
    // after which the search goes on to the xcrun on the search path.
    testing::write_file(system_dir / "xcrun", "#!/bin/sh\necho /no/such/swift\n");
    fs::permissions(system_dir / "xcrun", fs::perms::owner_all);
    EXPECT_EQ(find({{}, system_dir / "xcrun"}), from_xcrun);
    mac.update([](sim::SimState& s) { s.failures.hang = {"xcrun"}; });
    SwiftLocator hanging({{}, ""});
    // A hanging xcrun costs its time limit and then counts as no answer; here the search ends with
    // nullopt and not with an exception.
    EXPECT_EQ(hanging.path(settings, 300ms), std::nullopt);

    mac.update([](sim::SimState& s) {
        s.failures.hang.clear();
        s.xcrun_swift.reset();
    });
    EXPECT_EQ(find({{toolchain / "absent"}, toolchain / "no-xcrun"}), std::nullopt);
}

TEST_F(SwiftSearchTest, SearchesOnceAndKeepsTheOutcomeEvenWhenNothingWasFound) {
    SwiftLocator locator({{}, ""});
    EXPECT_EQ(locator.path(settings, 5s), std::nullopt);
    // Making swift available now changes nothing for this locator: "not found" is kept just like a
    // found path, and one xcrun run is recorded in total.
    mac.link_tool("swift");
    EXPECT_EQ(locator.path(settings, 5s), std::nullopt);
    EXPECT_EQ(mac.events("xcrun", "run").size(), 1u);
}

TEST_F(SwiftSearchTest, TwoThreadsAtOnceShareOneSearch) {
    const fs::path from_xcrun = executable_file(toolchain / "swift");
    mac.update([&](sim::SimState& s) {
        s.xcrun_swift = from_xcrun.string();
        s.delays_ms["xcrun"] = 300;  // the second caller arrives while the first searches
    });
    SwiftLocator locator({{}, ""});
    // Each thread writes its own variable, and both are read only after the joins, so the test
    // itself has no data race.
    std::optional<fs::path> first, second;
    std::thread a([&] { first = locator.path(settings, 5s); });
    std::thread b([&] { second = locator.path(settings, 5s); });
    a.join();
    b.join();
    EXPECT_EQ(first, from_xcrun);
    EXPECT_EQ(second, from_xcrun);
    // Both threads got the path from a single xcrun run: the second caller waited for the search
    // in progress and did not start its own.
    EXPECT_EQ(mac.events("xcrun", "run").size(), 1u);
}

// The call session's entry: the process-wide locator and AGGREGATE_NAME, fixed at first use.
TEST(CallSessionInterface, RebuildsWithTheNameOfTheFirstUse) {
    // This test has to be the first in its process to use the process-wide context. The name is
    // fixed at that moment, so an earlier use with other settings would make the expected "Team
    // Capture" wrong.
    SimulatedMac mac;
    Settings settings;
    mac.configure(settings);
    settings.set("KOLMIR_AUDIO_DEVICE", "  Team Capture ");
    settings.set("KOLMIR_AGG_SUBDEVICES", "BlackHole 2ch");
    EXPECT_EQ(create_call_input_aggregate(settings).message,
              "Rebuilt audio device 'Team Capture'.");
    // A later change of the setting must have no effect on the name; the rebuild below replaces
    // the same device and makes no second one.
    settings.set("KOLMIR_AUDIO_DEVICE", "Something Else");
    EXPECT_EQ(create_call_input_aggregate(settings).message,
              "Rebuilt audio device 'Team Capture'.");
    EXPECT_EQ(process_fix_context(settings).aggregate_name, "Team Capture");
    EXPECT_NE(device_named(mac.state(), "Team Capture"), nullptr);
    EXPECT_EQ(device_named(mac.state(), "Something Else"), nullptr);
}

}  // namespace
}  // namespace kolmir::health
