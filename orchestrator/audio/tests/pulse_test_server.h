#pragma once
// A real sound server without sound hardware, for tests: a private PulseAudio server (its own
// socket, runtime folder and home, no default script, never idle-exiting), with virtual outputs
// (null sinks: their monitors record what plays) and virtual microphones (virtual sources over
// null sinks). Tones are played into outputs by threads of the test process, so nothing but the
// server runs beside the test; the server runs under kolmir-test-parent-guard and ends with the thread
// that made the fixture, and the destructor stops it by its pid.
//
// Clients reach it only through address() (PULSE_SERVER): the user's own server, if any, is
// never touched.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kolmir/json.h"
#include "kolmir/test_support.h"

namespace kolmir::audio::testing {

class PulseTestServer {
  public:
    // Starts the server and waits until it answers; throws std::runtime_error (with its log)
    // when it does not come up in time.
    explicit PulseTestServer(const std::filesystem::path& work_dir);
    ~PulseTestServer();
    PulseTestServer(const PulseTestServer&) = delete;
    PulseTestServer& operator=(const PulseTestServer&) = delete;

    // "unix:<socket>" for PULSE_SERVER.
    std::string address() const;
    // PULSE_SERVER for a child's environment.
    std::vector<std::pair<std::string, std::string>> env() const;

    // A virtual output (a null sink) called `name`, described as `description`.
    void add_output(const std::string& name, const std::string& description);
    // A virtual microphone that hears a tone of `hz` (none when `hz` is 0: it hears digital
    // silence until something plays into the null sink "<name>_feed" under it).
    void add_microphone(const std::string& name, const std::string& description, double hz);
    // Plays a sine tone of `hz` at half of full scale (-9.0 dBFS) into the output `name` from now
    // on (until the fixture ends).
    void play(const std::string& output, double hz);
    void set_default_output(const std::string& name);
    void set_default_input(const std::string& name);

    // `pactl -f json list <what>` (sinks, sources, source-outputs, modules, clients).
    Json list(const std::string& what) const;
    // The modules loaded, each as "name arguments" (their use counts, which change as streams
    // come and go, left out).
    std::vector<std::string> modules() const;
    // `pactl <args…>`; throws std::runtime_error when it fails.
    std::string pactl(const std::vector<std::string>& args) const;

    // Kills the server outright (SIGKILL), as a crash would.
    void kill();
    // Starts it again and loads the outputs and microphones added so far; tones resume.
    void restart();

  private:
    struct Feeder;
    void start_server();
    void load(const std::vector<std::string>& module_args);

    std::filesystem::path dir_;
    std::unique_ptr<kolmir::testing::Child> server_;
    int starts_ = 0;
    std::vector<std::vector<std::string>> modules_;  // loaded by add_*, reloaded by restart
    std::vector<std::string> defaults_;              // pactl commands that set the defaults
    std::vector<std::unique_ptr<Feeder>> feeders_;
};

// The strength of a sine of `hz` in interleaved 16-bit `chunk` samples of one channel (0 or 1)
// of two, in dB relative to full scale (Goertzel).
double tone_level_db(const std::string& pcm, int channel, double hz, int rate = 16000);

}  // namespace kolmir::audio::testing
