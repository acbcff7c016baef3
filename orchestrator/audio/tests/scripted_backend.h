#pragma once
// A scripted set of audio devices behind the AudioBackend interface, for tests of everything
// above it (device list and choice, refresh, capture, the call session). Devices appear and
// vanish on the machine at any time; the backend sees them only through the snapshot it takes
// at initialize(), as PortAudio does. A stream either plays a feed on a thread of its own (blocks
// at a given pace, possibly stopping after a while) or waits for the test to deliver() blocks
// from its own thread (standing in for the audio thread).
//
// Threads: every ScriptedMachine call is safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_backend.h"
#include "audio/audio_layer.h"

namespace kolmir::audio::testing {

struct ScriptedFeed {
    // Samples of block `k` (frames × channels, interleaved); nullopt: the device stops delivering
    // (the stream stays open, as a stalled device does).
    std::function<std::optional<std::vector<float>>(std::size_t k, std::size_t frames,
                                                    int channels)>
        block;
    std::chrono::milliseconds pace{100};
    unsigned long status_flags = 0;  // reported with every block
};

struct ScriptedDevice {
    std::string name;
    int in_channels = 2;
    double sample_rate = 48000;
    std::optional<std::string> format_error;  // the format check fails with this text
    std::optional<std::string> open_error;    // opening fails
    std::optional<std::string> start_error;   // starting fails
    std::optional<ScriptedFeed> feed;         // none: the test delivers blocks itself
};

// A feed of constant blocks: every sample of channel c is values[c].
ScriptedFeed constant_feed(std::vector<float> values, std::chrono::milliseconds pace,
                           std::optional<std::size_t> blocks = std::nullopt);

class ScriptedMachine : public std::enable_shared_from_this<ScriptedMachine> {
  public:
    static std::shared_ptr<ScriptedMachine> create();

    void add_device(ScriptedDevice device);
    void remove_device(const std::string& name);
    // Makes the next initialize() calls fail with `error` (nullopt: succeed again).
    void fail_initialize(std::optional<std::string> error);

    // A factory for AudioLayer / LocalApiService::Options::audio_backend.
    AudioLayer::BackendFactory factory();

    // Delivers one block to the started stream of the device named `name`, on the calling
    // thread. False when no such stream is running.
    bool deliver(const std::string& name, const std::vector<float>& samples,
                 unsigned long status_flags = 0);
    // Streams that are open now; times the backend was initialised; streams opened so far.
    std::size_t open_streams() const;
    std::size_t initializations() const;
    std::size_t streams_opened() const;
    // Parameters of the last stream opened.
    std::optional<StreamParameters> last_open() const;

  private:
    friend class ScriptedBackend;
    friend class ScriptedStream;
    ScriptedMachine() = default;

    mutable std::mutex mutex_;
    std::vector<ScriptedDevice> devices_;                   // guarded by mutex_
    std::optional<std::string> initialize_error_;           // guarded by mutex_
    std::size_t initializations_ = 0;                       // guarded by mutex_
    std::size_t streams_opened_ = 0;                        // guarded by mutex_
    std::optional<StreamParameters> last_open_;             // guarded by mutex_
    std::map<std::string, class ScriptedStream*> streams_;  // open streams by device name
};

}  // namespace kolmir::audio::testing
