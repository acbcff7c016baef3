// Builds for systems without the Linux desktop's sound server (macOS): the Linux path is not
// there, and choosing it (KOLMIR_PLATFORM=linux) reads as a server that never answers.
#include "audio/audio_backend.h"
#include "audio/pulse_backend.h"
#include "audio/sound_server.h"

namespace kolmir::audio {

namespace {
constexpr const char* ABSENT = "no sound server answered (this build has no sound-server client)";
}

SoundServerState read_sound_server(std::chrono::milliseconds, const std::string&) {
    throw AudioError(ABSENT);
}

std::unique_ptr<AudioBackend> make_pulse_backend(std::string) {
    throw AudioError(ABSENT);
}

}  // namespace kolmir::audio
