#pragma once
// The outside world of one end-to-end test, the same stand-ins the run command uses
// (scripts/demo-stack.sh), each on free ports or private names and with its files in the test's
// own folder: the stand-in backend with the demo account and the demo entities, the speech
// stand-in in recognizer mode (its test CA in a bundle with the system's CAs), and the machine:
// on the macOS path the simulated Mac and a private JACK server with "Call Input" playing the
// two-party call of scripts/make-conversation.sh; on the Linux desktop's path a private
// PulseAudio server. Everything is stopped and reaped when the stack goes away.
//
// Used on the test's main thread only.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend_stand_in.h"
#include "jack_call_input.h"
#include "pulse_test_server.h"
#include "kolmir/test_support.h"
#include "sim_mac_fixture.h"
#include "stt_stand_in.h"

namespace kolmir::shell::e2e {

enum class MacSetup {
    READY,           // BlackHole, "Call Output" as the system output: every check passes
    NO_CALL_OUTPUT,  // BlackHole, but no "Call Output" (the speakers are the output)
};

struct StackOptions {
    // The key the orchestrator starts with: none gives the first-run takeover. With `speech`
    // the stand-in's key is the one that works.
    bool key_configured = true;
    bool speech = false;  // the speech stand-in (needed for a call)
    bool audio = false;   // JACK + "Call Input" playing the conversation (needed for a call)
    MacSetup mac = MacSetup::READY;
    // The Linux desktop's path (KOLMIR_PLATFORM=linux) on a private PulseAudio server, instead
    // of the macOS path: "Speakers" is the default output and, with `microphone`, "Desk
    // Microphone" the default input.
    bool linux_desktop = false;
    bool microphone = true;
};

class E2eStack {
  public:
    explicit E2eStack(const StackOptions& options);
    ~E2eStack();
    E2eStack(const E2eStack&) = delete;
    E2eStack& operator=(const E2eStack&) = delete;

    // What the orchestrator (through the shell) needs to find the stand-ins.
    std::map<std::string, std::string> app_environment() const;

    kolmir::testing::BackendStandIn& backend() { return *backend_; }
    kolmir::testing::SimulatedMac& mac() { return *mac_; }
    // Only with StackOptions::speech.
    stt::testing::SttStandIn& speech();
    // Only with StackOptions::audio.
    audio::testing::JackCallInput& call_input();
    // Only with StackOptions::linux_desktop.
    audio::testing::PulseTestServer& sound_server();

    // The key that the speech stand-in accepts (also the one to type into Settings).
    static std::string speech_key();
    // Key words of the two-party call, by who says them (scripts/make-conversation.sh).
    static constexpr const char* TEAM_WORDS = "next week";
    static constexpr const char* ME_WORDS = "quick brown fox";

    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    StackOptions options_;
    kolmir::testing::TempDir dir_;
    std::unique_ptr<kolmir::testing::BackendStandIn> backend_;
    std::unique_ptr<kolmir::testing::SimulatedMac> mac_;
    std::unique_ptr<stt::testing::SttStandIn> speech_;
    std::unique_ptr<audio::testing::JackCallInput> call_input_;
    std::unique_ptr<audio::testing::PulseTestServer> sound_server_;
};

}  // namespace kolmir::shell::e2e
