#pragma once
// What the Linux desktop's sound server (PulseAudio, or PipeWire through pipewire-pulse) tells
// about itself: its name and version, its default output and input, its outputs and inputs.
// Read in one short connection that loads nothing into the server and opens no stream, so the
// microphone stays closed.
//
// The server is found the way every client of it finds it (PULSE_SERVER, the user's runtime
// folder); a server is never started for us (no autospawn).
//
// Threads: read_sound_server is a blocking call with its own main loop; calls may run side by
// side on any threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct pa_context;

namespace kolmir::audio {

struct SoundServerOutput {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    std::string monitor_source;  // the input that records what plays here
};

struct SoundServerInput {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    int channels = 0;
    int sample_rate = 0;
    bool monitor = false;  // the monitor of an output, not a microphone
};

struct SoundServerState {
    std::string server_name;
    std::string server_version;
    std::string default_output;  // names; empty when the server has none
    std::string default_input;
    std::vector<SoundServerOutput> outputs;
    std::vector<SoundServerInput> inputs;

    const SoundServerOutput* output_named(const std::string& name) const;
    const SoundServerInput* input_named(const std::string& name) const;
};

// Connects to `server` (a PULSE_SERVER address; empty: where libpulse looks by itself), reads the
// whole state and disconnects, all within `limit` (a server that accepts the connection and then
// hangs costs at most that). Throws AudioError("no sound server answered (<reason>)") otherwise.
SoundServerState read_sound_server(std::chrono::milliseconds limit, const std::string& server);

// For a client that holds a connection: one reading of the whole state on that connection's main
// loop. The request must outlive the callbacks of its connection (a connection that fails drops
// them without a call).
struct SoundServerRequest {
    SoundServerState state;
    int pending = 0;  // answers still to come
    // Called on the main loop once every answer is in.
    std::function<void(SoundServerRequest&)> on_done;
};
// Sends the requests; false when the connection refused them (on_done is not called then).
// Threads: on the connection's main loop, or with its lock held.
bool send_state_request(pa_context* context, SoundServerRequest& request);

// The limit the orchestrator gives one reading of the server.
inline constexpr std::chrono::milliseconds SOUND_SERVER_LIMIT{1500};

}  // namespace kolmir::audio
