#pragma once
// The audio backend of the application: PortAudio, with ALSA's and JACK's standard-error chatter
// silenced while it probes the machine's devices.

#include <memory>

#include "audio/audio_backend.h"

namespace kolmir::audio {

std::unique_ptr<AudioBackend> make_portaudio_backend();

}  // namespace kolmir::audio
