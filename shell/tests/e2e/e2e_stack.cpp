#include "e2e_stack.h"

#include <cstdlib>
#include <stdexcept>

namespace kolmir::shell::e2e {

namespace fs = std::filesystem;

E2eStack::E2eStack(const StackOptions& options) : options_(options) {
    // The stand-in backend as the run command starts it: the demo account and its entities.
    backend_ = std::make_unique<kolmir::testing::BackendStandIn>(
        dir_.path(), std::vector<std::string>{"--seed-entities", KOLMIR_TEST_DEMO_ENTITIES});

    // The same presets the run command's simulated Mac is made from.
    mac_ = std::make_unique<kolmir::testing::SimulatedMac>();
    audio::testing::run_program(
        {kolmir::testing::SimulatedMac::executable().string(), "init", mac_->state_path().string(),
         "--preset", options_.mac == MacSetup::READY ? "ready" : "fresh"},
        dir_.path());

    if (options_.speech) {
        stt::testing::SttStandIn::Options speech;
        speech.mode = "recognizer";
        speech_ = std::make_unique<stt::testing::SttStandIn>(dir_.path(), speech);
    }
    if (options_.audio) {
        const fs::path wav = dir_.path() / "conversation.wav";
        audio::testing::run_program({"bash", KOLMIR_TEST_MAKE_CONVERSATION, wav.string()},
                                    dir_.path(), 60);
        call_input_ = std::make_unique<audio::testing::JackCallInput>(
            dir_.path(), audio::testing::FeedOptions{.wav = wav});
    }
    if (options_.linux_desktop) {
        sound_server_ = std::make_unique<audio::testing::PulseTestServer>(dir_.path());
        sound_server_->add_output("speakers", "Speakers");
        sound_server_->set_default_output("speakers");
        if (options_.microphone) {
            sound_server_->add_microphone("mic", "Desk Microphone", 660);
            sound_server_->set_default_input("mic");
        }
    }
}

E2eStack::~E2eStack() = default;

stt::testing::SttStandIn& E2eStack::speech() {
    if (!speech_) {
        throw std::logic_error("this stack was made without the speech stand-in");
    }
    return *speech_;
}

audio::testing::JackCallInput& E2eStack::call_input() {
    if (!call_input_) {
        throw std::logic_error("this stack was made without the call input device");
    }
    return *call_input_;
}

audio::testing::PulseTestServer& E2eStack::sound_server() {
    if (!sound_server_) {
        throw std::logic_error("this stack was made without the sound server");
    }
    return *sound_server_;
}

std::string E2eStack::speech_key() {
    return stt::testing::SttStandIn::API_KEY;
}

std::map<std::string, std::string> E2eStack::app_environment() const {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env{
        {"KOLMIR_SERVER_URL", backend_->url()},
        // The simulated Mac's tools come first on the search path.
        {"PATH", mac_->bin().string() + (path != nullptr ? ":" + std::string(path) : "")},
        {"KOLMIR_SIM_MAC_STATE", mac_->state_path().string()},
        {"TMPDIR", mac_->tmp().string()},
        // Nothing from the machine running the tests: its files and services stay out, and
        // the orchestrator serves the page's port.
        {"DEEPGRAM_API_KEY", ""},
        {"KOLMIR_DEEPGRAM_URL", ""},
        {"KOLMIR_AUDIO_DEVICE", ""},
        {"KOLMIR_SOURCE_DEVICE", ""},
        {"KOLMIR_DATA_DIR", ""},
        {"KOLMIR_ORCHESTRATOR_PORT", ""},
        {"ANTHROPIC_API_KEY", ""},
    };
    if (options_.key_configured) {
        env["DEEPGRAM_API_KEY"] = speech_key();
    }
    if (speech_) {
        env["KOLMIR_DEEPGRAM_URL"] = speech_->url();
        // OpenSSL reads this file instead of its default one: the system's CAs stay in it.
        env["SSL_CERT_FILE"] = speech_->ca_bundle().string();
    }
    if (call_input_) {
        for (const auto& [name, value] : call_input_->env()) {
            env[name] = value;
        }
    }
    // The simulated Mac is the macOS path's machine; the Linux path's is the sound server.
    env["KOLMIR_PLATFORM"] = sound_server_ ? "linux" : "macos";
    env["PULSE_SERVER"] = sound_server_ ? sound_server_->address() : "";
    return env;
}

}  // namespace kolmir::shell::e2e
