#pragma once
// A real capture device without sound hardware, for tests: a private JACK server (dummy backend,
// 48 kHz, period 1200) and kolmir-audio-feed playing a WAV file into a client that PortAudio's
// JACK host lists as an input device ("Call Input", 3 channels by default). Both processes are
// children of the test and are stopped and reaped by the destructor; they also get SIGTERM when
// the thread that made the fixture ends (so make it on the test's main thread), which keeps a
// crashed test from leaving them running.
//
// PortAudio reaches the private server through JACK_DEFAULT_SERVER and JACK_NO_START_SERVER:
// call use_in_this_process() before the first PortAudio initialisation of an in-process test, or
// pass env() to a child (an orchestrator). Each fixture holds one of a few fixed server names
// (locked for its life, see jack_call_input.cpp), so tests may run side by side.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_layer.h"
#include "kolmir/test_support.h"

namespace kolmir::audio::testing {

struct FeedOptions {
    std::filesystem::path wav;  // 48 kHz, 16-bit PCM or 32-bit float
    std::string device_name = "Call Input";
    int channels = 3;  // output ports of the client = input channels of the device
    bool loop = true;
    std::optional<std::vector<int>> map;  // file channel per port, -1 for silence
};

class JackCallInput {
  public:
    // Starts the server and the feed and waits for the feed's ready line; throws
    // std::runtime_error (with the children's output) when either does not come up in time.
    JackCallInput(const std::filesystem::path& work_dir, FeedOptions options);
    ~JackCallInput();
    JackCallInput(const JackCallInput&) = delete;
    JackCallInput& operator=(const JackCallInput&) = delete;

    const std::string& server_name() const { return server_name_; }
    // JACK_DEFAULT_SERVER and JACK_NO_START_SERVER for a child's environment, and
    // KOLMIR_PLATFORM=macos (PortAudio's path).
    std::vector<std::pair<std::string, std::string>> env() const;
    // Sets them in this process (before any thread reads the environment).
    void use_in_this_process() const;

    // Waits until `layer` lists the device by its exact name, refreshing the layer's snapshot
    // while it does not (PortAudio may miss a device whose server answers slowly under load).
    bool wait_until_listed(AudioLayer& layer,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Stops the feed only: the device disappears at the next refresh.
    void stop_feed();
    // Starts the feed again (with the same options).
    void start_feed();

  private:
    void start_server();
    void stop_children();
    std::filesystem::path dir_;
    FeedOptions options_;
    int slot_fd_ = -1;  // the lock that holds server_name_ (see claim_server_name)
    std::string server_name_;
    std::unique_ptr<kolmir::testing::Child> server_;
    std::unique_ptr<kolmir::testing::Child> feed_;
    int feed_starts_ = 0;
};

// A 48 kHz 3-channel float WAV of test speech made with flite (voice kal16) and sox: `call_text`
// on channels 1 and 2 (the call pair), `mic_text` on channel 3, each followed by `tail_s` seconds
// of silence. Throws std::runtime_error when flite or sox fails.
std::filesystem::path make_speech_wav(const std::filesystem::path& dir,
                                      const std::string& call_text, const std::string& mic_text,
                                      double tail_s = 1.0);

// Runs a program (argument list, no shell) and waits up to `timeout_s`; throws
// std::runtime_error with its standard error when it fails.
void run_program(const std::vector<std::string>& argv, const std::filesystem::path& work_dir,
                 double timeout_s = 30);

}  // namespace kolmir::audio::testing
