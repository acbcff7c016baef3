// The simulated Mac answers like the real tools and keeps one consistent state.
#include <gtest/gtest.h>

#include <thread>

#include "helper_scripts.h"
#include "kolmir/process.h"
#include "kolmir/settings.h"
#include "sim_mac_fixture.h"

namespace kolmir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::device_named;
using testing::SimulatedMac;

class SimMacTest : public ::testing::Test {
  protected:
    SimMacTest() { mac.configure(settings); }

    CommandResult tool(std::vector<std::string> argv, std::chrono::milliseconds limit = 10s) {
        return run_command({.argv = std::move(argv), .time_limit = limit}, settings);
    }
    fs::path script(std::string_view text, const std::string& name) {
        const fs::path path = mac.root() / name;
        testing::write_file(path, std::string(text));
        return path;
    }
    CommandResult swift(std::string_view text, std::vector<std::string> args) {
        std::vector<std::string> argv = {"swift", script(text, "script.swift").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return tool(argv);
    }
    Json report() {
        return parse_json(tool({"system_profiler", "SPAudioDataType", "-json"}).out).value();
    }

    SimulatedMac mac;
    Settings settings;
};

TEST_F(SimMacTest, SystemProfilerWritesTheRealReportShape) {
    const Json r = report();
    const Json& items = r.at("SPAudioDataType").at(0).at("_items");
    EXPECT_EQ(r.at("SPAudioDataType").at(0).at("_name"), "coreaudio_device");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].at("_name"), "MacBook Air Speakers");
    EXPECT_EQ(items[1].at("coreaudio_device_transport"), "coreaudio_device_type_builtin");
    EXPECT_EQ(items[1].at("coreaudio_device_output"), 2);
    EXPECT_EQ(items[1].at("coreaudio_default_audio_output_device"), "spaudio_yes");
    EXPECT_FALSE(items[0].contains("coreaudio_device_output"));  // the microphone
    EXPECT_EQ(items[2].at("coreaudio_device_transport"), "coreaudio_device_type_virtual");

    const auto text = tool({"system_profiler", "SPAudioDataType"});
    EXPECT_NE(
        text.out.find("        MacBook Air Speakers:\n\n          Default Output Device: Yes"),
        std::string::npos)
        << text.out;
}

