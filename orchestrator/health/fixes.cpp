#include "fixes.h"

#include <mutex>

#include "device_report.h"
#include "helper_scripts.h"
#include "kolmir/process.h"
#include "kolmir/settings.h"
#include "kolmir/text.h"
#include "script_runner.h"
#include "swift_locator.h"

namespace kolmir::health {
namespace fs = std::filesystem;

namespace {

constexpr const char* MULTI_OUTPUT = "Call Output";

std::optional<fs::path> swift_command(const FixContext& context) {
    return context.swift.path(context.settings, context.limits.xcrun);
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += separator;
        text += names[i];
    }
    return text;
}

FixResult result(bool ok, std::string message,
                 std::optional<std::vector<std::string>> steps = std::nullopt) {
    return FixResult{ok, std::move(message), true, std::move(steps)};
}

// `open` counts as done once it ran: its exit status is not examined.
std::optional<std::string> run_open(const FixContext& context, std::vector<std::string> args) {
    Command command;
    command.argv = {"open"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.time_limit = context.limits.open;
    try {
        run_command(command, context.settings);
        return std::nullopt;
    } catch (const CommandStartError& e) {
        return e.what();
    } catch (const CommandTimeout& e) {
        return e.what();
    }
}

}  // namespace

std::string aggregate_name_setting(const Settings& settings) {
    const std::string name = trim(settings.get("KOLMIR_AUDIO_DEVICE").value_or(""));
    return name.empty() ? DEFAULT_AGGREGATE_NAME : name;
}

std::vector<std::string> aggregate_subdevices(const Settings& settings) {
    std::vector<std::string> names;
    const std::string value = trim(settings.get("KOLMIR_AGG_SUBDEVICES").value_or(""));
    std::size_t start = 0;
    while (!value.empty() && start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        std::string piece = trim(std::string_view(value).substr(start, comma - start));
        if (!piece.empty())
            names.push_back(std::move(piece));
        start = comma + 1;
    }
    if (names.empty())
        names.assign(std::begin(DEFAULT_SUBDEVICES), std::end(DEFAULT_SUBDEVICES));
    return names;
}

FixContext process_fix_context(const Settings& settings) {
    // AGGREGATE_NAME: fixed at the first use of the fixes in the process.
    static std::once_flag once;
    static std::string aggregate_name;  // written once inside call_once, read-only afterwards
    std::call_once(once, [&] { aggregate_name = aggregate_name_setting(settings); });
    return FixContext{settings, SwiftLocator::process(), aggregate_name, time_limits(settings)};
}

FixResult create_call_input_aggregate(const FixContext& context) {
    const std::string& name = context.aggregate_name;
    const std::vector<std::string> members = aggregate_subdevices(context.settings);
    const auto swift = swift_command(context);
    if (!swift) {
        return result(false,
                      "Can't rebuild the audio device automatically (Swift/Command Line Tools "
                      "not found).",
                      std::vector<std::string>{"Open 'Audio MIDI Setup'.",
                                               "Recreate an Aggregate Device named '" + name +
                                                   "' combining: " + joined(members, " + ")});
    }
    std::vector<std::string> args = {name};
    args.insert(args.end(), members.begin(), members.end());
    const ScriptRun run = run_swift_script(*swift, MAKE_AGGREGATE_SWIFT, args,
                                           context.limits.call_input_script, context.settings);
    if (run.exit_status == 0)
        return result(true, "Rebuilt audio device '" + name + "'.");
    const std::string reason = !run.err.empty()   ? run.err
                               : !run.out.empty() ? run.out
                                                  : std::to_string(run.exit_status);
    return result(false, "Couldn't rebuild '" + name + "' automatically (" + reason + ").",
                  std::vector<std::string>{
                      "Make sure your call-audio capture device is connected.",
                      "In 'Audio MIDI Setup', recreate the Aggregate Device '" + name + "'."});
}

FixResult create_multi_output_device(const FixContext& context) {
    const auto swift = swift_command(context);
    if (!swift) {
        return result(false, "Swift compiler not available \u2014 create the device manually.",
                      std::vector<std::string>{
                          "Open 'Audio MIDI Setup' (in /Applications/Utilities).",
                          "Click the '+' at the bottom-left \u2192 'Create Multi-Output Device'.",
                          "Rename it to 'Call Output'.",
                          "Check the boxes for both your built-in output AND BlackHole 2ch.",
                          "Make sure your built-in output is the 'Master Device' (top "
                          "dropdown)."});
    }
    const auto builtin =
        builtin_output_name(list_audio_devices(context.settings, context.limits.system_profiler));
    if (!builtin || builtin->empty()) {
        return result(false, "Couldn't detect a built-in audio output to combine with BlackHole.",
                      std::vector<std::string>{
                          "Open Audio MIDI Setup and create the Multi-Output Device manually."});
    }
    const ScriptRun run =
        run_swift_script(*swift, CREATE_AGGREGATE_SWIFT, {MULTI_OUTPUT, *builtin, BLACKHOLE_NAME},
                         context.limits.script, context.settings);
    if (run.exit_status == 0) {
        if (run.out == "exists")
            return result(true, "'Call Output' already exists.");
        return result(true, "Created 'Call Output' (combining " + *builtin + " + BlackHole 2ch).");
    }
    return result(
        false, "Couldn't create Multi-Output Device automatically (" + run.err + ").",
        std::vector<std::string>{"Open 'Audio MIDI Setup' (in /Applications/Utilities).",
                                 "Click '+' \u2192 'Create Multi-Output Device'.",
                                 "Rename it to 'Call Output', check both your built-in output and "
                                 "BlackHole 2ch."});
}

FixResult set_system_output_to_call_output(const FixContext& context) {
    const auto swift = swift_command(context);
    if (!swift) {
        return result(false, "Swift compiler not available \u2014 open Sound settings manually.",
                      std::vector<std::string>{"Open System Settings \u2192 Sound \u2192 Output.",
                                               "Select 'Call Output' as the output device.",
                                               "Click 'Re-check' below."});
    }
    const ScriptRun run = run_swift_script(*swift, SET_DEFAULT_OUTPUT_SWIFT, {MULTI_OUTPUT},
                                           context.limits.script, context.settings);
    if (run.exit_status == 0)
        return result(true, "System output switched to Call Output.");
    return result(
        false,
        "Couldn't switch system output automatically (" + run.err + "). Please set it manually.",
        std::vector<std::string>{"Open System Settings \u2192 Sound \u2192 Output.",
                                 "Select 'Call Output' as the output device."});
}

FixResult open_sound_settings(const FixContext& context) {
    if (auto error =
            run_open(context, {"x-apple.systempreferences:com.apple.preference.sound?Output"})) {
        return result(false, "Couldn't open Sound settings: " + *error);
    }
    return result(true, "Opened Sound settings.",
                  std::vector<std::string>{
                      "Select 'Call Output' in the Output list, then click 'Re-check' below."});
}

FixResult open_audio_midi_setup(const FixContext& context) {
    if (auto error = run_open(context, {"-a", "Audio MIDI Setup"})) {
        return result(false, "Couldn't open Audio MIDI Setup: " + *error);
    }
    return result(true, "Opened Audio MIDI Setup.");
}

std::optional<FixResult> run_fix_action(std::string_view action, const FixContext& context) {
    if (action == "create_multi_output")
        return create_multi_output_device(context);
    if (action == "set_system_output")
        return set_system_output_to_call_output(context);
    if (action == "open_sound_settings")
        return open_sound_settings(context);
    if (action == "open_audio_midi")
        return open_audio_midi_setup(context);
    return std::nullopt;
}

FixResult create_call_input_aggregate(const Settings& settings) {
    return create_call_input_aggregate(process_fix_context(settings));
}

FixResult create_call_input_aggregate() {
    return create_call_input_aggregate(Settings::process());
}

}  // namespace kolmir::health
