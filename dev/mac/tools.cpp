#include "tools.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "helper_scripts.h"
#include "sim_audio.h"
#include "sim_package.h"
#include "sim_state.h"

namespace kolmir::sim {
namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// ---------------------------------------------------------------- shared

void out_line(const std::string& text) {
    std::cout << text << '\n';
}
void err_line(const std::string& text) {
    std::cerr << text << '\n';
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

Json event(std::string_view tool, std::string_view what) {
    Json e = Json::object();
    e["tool"] = tool;
    e["event"] = what;
    return e;
}

Json device_event(std::string_view tool, std::string_view what, const SimDevice& d) {
    Json e = event(tool, what);
    e["id"] = d.id;
    e["name"] = d.name ? Json(*d.name) : Json(nullptr);
    e["uid"] = d.uid;
    return e;
}

[[noreturn]] void hang_forever() {
    for (;;)
        ::pause();  // until a signal ends the process
}

// Every run is logged first; then the tool hangs or pauses when the state says so.
void announce(const StateFile& file, std::string_view tool, const Args& args) {
    bool hang = false;
    int delay_ms = 0;
    {
        StateFile::Lock lock(file, true);
        const SimState state = lock.load();
        Json e = event(tool, "run");
        e["args"] = args;
        e["pid"] = static_cast<long>(::getpid());
        lock.event(std::move(e));
        hang = listed(state.failures.hang, tool);
        const auto delay = state.delays_ms.find(std::string(tool));
        if (delay != state.delays_ms.end())
            delay_ms = delay->second;
    }
    if (hang)
        hang_forever();
    if (delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
}

// ---------------------------------------------------------------- system_profiler

const char* transport_title(const std::string& transport) {
    if (transport == "builtin")
        return "Built-in";
    if (transport == "virtual")
        return "Virtual";
    if (transport == "aggregate")
        return "Aggregate";
    if (transport == "usb")
        return "USB";
    if (transport == "bluetooth")
        return "Bluetooth";
    return nullptr;
}

// One device as SPAudioDataType writes it (its keys in the tool's sorted order).
Json report_item(const SimDevice& d) {
    Json item = Json::object();
    if (d.name)
        item["_name"] = *d.name;
    if (d.default_input)
        item["coreaudio_default_audio_input_device"] = "spaudio_yes";
    if (d.default_output)
        item["coreaudio_default_audio_output_device"] = "spaudio_yes";
    if (d.default_system_output)
        item["coreaudio_default_audio_system_device"] = "spaudio_yes";
    if (d.input_channels > 0)
        item["coreaudio_device_input"] = d.input_channels;
    if (!d.manufacturer.empty())
        item["coreaudio_device_manufacturer"] = d.manufacturer;
    if (d.output_channels > 0)
        item["coreaudio_device_output"] = d.output_channels;
    item["coreaudio_device_srate"] = d.sample_rate;
    if (!d.transport.empty()) {
        item["coreaudio_device_transport"] = "coreaudio_device_type_" + d.transport;
    }
    if (d.input_channels > 0)
        item["coreaudio_input_source"] = "spaudio_default";
    if (d.output_channels > 0)
        item["coreaudio_output_source"] = "spaudio_default";
    return item;
}

std::string report_text(const SimState& state) {
    std::ostringstream text;
    text << "Audio:\n\n    Devices:\n\n";
    for (const auto& d : state.devices) {
        text << "        " << d.name.value_or("") << ":\n\n";
        if (d.default_input)
            text << "          Default Input Device: Yes\n";
        if (d.default_output)
            text << "          Default Output Device: Yes\n";
        if (d.default_system_output)
            text << "          Default System Output Device: Yes\n";
        if (d.input_channels > 0)
            text << "          Input Channels: " << d.input_channels << "\n";
        if (!d.manufacturer.empty())
            text << "          Manufacturer: " << d.manufacturer << "\n";
        if (d.output_channels > 0) {
            text << "          Output Channels: " << d.output_channels << "\n";
        }
        text << "          Current SampleRate: " << d.sample_rate << "\n";
        if (!d.transport.empty()) {
            const char* title = transport_title(d.transport);
            text << "          Transport: " << (title ? title : d.transport.c_str()) << "\n";
        }
        text << "\n";
    }
    return text.str();
}

int system_profiler(const StateFile& file, const Args& args) {
    if (listed(args, "-listDataTypes")) {
        out_line("Available Datatypes:\nSPAudioDataType");
        return 0;
    }
    const bool as_json = listed(args, "-json");
    bool audio = true;
    bool any_type = false;
    for (const auto& a : args) {
        if (a.rfind("SP", 0) == 0) {
            any_type = true;
            audio = audio && a == "SPAudioDataType";
        }
    }
    audio = audio || !any_type;
    const SimState state = file.read();
    if (as_json) {
        Json report = Json::object();
        if (audio || !any_type) {
            Json items = Json::array();
            for (const auto& d : state.devices)
                items.push_back(report_item(d));
            Json group = Json::object();
            group["_items"] = std::move(items);
            group["_name"] = "coreaudio_device";
            report["SPAudioDataType"] =
                state.devices.empty() ? Json::array() : Json::array({group});
        }
        out_line(report.dump(2));
    } else if (audio && !state.devices.empty()) {
        std::cout << report_text(state);
    }
    return 0;
}

// ---------------------------------------------------------------- swift

enum class Script { make_aggregate, set_default_output, create_aggregate };

std::optional<Script> recognise(std::string_view text) {
    if (text == kolmir::health::MAKE_AGGREGATE_SWIFT)
        return Script::make_aggregate;
    if (text == kolmir::health::SET_DEFAULT_OUTPUT_SWIFT)
        return Script::set_default_output;
    if (text == kolmir::health::CREATE_AGGREGATE_SWIFT)
        return Script::create_aggregate;
    return std::nullopt;
}

const char* script_name(Script s) {
    switch (s) {
        case Script::make_aggregate:
            return "make-aggregate";
        case Script::set_default_output:
            return "set-default-output";
        case Script::create_aggregate:
            return "create-aggregate";
    }
    return "";
}

void remove_with_event(StateFile::Lock& lock, SimState& state, const SimDevice& device) {
    const SimDevice copy = device;
    if (destroy_aggregate(state, copy.id) == 0) {
        lock.event(device_event("swift", "aggregate_removed", copy));
    }
}

void created_event(StateFile::Lock& lock, const SimState& state, std::int64_t id,
                   const std::vector<std::string>& member_names) {
    const SimDevice* d = find_id(state.devices, id);
    Json e = device_event("swift", "aggregate_created", *d);
    e["members"] = member_names;
    e["member_uids"] = d->aggregate->member_uids;
    e["master_uid"] = d->aggregate->master_uid ? Json(*d->aggregate->master_uid) : Json(nullptr);
    e["stacked"] = d->aggregate->stacked;
    e["input_channels"] = d->input_channels;
    e["output_channels"] = d->output_channels;
    lock.event(std::move(e));
}

// _MAKE_AGGREGATE_SWIFT: remove the old aggregate, then create it from the members.
int make_aggregate(StateFile::Lock& lock, SimState& state, const Args& args) {
    if (args.size() < 2) {
        err_line("usage: <agg> <sub1> [sub2...]");
        return 2;
    }
    const std::string& name = args[0];
    const std::string uid = std::string(kolmir::health::DEVICE_UID_PREFIX) + "kolmir.callinput";
    const std::vector<SimDevice> listed_once = state.devices;
    for (const auto& d : listed_once) {
        if ((d.name && *d.name == name) || d.uid == uid)
            remove_with_event(lock, state, d);
    }
    std::vector<std::string> member_uids;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const SimDevice* member = first_named(listed_once, args[i]);
        // A device removed above no longer answers for its UID.
        if (!member || member->uid.empty() || !find_id(state.devices, member->id)) {
            lock.save(state);
            err_line("sub not found: " + args[i]);
            return 3;
        }
        member_uids.push_back(member->uid);
    }
    const Created created =
        create_aggregate(state, name, uid, member_uids, member_uids.front(), false);
    lock.save(state);
    if (created.status != 0) {
        err_line("create failed rc=" + std::to_string(created.status));
        return 4;
    }
    created_event(lock, state, created.id, Args(args.begin() + 1, args.end()));
    out_line("created '" + name + "' id=" + std::to_string(created.id));
    return 0;
}

// _CREATE_AGGREGATE_SWIFT: the stacked multi-output device, unless the name is taken.
int create_multi_output(StateFile::Lock& lock, SimState& state, const Args& args) {
    if (args.size() < 2) {
        err_line("usage: <name> <sub1> [sub2 ...]");
        return 2;
    }
    const std::string& name = args[0];
    if (first_named(state.devices, name)) {
        out_line("exists");
        return 0;
    }
    std::vector<std::string> member_uids;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const SimDevice* member = first_named(state.devices, args[i]);
        if (!member || member->uid.empty()) {
            err_line("sub not found: " + args[i]);
            return 3;
        }
        member_uids.push_back(member->uid);
    }
    const std::string uid = std::string(kolmir::health::DEVICE_UID_PREFIX) + "kolmir." + name;
    const Created created = create_aggregate(state, name, uid, member_uids, std::nullopt, true);
    if (created.status != 0) {
        err_line("create failed rc=" + std::to_string(created.status));
        return 4;
    }
    lock.save(state);
    created_event(lock, state, created.id, Args(args.begin() + 1, args.end()));
    out_line("created " + std::to_string(created.id));
    return 0;
}

// _SET_DEFAULT_OUTPUT_SWIFT
int switch_output(StateFile::Lock& lock, SimState& state, const Args& args) {
    if (args.empty() || args[0].empty()) {
        err_line("missing device name");
        return 2;
    }
    const SimDevice* target = first_named(state.devices, args[0]);
    if (!target) {
        err_line("device not found: " + args[0]);
        return 3;
    }
    const SimDevice chosen = *target;
    const std::int64_t status = set_default_output(state, chosen.id);
    if (status != 0) {
        err_line("set failed rc=" + std::to_string(status));
        return 4;
    }
    lock.save(state);
    lock.event(device_event("swift", "default_output_set", chosen));
    out_line("ok");
    return 0;
}

int swift(const StateFile& file, const Args& args) {
    if (args.empty()) {
        err_line("error: the simulated swift runs script files only: swift <file.swift> [args]");
        return 1;
    }
    if (args[0] == "--version" || args[0] == "-version") {
        out_line(
            "swift-driver version: 1.90.11.1 Apple Swift version 5.10 (swiftlang-5.10.0.13 "
            "clang-1500.3.9.4)\nTarget: arm64-apple-macosx14.0");
        return 0;
    }
    const fs::path script_path = args[0];
    std::ifstream in(script_path, std::ios::binary);
    if (!in) {
        err_line("<unknown>:0: error: no such file or directory: '" + script_path.string() + "'");
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const auto script = recognise(text.str());
    if (!script) {
        err_line(script_path.string() +
                 ":1:1: error: the simulated swift runs only KOLMIR's three helper scripts, "
                 "and this file is none of them");
        return 1;
    }
    const Args script_args(args.begin() + 1, args.end());
    StateFile::Lock lock(file, true);
    SimState state = lock.load();
    if (state.failures.compile_error) {
        Json e = event("swift", "compile_failed");
        e["script"] = script_name(*script);
        lock.event(std::move(e));
        err_line(script_path.string() +
                 ":25:19: error: cannot find 'kAudioObjectPropertyElementMain' in scope\n"
                 "        mElement: kAudioObjectPropertyElementMain)\n"
                 "                  ^~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~");
        return 1;
    }
    switch (*script) {
        case Script::make_aggregate:
            return make_aggregate(lock, state, script_args);
        case Script::create_aggregate:
            return create_multi_output(lock, state, script_args);
        case Script::set_default_output:
            return switch_output(lock, state, script_args);
    }
    return 1;
}

// ---------------------------------------------------------------- xcrun

int xcrun(const StateFile& file, const Args& args) {
    if (args.size() == 2 && (args[0] == "--find" || args[0] == "-f")) {
        const SimState state = file.read();
        if (args[1] == "swift" && state.xcrun_swift && !state.xcrun_swift->empty()) {
            out_line(*state.xcrun_swift);
            return 0;
        }
        err_line("xcrun: error: unable to find utility \"" + args[1] +
                 "\", not a developer tool or in PATH");
        return 72;
    }
    err_line("xcrun: error: the simulated xcrun answers only --find <tool>");
    return 64;
}

// ---------------------------------------------------------------- open

bool looks_like_url(const std::string& target) {
    const auto colon = target.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    if (!std::isalpha(static_cast<unsigned char>(target[0])))
        return false;
    return std::all_of(target.begin(), target.begin() + static_cast<long>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

int open_tool(const StateFile& file, const Args& args) {
    std::optional<std::string> application;
    Args targets;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-a" && i + 1 < args.size()) {
            application = args[++i];
        } else {
            targets.push_back(args[i]);
        }
    }
    if (!application && targets.empty()) {
        err_line("Usage: open [-a <application>] [filenames or URLs]");
        return 1;
    }
    StateFile::Lock lock(file, true);
    SimState state = lock.load();
    if (application && !listed(state.applications, *application)) {
        err_line("Unable to find application named '" + *application + "'");
        return 1;
    }
    for (const auto& target : targets) {
        if (looks_like_url(target))
            continue;
        std::error_code ec;
        const fs::path path = fs::absolute(target, ec);
        if (!fs::exists(path, ec)) {
            err_line("The file " + path.string() + " does not exist.");
            return 1;
        }
        // A signed package that installs a driver: the user "clicks through" at once.
        const auto package = read_package(path);
        if (path.extension() == ".pkg" && package && package->is_xar &&
            package->package.signature == Signature::developer_id && package->package.installs &&
            !first_named(state.devices, *package->package.installs)) {
            SimDevice driver;
            driver.name = *package->package.installs;
            driver.uid = "BlackHole2ch_UID";
            if (*driver.name != "BlackHole 2ch")
                driver.uid = *driver.name + "_UID";
            driver.transport = "virtual";
            driver.manufacturer = "Existential Audio Inc.";
            driver.input_channels = 2;
            driver.output_channels = 2;
            const SimDevice& added = add_device(state, driver);
            lock.save(state);
            lock.event(device_event("open", "package_installed", added));
        }
    }
    Json e = event("open", "opened");
    e["application"] = application ? Json(*application) : Json(nullptr);
    e["targets"] = targets;
    lock.event(std::move(e));
    return 0;
}

// ---------------------------------------------------------------- pkgutil

std::string fingerprint(const std::string& of) {
    // Stable made-up bytes per certificate: the format of the real lines, not a real digest.
    std::uint64_t h = 1469598103934665603ull;
    std::string lines;
    char hex[4];
    for (int i = 0; i < 32; ++i) {
        for (char c : of)
            h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        h = (h ^ static_cast<std::uint64_t>(i)) * 1099511628211ull;
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(h >> 56));
        if (i == 0 || i == 22)
            lines += (i == 0 ? "           " : "\n           ");
        lines += hex;
        if (i != 21 && i != 31)
            lines += ' ';
    }
    return lines;
}

std::string chain_text(const std::vector<std::string>& chain) {
    std::string text = "   Certificate Chain:\n";
    const char* expiries[] = {"2027-02-01 22:12:15 +0000", "2031-09-17 00:00:00 +0000",
                              "2035-02-09 21:40:36 +0000"};
    for (std::size_t i = 0; i < chain.size(); ++i) {
        text += "    " + std::to_string(i + 1) + ". " + chain[i] + "\n";
        text += std::string("       Expires: ") + expiries[std::min<std::size_t>(i, 2)] + "\n";
        text += "       SHA256 Fingerprint:\n" + fingerprint(chain[i]) + "\n";
        if (i + 1 < chain.size()) {
            text += "       " + std::string(72, '-') + "\n";
        }
    }
    return text;
}

int pkgutil(const Args& args) {
    if (args.size() != 2 || args[0] != "--check-signature") {
        err_line("Error: the simulated pkgutil answers only --check-signature <package>");
        return 1;
    }
    const fs::path path = args[1];
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        err_line("Error: No such file or directory: " + path.string());
        return 1;
    }
    const auto info = read_package(path);
    std::string text = "Package \"" + path.filename().string() + "\":\n";
    if (!info || !info->is_xar) {
        std::cout << text << "   Status: package is invalid (checksum did not verify)\n";
        return 1;
    }
    const SimPackage& p = info->package;
    int status = 0;
    switch (p.signature) {
        case Signature::developer_id:
            text +=
                "   Status: signed by a developer certificate issued by Apple for "
                "distribution\n   Notarization: trusted by the Apple notary service\n"
                "   Signed with a trusted timestamp on: 2024-03-20 17:45:12 +0000\n";
            text += chain_text({"Developer ID Installer: " + p.signer,
                                "Developer ID Certification Authority", "Apple Root CA"});
            break;
        case Signature::untrusted:
            text += "   Status: signed by untrusted certificate\n";
            text += chain_text({"Developer ID Installer: " + p.signer, p.signer + " Root CA"});
            status = 1;
            break;
        case Signature::app_store:
            text += "   Status: signed by a certificate trusted by macOS\n";
            text += chain_text({"3rd Party Mac Developer Installer: " + p.signer,
                                "Apple Worldwide Developer Relations Certification Authority",
                                "Apple Root CA"});
            break;
        case Signature::apple:
            text += "   Status: signed Apple Software\n";
            text += chain_text({"Software Update", "Apple Software Update Certification Authority",
                                "Apple Root CA"});
            break;
        case Signature::unsigned_package:
            text += "   Status: no signature\n";
            status = 1;
            break;
    }
    std::cout << text << '\n';
    return p.exit_status.value_or(status);
}

}  // namespace

int run_tool(std::string_view name, const std::vector<std::string>& args) {
    try {
        const StateFile file = StateFile::from_environment();
        announce(file, name, args);
        if (name == "system_profiler")
            return system_profiler(file, args);
        if (name == "swift")
            return swift(file, args);
        if (name == "xcrun")
            return xcrun(file, args);
        if (name == "open")
            return open_tool(file, args);
        if (name == "pkgutil")
            return pkgutil(args);
        err_line("kolmir-sim-mac: no tool named " + std::string(name));
        return 64;
    } catch (const std::exception& e) {
        err_line(std::string(name) + " (simulated): " + e.what());
        return 70;
    }
}

}  // namespace kolmir::sim
