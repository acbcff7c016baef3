#pragma once
// The one interface between our audio code and an audio library: enumerate input devices, bring
// the library down and up again (to re-read the devices), check a format, and run a callback
// input stream. Two implementations: PortAudio (portaudio_backend.h) and a scripted device set
// for tests (tests/scripted_backend.h). Everything above this interface is the same for both.
//
// Threads: an AudioBackend is used by one thread at a time (AudioLayer serialises it); a stream's
// sink is called on the backend's audio thread from start() until stop() or close() returns.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kolmir::audio {

// An error of the audio layer, with a human-readable message.
class AudioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One device of the backend's snapshot, as the library reports it.
struct BackendDevice {
    int index = 0;
    std::string name;
    int max_input_channels = 0;
    double default_sample_rate = 0;
};

// Status bits a backend reports with a block (PortAudio's values).
enum StatusFlag : unsigned long {
    INPUT_UNDERFLOW = 0x01,
    INPUT_OVERFLOW = 0x02,
    OUTPUT_UNDERFLOW = 0x04,
    OUTPUT_OVERFLOW = 0x08,
    PRIMING_OUTPUT = 0x10,
};

// Receives the blocks of an input stream on the audio thread. Must not block.
class BlockSink {
  public:
    virtual ~BlockSink() = default;
    // `frames` frames of `channels` interleaved 32-bit float samples.
    virtual void on_block(const float* samples, std::size_t frames, int channels,
                          unsigned long status_flags) noexcept = 0;
};

// An open (not yet started) callback input stream. Errors are thrown as AudioError.
class InputStream {
  public:
    virtual ~InputStream() = default;  // closes the stream if still open, ignoring errors
    virtual void start() = 0;
    // Stops delivering; blocks until the pending blocks have been delivered.
    virtual void stop() = 0;
    virtual void close() = 0;
};

struct StreamParameters {
    int device_index = 0;
    int channels = 0;
    double sample_rate = 0;
    std::size_t frames_per_block = 0;
};

class AudioBackend {
  public:
    virtual ~AudioBackend() = default;
    // Bring the library up; it takes its snapshot of the machine's devices now. Throws AudioError.
    virtual void initialize() = 0;
    // Bring it down; every open stream is aborted. Throws AudioError.
    virtual void terminate() = 0;
    // The snapshot taken by the last initialize(), in index order.
    virtual std::vector<BackendDevice> devices() = 0;
    // nullopt when 32-bit float input with these parameters is supported, else the library's error.
    virtual std::optional<std::string> check_input_format(const StreamParameters& params) = 0;
    // Opens a stream that calls `sink` once per block of params.frames_per_block frames.
    // `sink` must outlive the stream. Throws AudioError with the library's error text.
    virtual std::unique_ptr<InputStream> open_input(const StreamParameters& params,
                                                    BlockSink& sink) = 0;
};

}  // namespace kolmir::audio
