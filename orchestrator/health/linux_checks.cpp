#include "linux_checks.h"

#include "audio/audio_backend.h"
#include "checks.h"
#include "kolmir/log.h"
#include "kolmir/settings.h"

namespace kolmir::health {
namespace {

Check check_sound_server(const std::optional<audio::SoundServerState>& server) {
    if (server) {
        return {"sound_server", "Sound server", STATUS_OK,
                server->server_name + " " + server->server_version + ".", false, std::nullopt};
    }
    return {"sound_server",
            "Sound server",
            STATUS_ERROR,
            "No sound server answered \u2014 start PipeWire or PulseAudio, then Re-check.",
            false,
            std::nullopt};
}

Check check_microphone(const std::optional<audio::SoundServerState>& server) {
    const audio::SoundServerInput* input =
        server ? server->input_named(server->default_input) : nullptr;
    if (input != nullptr && !input->monitor) {
        return {"microphone", "Microphone",  STATUS_OK, "Using " + input->description + ".",
                false,        std::nullopt};
    }
    return {"microphone",
            "Microphone",
            STATUS_ERROR,
            "No microphone found.",
            false,
            "Connect a microphone or headset, then Re-check."};
}

Check check_call_audio(const std::optional<audio::SoundServerState>& server) {
    const audio::SoundServerOutput* output =
        server ? server->output_named(server->default_output) : nullptr;
    // What plays there is captured through its monitor, which must be one of the inputs.
    if (output != nullptr && server->input_named(output->monitor_source) != nullptr) {
        return {"call_audio",
                "Call audio",
                STATUS_OK,
                "Captured from " + output->description + ".",
                false,
                std::nullopt};
    }
    return {"call_audio",
            "Call audio",
            STATUS_ERROR,
            "No output device found \u2014 call audio can't be captured.",
            false,
            "Connect speakers or headphones, then Re-check."};
}

}  // namespace

HealthReport build_linux_report(const Settings& settings,
                                const std::optional<audio::SoundServerState>& server) {
    const bool key_set = settings.has_nonempty("DEEPGRAM_API_KEY");
    return assemble_report({check_orchestrator(), key_check(key_set), check_sound_server(server),
                            check_microphone(server), check_call_audio(server)},
                           key_set);
}

HealthReport linux_full_check(const Settings& settings, std::chrono::milliseconds limit) {
    std::optional<audio::SoundServerState> server;
    try {
        server = audio::read_sound_server(limit, settings.get_nonempty_or("PULSE_SERVER", ""));
    } catch (const audio::AudioError& e) {
        log_error_line(std::string("[health] sound server: ") + e.what());
    }
    return build_linux_report(settings, server);
}

}  // namespace kolmir::health
