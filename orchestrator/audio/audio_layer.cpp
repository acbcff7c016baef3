/*
 * Serialises all use of one audio backend behind a mutex and brings it up lazily. Device queries,
 * format checks and stream opening take the lock and call ensure_up() first, so the first use
 * creates and initializes the backend. Opening and closing streams keeps open_streams_ in step,
 * and refresh_devices() relies on that count before taking the backend down.
 */
#include "audio/audio_layer.h"

#include "kolmir/log.h"
#include "kolmir/settings.h"

namespace kolmir::audio {

AudioLayer::AudioLayer(Settings& settings, BackendFactory factory)
    : settings_(settings), factory_(std::move(factory)) {}

AudioLayer::~AudioLayer() {
    std::lock_guard lock(mutex_);
    if (up_) {
        try {
            // Errors are swallowed because an exception leaving a destructor would end the
            // process.
            backend_->terminate();
        } catch (const std::exception&) {
        }
    }
}

void AudioLayer::ensure_up() {
    if (up_)
        return;
    if (!backend_) {
        if (!factory_)
            throw AudioError("no audio backend configured");
        backend_ = factory_();
        if (!backend_)
            throw AudioError("the audio backend could not be created");
    }
    backend_->initialize();
    // Reached only when initialize() returned. If it threw, up_ stays false and the created
    // backend is kept, so the next call retries initialize() without calling the factory again.
    up_ = true;
}

Json AudioLayer::list_input_devices() {
    std::lock_guard lock(mutex_);
    ensure_up();
    return device_entries(backend_->devices());
}

std::string AudioLayer::configured_device_name() const {
    return settings_.get_nonempty_or("KOLMIR_AUDIO_DEVICE", DEFAULT_DEVICE_NAME);
}

DeviceInfo AudioLayer::find_input_device(const std::optional<std::string>& preferred) {
    const std::string name =
        preferred && !preferred->empty() ? *preferred : configured_device_name();
    std::lock_guard lock(mutex_);
    ensure_up();
    return choose_input_device(backend_->devices(), name);
}

void AudioLayer::refresh_devices() {
    std::lock_guard lock(mutex_);
    try {
        if (open_streams_ > 0) {
            // Thrown inside the try so that the refusal ends in the catch below and is logged like
            // any other failure.
            throw AudioError("a capture stream is still open (" + std::to_string(open_streams_) +
                             ")");
        }
        if (up_) {
            // Cleared before terminate(): if that throws, ensure_up() is skipped here, and the
            // next use initializes the backend again.
            up_ = false;
            backend_->terminate();
        }
        ensure_up();
    } catch (const std::exception& e) {
        log_line(std::string("[audio] device list refresh failed (ignored): ") + e.what());
    }
}

std::size_t AudioLayer::open_streams() const {
    std::lock_guard lock(mutex_);
    return open_streams_;
}

std::optional<std::string> AudioLayer::check_input_format(const StreamParameters& params) {
    std::lock_guard lock(mutex_);
    ensure_up();
    return backend_->check_input_format(params);
}

std::unique_ptr<InputStream> AudioLayer::open_and_start(const StreamParameters& params,
                                                        BlockSink& sink) {
    std::lock_guard lock(mutex_);
    ensure_up();
    std::unique_ptr<InputStream> stream = backend_->open_input(params, sink);
    try {
        stream->start();
    } catch (const std::exception&) {
        try {
            stream->close();
        } catch (const std::exception&) {
        }
        throw;
    }
    // Counted only after a successful start; a stream that failed to start was closed above and
    // must not block later refreshes.
    ++open_streams_;
    return stream;
}

void AudioLayer::stop_and_close(std::unique_ptr<InputStream> stream) {
    if (!stream)
        return;
    // The lock is held while stop() waits for pending blocks, so a sink that called into this
    // layer from on_block would deadlock.
    std::lock_guard lock(mutex_);
    try {
        stream->stop();
    } catch (const std::exception&) {
    }
    try {
        stream->close();
    } catch (const std::exception&) {
    }
    stream.reset();
    // Lowered after the stream object is gone, still under the lock, so a refresh cannot terminate
    // the backend in between. Pass only streams from open_and_start(): the count is unsigned, and
    // going below 0 would wrap to a huge value and make every refresh refuse.
    --open_streams_;
}

}  // namespace kolmir::audio
