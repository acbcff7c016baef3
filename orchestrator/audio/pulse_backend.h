#pragma once
// The audio backend of the Linux desktop: the sound server's client library (PulseAudio's, which
// PipeWire also serves through pipewire-pulse).
//
// Devices, in this order:
//   0. "Call Input", 2 channels at 16 kHz: channel 0 what plays on the current default output
//      (its monitor), channel 1 the current default input (the microphone). While a call runs,
//      each channel follows its default when the user changes it (a headset plugged in, a
//      Bluetooth profile switch), within the same capture. A default input that is itself a monitor
//      is no microphone: channel 1 stays silent until a real one becomes the default.
//   1… every input of the server (monitors included) by its description, with its own channels
//      and rate.
// Nothing is loaded into the server, no stream is open outside a capture, and a client that
// ends (even killed) leaves nothing behind there: the server drops its streams with it.
//
// Threads: as AudioBackend says. Each open stream has its own connection and main-loop thread,
// on which the sink is called.

#include <memory>
#include <string>

#include "audio/audio_backend.h"

namespace kolmir::audio {

// `server`: a PULSE_SERVER address; empty: where libpulse looks by itself.
std::unique_ptr<AudioBackend> make_pulse_backend(std::string server);

// The largest lead one channel of "Call Input" may build over the other before the lagging one
// gets silence (see PairAligner): 60 ms.
inline constexpr std::size_t CALL_INPUT_MAX_LEAD_FRAMES = 960;

}  // namespace kolmir::audio