TEST_F(SimMacTest, ChangesMadeByTheScriptsShowInTheNextReport) {
    auto r = swift(health::CREATE_AGGREGATE_SWIFT,
                   {"Call Output", "MacBook Air Speakers", "BlackHole 2ch"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto created = mac.events("swift", "aggregate_created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(r.out, "created " + std::to_string(created[0].at("id").get<int>()) + "\n");
    EXPECT_EQ(created[0].at("uid"), "dev.kolmir.kolmir.Call Output");
    EXPECT_EQ(created[0].at("stacked"), true);
    EXPECT_EQ(created[0].at("master_uid"), nullptr);

    r = swift(health::SET_DEFAULT_OUTPUT_SWIFT, {"Call Output"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    const Json after = report();
    const Json& items = after.at("SPAudioDataType").at(0).at("_items");
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[3].at("_name"), "Call Output");
    EXPECT_EQ(items[3].at("coreaudio_device_transport"), "coreaudio_device_type_aggregate");
    EXPECT_EQ(items[3].at("coreaudio_default_audio_output_device"), "spaudio_yes");
    EXPECT_FALSE(items[1].contains("coreaudio_default_audio_output_device"));
    // Only the output moved: alert sounds stay on the speakers.
    EXPECT_EQ(items[1].at("coreaudio_default_audio_system_device"), "spaudio_yes");
}

TEST_F(SimMacTest, ARebuildRemovesTheOldAggregateBeforeCreatingTheNewOne) {
    const std::vector<std::string> args = {"Call Input", "BlackHole 2ch", "MacBook Air Microphone"};
    ASSERT_EQ(swift(health::MAKE_AGGREGATE_SWIFT, args).exit_status, 0);
    const auto second = swift(health::MAKE_AGGREGATE_SWIFT, args);
    ASSERT_EQ(second.exit_status, 0) << second.err;

    std::vector<std::string> order;
    for (const auto& e : mac.events()) {
        if (e.at("event") != "run")
            order.push_back(e.at("event").get<std::string>() + " " +
                            std::to_string(e.at("id").get<int>()));
    }
    const auto state = mac.state();
    const auto* input = device_named(state, "Call Input");
    ASSERT_NE(input, nullptr);
    const int first_id = static_cast<int>(input->id) - 1;
    EXPECT_EQ(order, (std::vector<std::string>{"aggregate_created " + std::to_string(first_id),
                                               "aggregate_removed " + std::to_string(first_id),
                                               "aggregate_created " + std::to_string(input->id)}));
    EXPECT_EQ(second.out, "created 'Call Input' id=" + std::to_string(input->id) + "\n");
    // Channels side by side: BlackHole's two, then the microphone.
    EXPECT_EQ(input->input_channels, 3);
    EXPECT_EQ(input->aggregate->master_uid, "BlackHole2ch_UID");
    EXPECT_FALSE(input->aggregate->stacked);
}

TEST_F(SimMacTest, SwitchedOnFailuresGiveTheScriptsStatusesAndTexts) {
    struct Case {
        const char* name;
        std::function<void(sim::SimState&)> change;
        std::string_view script;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"member missing",
         {},
         health::MAKE_AGGREGATE_SWIFT,
         {"Call Input", "Microphone In"},
         3,
         "sub not found: Microphone In\n"},
        {"member without a UID",
         [](sim::SimState& s) { s.devices[0].uid.clear(); },
         health::CREATE_AGGREGATE_SWIFT,
         {"Call Output", "MacBook Air Microphone"},
         3,
         "sub not found: MacBook Air Microphone\n"},
        {"CoreAudio refuses the creation",
         [](sim::SimState& s) { s.failures.create_aggregate_status = 1852797029; },
         health::CREATE_AGGREGATE_SWIFT,
         {"Call Output", "MacBook Air Speakers", "BlackHole 2ch"},
         4,
         "create failed rc=1852797029\n"},
        {"CoreAudio refuses the switch",
         [](sim::SimState& s) { s.failures.set_default_output_status = -50; },
         health::SET_DEFAULT_OUTPUT_SWIFT,
         {"BlackHole 2ch"},
         4,
         "set failed rc=-50\n"},
        {"no such output",
         {},
         health::SET_DEFAULT_OUTPUT_SWIFT,
         {"call output"},
         3,
         "device not found: call output\n"},
        {"empty name", {}, health::SET_DEFAULT_OUTPUT_SWIFT, {""}, 2, "missing device name\n"},
        {"usage",
         {},
         health::CREATE_AGGREGATE_SWIFT,
         {"Call Output"},
         2,
         "usage: <name> <sub1> [sub2 ...]\n"},
        {"compile error",
         [](sim::SimState& s) { s.failures.compile_error = true; },
         health::SET_DEFAULT_OUTPUT_SWIFT,
         {"Call Output"},
         1,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mac.set_state(sim::fresh_mac());
        if (c.change)
            mac.update(c.change);
        const auto r = swift(c.script, c.args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, "");
        if (c.status == 1) {
            EXPECT_NE(r.err.find(": error: cannot find 'kAudioObjectPropertyElementMain'"),
                      std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(mac.state().devices.size(), 3u);
    }
}

TEST_F(SimMacTest, OnlyTheThreeHelperScriptsRun) {
    std::string edited(health::SET_DEFAULT_OUTPUT_SWIFT);
    edited += "\n// one more line\n";
    const auto r = swift(edited, {"Call Output"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(
        r.err.find(":1:1: error: the simulated swift runs only KOLMIR's three helper scripts"),
        std::string::npos);
    const auto missing = tool({"swift", (mac.root() / "absent.swift").string()});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.err, "<unknown>:0: error: no such file or directory: '" +
                               (mac.root() / "absent.swift").string() + "'\n");
}

TEST_F(SimMacTest, ToolsRunningAtOnceSeeEachOthersChanges) {
    std::vector<std::thread> threads;
    std::vector<int> statuses(8, -1);
    std::vector<fs::path> scripts;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        scripts.push_back(
            script(health::CREATE_AGGREGATE_SWIFT, "s" + std::to_string(i) + ".swift"));
    }
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        threads.emplace_back([&, i] {
            statuses[i] = tool({"swift", scripts[i].string(), "Out " + std::to_string(i),
                                "MacBook Air Speakers", "BlackHole 2ch"})
                              .exit_status;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(statuses, std::vector<int>(8, 0));
    const auto state = mac.state();
    ASSERT_EQ(state.devices.size(), 11u);
    std::set<std::int64_t> ids;
    for (const auto& d : state.devices)
        ids.insert(d.id);
    EXPECT_EQ(ids.size(), 11u);
    EXPECT_EQ(mac.events("swift", "aggregate_created").size(), 8u);
}

TEST_F(SimMacTest, AHangingToolIsStoppedByTheCallersTimeLimit) {
    mac.update([](sim::SimState& s) { s.failures.hang = {"system_profiler"}; });
    EXPECT_THROW(tool({"system_profiler", "SPAudioDataType", "-json"}, 300ms), CommandTimeout);
    EXPECT_EQ(mac.events("system_profiler", "run").size(), 1u);
}

TEST_F(SimMacTest, XcrunFindsSwiftOnlyWhenTheStateSaysSo) {
    auto r = tool({"xcrun", "--find", "swift"});
    EXPECT_EQ(r.exit_status, 72);
    EXPECT_EQ(r.err,
              "xcrun: error: unable to find utility \"swift\", not a developer tool or in PATH\n");
    mac.update([](sim::SimState& s) { s.xcrun_swift = "/opt/toolchain/swift"; });
    r = tool({"xcrun", "--find", "swift"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "/opt/toolchain/swift\n");
}

TEST_F(SimMacTest, OpenRecordsWhatItOpens) {
    sim::write_package(mac.tmp() / "driver.pkg", {});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"x-apple.systempreferences:com.apple.preference.sound?Output"}, 0, ""},
        {{"-a", "Audio MIDI Setup"}, 0, ""},
        {{"-a", "Audio Setup"}, 1, "Unable to find application named 'Audio Setup'\n"},
        {{(mac.tmp() / "nothing.pkg").string()},
         1,
         "The file " + (mac.tmp() / "nothing.pkg").string() + " does not exist.\n"},
        {{(mac.tmp() / "driver.pkg").string()}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"open"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = tool(argv);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    const auto runs = mac.events("open", "run");
    ASSERT_EQ(runs.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(runs[i].at("args"), Json(cases[i].args));
    // Opening the signed driver package "installs" it: the driver shows in the next report.
    EXPECT_EQ(mac.events("open", "package_installed").size(), 0u);  // BlackHole was there already
    mac.set_state(sim::fresh_mac(false));
    EXPECT_EQ(tool({"open", (mac.tmp() / "driver.pkg").string()}).exit_status, 0);
    EXPECT_NE(device_named(mac.state(), "BlackHole 2ch"), nullptr);
}

TEST_F(SimMacTest, PkgutilAnswersForEachKindOfPackage) {
    struct Case {
        const char* name;
        std::optional<sim::SimPackage> package;  // none: an HTML page
        int status;
        std::string status_line;
        std::string first_certificate;
    };
    sim::SimPackage foreign;
    foreign.signature = sim::Signature::untrusted;
    foreign.signer = "Mallory Ltd (MALLORY000)";
    sim::SimPackage store;
    store.signature = sim::Signature::app_store;
    sim::SimPackage bare;
    bare.signature = sim::Signature::unsigned_package;
    const std::vector<Case> cases = {
        {"signed", sim::SimPackage{}, 0,
         "Status: signed by a developer certificate issued by Apple for distribution",
         "1. Developer ID Installer: Existential Audio Inc. (Q5C99V536K)"},
        {"foreign", foreign, 1, "Status: signed by untrusted certificate",
         "1. Developer ID Installer: Mallory Ltd (MALLORY000)"},
        {"app store", store, 0, "Status: signed by a certificate trusted by macOS",
         "1. 3rd Party Mac Developer Installer: Existential Audio Inc. (Q5C99V536K)"},
        {"unsigned", bare, 1, "Status: no signature", ""},
        {"not a package", std::nullopt, 1, "Status: package is invalid (checksum did not verify)",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = mac.tmp() / "x.pkg";
        if (c.package) {
            sim::write_package(path, *c.package);
        } else {
            testing::write_file(path, "<html>" + std::string(200000, ' ') + "</html>");
        }
        const auto r = tool({"pkgutil", "--check-signature", path.string()});
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out.rfind("Package \"x.pkg\":\n   " + c.status_line + "\n", 0), 0u) << r.out;
        if (!c.first_certificate.empty()) {
            EXPECT_NE(r.out.find("    " + c.first_certificate + "\n"), std::string::npos) << r.out;
        }
    }
}

TEST_F(SimMacTest, SetUpCommandsLinkToolsWriteStatesAndPackages) {
    const fs::path dir = mac.root() / "elsewhere";
    const std::string self = SimulatedMac::executable().string();
    ASSERT_EQ(tool({self, "install", dir.string(), "--without", "swift,open"}).exit_status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "system_profiler"));
    EXPECT_TRUE(fs::is_symlink(dir / "xcrun"));
    EXPECT_FALSE(fs::exists(dir / "swift"));
    EXPECT_FALSE(fs::exists(dir / "open"));

    ASSERT_EQ(tool({self, "init", mac.state_path().string(), "--preset", "ready"}).exit_status, 0);
    const auto state = mac.state();
    const auto* output = device_named(state, "Call Output");
    ASSERT_NE(output, nullptr);
    EXPECT_TRUE(output->default_output);

    const fs::path pkg = mac.tmp() / "made.pkg";
    ASSERT_EQ(tool({self, "make-pkg", pkg.string(), "--signature", "untrusted", "--size", "150000",
                    "--exit-status", "0"})
                  .exit_status,
              0);
    EXPECT_EQ(fs::file_size(pkg), 150000u);
    EXPECT_EQ(tool({"pkgutil", "--check-signature", pkg.string()}).exit_status, 0);

    const auto bad = tool({self, "init", mac.state_path().string(), "--preset", "odd"});
    EXPECT_EQ(bad.exit_status, 64);
    EXPECT_EQ(bad.err.rfind("kolmir-sim-mac: unknown preset odd\n", 0), 0u);
}

TEST_F(SimMacTest, AToolWithoutAStateSaysSo) {
    Settings bare;
    bare.set("PATH", mac.bin().string());
    const auto r = run_command({.argv = {"system_profiler", "SPAudioDataType", "-json"}}, bare);
    EXPECT_EQ(r.exit_status, 70);
    EXPECT_EQ(r.err, "system_profiler (simulated): KOLMIR_SIM_MAC_STATE is not set\n");
}

}  // namespace
}  // namespace kolmir
