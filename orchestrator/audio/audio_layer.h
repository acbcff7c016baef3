#pragma once
// The audio layer of the process: owns the backend (PortAudio in the application, a scripted
// device set in tests), brings it up on first use, and answers the device questions against its
// snapshot of the machine's devices. A backend that cannot be brought up is tried again at the
// next use.
//
// Threads: every public call may come from any thread; one mutex serialises all use of the
// backend (list, choice, refresh, opening and closing streams). All calls block the caller
// (bringing the layer up takes ~30 ms bare, ~200 ms with JACK; a refresh as long), so from the
// event loop call them through run_blocking on a worker.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/audio_backend.h"
#include "audio/device_choice.h"
#include "kolmir/json.h"

namespace kolmir {
class Settings;
}

namespace kolmir::audio {

class AudioLayer {
  public:
    using BackendFactory = std::function<std::unique_ptr<AudioBackend>()>;

    // Nothing is brought up here; `factory` is called at the first use.
    AudioLayer(Settings& settings, BackendFactory factory);
    // Brings the backend down. Every AudioCapture on this layer must be gone first.
    ~AudioLayer();
    AudioLayer(const AudioLayer&) = delete;
    AudioLayer& operator=(const AudioLayer&) = delete;

    // Device entries (see device_entry) of every device with an input channel, from the current
    // snapshot (no refresh). Throws AudioError when the layer cannot be brought up.
    Json list_input_devices();
    // The capture device for `preferred` when given and not empty, else KOLMIR_AUDIO_DEVICE when
    // set and not empty, else "Call Input", chosen from the current snapshot. Throws AudioError
    // (not found, or the layer cannot be brought up).
    DeviceInfo find_input_device(const std::optional<std::string>& preferred = std::nullopt);
    // Re-reads the machine's devices (backend down and up again). Never throws: a failure is
    // logged as "[audio] device list refresh failed (ignored): …". Bringing the backend down
    // would abort open streams, so while a capture is open the refresh is refused the same way.
    void refresh_devices();

    // KOLMIR_AUDIO_DEVICE when set and not empty, else "Call Input".
    std::string configured_device_name() const;
    // Streams open right now (for tests and the call session's checks).
    std::size_t open_streams() const;

  private:
    friend class AudioCapture;
    // For AudioCapture: the format check, and opening + starting a stream (the stream is closed
    // again when starting fails). Errors as AudioError with the backend's text.
    std::optional<std::string> check_input_format(const StreamParameters& params);
    std::unique_ptr<InputStream> open_and_start(const StreamParameters& params, BlockSink& sink);
    // Stops (letting pending blocks finish) and closes; errors are ignored.
    void stop_and_close(std::unique_ptr<InputStream> stream);

    void ensure_up();  // mutex_ held

    Settings& settings_;
    BackendFactory factory_;
    mutable std::mutex mutex_;
    std::unique_ptr<AudioBackend> backend_;  // guarded by mutex_
    bool up_ = false;                        // guarded by mutex_
    std::size_t open_streams_ = 0;           // guarded by mutex_
};

}  // namespace kolmir::audio
