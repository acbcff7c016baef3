#pragma once
// The audio-routing fixes: create the multi-output device "Call Output", switch the system
// output to it, open System Settings or Audio MIDI Setup, and rebuild the call-input aggregate
// for the call session. The device work is done by the helper scripts (helper_scripts.h) run
// with the swift command; without one, or when a script fails, the result lists manual steps.
//
// Threads: actions may run side by side on worker threads (each with its own temporary script
// file); what they share is the machine's device list and the process-wide state below, which is
// set once and read-only afterwards.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health_types.h"
#include "machine.h"

namespace kolmir {
class Settings;
}

namespace kolmir::health {

class SwiftLocator;

inline constexpr const char* BLACKHOLE_NAME = "BlackHole 2ch";
inline constexpr const char* DEFAULT_AGGREGATE_NAME = "Call Input";
inline constexpr const char* DEFAULT_SUBDEVICES[] = {"Microphone In", "MacBook Air Microphone"};

// What an action needs from outside.
struct FixContext {
    const Settings& settings;  // PATH, environment, TMPDIR, KOLMIR_AGG_SUBDEVICES
    SwiftLocator& swift;
    std::string aggregate_name;  // AGGREGATE_NAME
    TimeLimits limits;
};

// KOLMIR_AUDIO_DEVICE trimmed, or "Call Input" when unset or blank.
std::string aggregate_name_setting(const Settings& settings);
// KOLMIR_AGG_SUBDEVICES split at commas, pieces trimmed, empty pieces dropped; the two
// defaults when nothing is left.
std::vector<std::string> aggregate_subdevices(const Settings& settings);

// The process-wide context: SwiftLocator::process(), and AGGREGATE_NAME read from `settings`
// at the first call in the process and kept from then on. The fix route calls it on every
// request; the call routes should call it on their first request too, so the name is fixed by
// whichever comes first.
FixContext process_fix_context(const Settings& settings);

FixResult create_call_input_aggregate(const FixContext& context);
FixResult create_multi_output_device(const FixContext& context);
FixResult set_system_output_to_call_output(const FixContext& context);
FixResult open_sound_settings(const FixContext& context);
FixResult open_audio_midi_setup(const FixContext& context);

// The action named by POST /health/fix ("create_multi_output", "set_system_output",
// "open_sound_settings", "open_audio_midi"; exact case), or none for any other name.
std::optional<FixResult> run_fix_action(std::string_view action, const FixContext& context);

// For the call session: rebuilds the call-input aggregate (named by KOLMIR_AUDIO_DEVICE as it
// was at the first use of the fixes in this process, else "Call Input", with the members of
// KOLMIR_AGG_SUBDEVICES as they are now) and waits for it, at most 25 s.
//   - Returns the FixResult: `ok` true and "Rebuilt audio device '<name>'." when the device was
//     made; `ok` false with the reason in `message` (no swift command, a member missing,
//     CoreAudio refusing) and two manual steps. After a failed rebuild no device of that name is
//     left, since the old one is removed first.
//   - Throws kolmir::CommandTimeout (kolmir/process.h) when the script ran past 25 s; it has
//     been killed and its temporary file removed.
//   - Throws kolmir::CommandStartError or std::runtime_error when the script could not be run
//     at all (swift vanished, the temporary directory not writable).
// Blocks the calling thread: call it from a worker thread (run_blocking), never the event loop.
FixResult create_call_input_aggregate(const Settings& settings);
// The same with the process's settings (Settings::process()).
FixResult create_call_input_aggregate();

}  // namespace kolmir::health
