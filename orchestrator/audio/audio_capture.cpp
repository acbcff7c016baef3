#include "audio/audio_capture.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "kolmir/log.h"

namespace kolmir::audio {

namespace asio = boost::asio;

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string status_flags_text(unsigned long flags) {
    static constexpr std::pair<unsigned long, const char*> NAMES[] = {
        {INPUT_UNDERFLOW, "input underflow"},   {INPUT_OVERFLOW, "input overflow"},
        {OUTPUT_UNDERFLOW, "output underflow"}, {OUTPUT_OVERFLOW, "output overflow"},
        {PRIMING_OUTPUT, "priming output"},
    };
    std::string text;
    for (const auto& [bit, name] : NAMES) {
        if (!(flags & bit))
            continue;
        if (!text.empty())
            text += ", ";
        text += name;
    }
    return text.empty() ? "flags " + std::to_string(flags) : text;
}

// Runs on the audio thread: converts the block, publishes last_chunk_ts, queues the chunk.
class AudioCapture::Callback final : public BlockSink {
  public:
    Callback(AudioCapture& owner, std::size_t frames)
        : owner_(owner), scratch_(frames), sample_rate_(owner.device_.sample_rate) {
        chunk_.reserve(resampled_length(frames, sample_rate_) * 4);
    }

    void on_block(const float* samples, std::size_t frames, int channels,
                  unsigned long status_flags) noexcept override {
        // Logging could block on a full pipe: the consumer side writes the line instead.
        if (status_flags)
            owner_.pending_status_.fetch_or(status_flags, std::memory_order_relaxed);
        try {
            if (!block_to_chunk(samples, frames, channels, sample_rate_, scratch_, chunk_))
                return;
        } catch (...) {
            return;  // out of memory for an unexpectedly large block
        }
        owner_.last_chunk_ts_.store(monotonic_seconds(), std::memory_order_release);
        owner_.queue_->put_chunk(chunk_);
    }

  private:
    AudioCapture& owner_;
    ChunkScratch scratch_;  // audio thread only
    std::string chunk_;     // audio thread only
    double sample_rate_;
};

AudioCapture::AudioCapture(AudioLayer& layer, std::optional<DeviceInfo> device)
    : layer_(layer),
      device_(device ? std::move(*device) : layer.find_input_device()),
      queue_(std::make_shared<ChunkQueue>(
          resampled_length(block_frames(device_.sample_rate), device_.sample_rate) * 4)),
      last_chunk_ts_(monotonic_seconds()) {}

AudioCapture::~AudioCapture() {
    stop();
    {
        std::lock_guard lock(waiter_mutex_);
        waiter_quit_ = true;
    }
    waiter_wake_.notify_all();
    if (waiter_.joinable())
        waiter_.join();
}

void AudioCapture::start() {
    if (stream_)
        return;
    if (stopped())
        throw AudioError("this audio capture was stopped; create a new one");
    StreamParameters params;
    params.device_index = device_.index;
    params.channels = device_.in_channels;
    params.sample_rate = device_.sample_rate;
    params.frames_per_block = block_frames(device_.sample_rate);
    const std::string shape =
        std::to_string(device_.in_channels) + "ch @ " + std::to_string(device_.sample_rate) + "Hz";

    if (auto error = layer_.check_input_format(params)) {
        throw AudioError("Audio device '" + device_.name + "' can no longer be opened (" + shape +
                         "): " + *error);
    }
    callback_ = std::make_unique<Callback>(*this, params.frames_per_block);
    try {
        stream_ = layer_.open_and_start(params, *callback_);
    } catch (const std::exception& e) {
        throw AudioError("Failed to open audio device '" + device_.name + "': " + e.what());
    }
    last_chunk_ts_.store(monotonic_seconds(), std::memory_order_release);
    log_line("[audio] capturing from device [" + std::to_string(device_.index) + "] " +
             device_.name + " (" + shape + ") → 2ch int16 @ 16000Hz");
}

void AudioCapture::stop() {
    stopped_.store(true, std::memory_order_release);
    if (stream_)
        layer_.stop_and_close(std::move(stream_));
    stream_.reset();
    queue_->put_end();
    queue_->wake();  // a waiter that found the queue empty sees the flag
}

void AudioCapture::log_pending_status() {
    const unsigned long flags = pending_status_.exchange(0, std::memory_order_relaxed);
    if (flags)
        log_line("[audio] status: " + status_flags_text(flags));
}

std::optional<std::string> AudioCapture::result_of(std::optional<QueueItem> item) {
    log_pending_status();
    if (!item || item->end || stopped())
        return std::nullopt;
    return std::move(item->chunk);
}

asio::awaitable<std::optional<std::string>> AudioCapture::next_chunk() {
    if (stopped())
        co_return std::nullopt;
    if (auto item = queue_->try_take())
        co_return result_of(std::move(item));
    // Nothing queued: wait on the waiter thread. The reply is final, so nothing below touches
    // `this` after resuming.
    auto initiation = [this](auto handler) {
        // A cancelled wait (say, the losing side of `||`) ends with nullopt and takes no chunk.
        // The slot's handler holds the queue, not the capture, so it stays safe to call.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([cancelled, queue = queue_](asio::cancellation_type) {
                cancelled->store(true, std::memory_order_release);
                queue->wake();
            });
        }
        // The waiter keeps work counted on the consumer's executor until it has handed the
        // handler over, so the consumer's loop cannot finish (and its context go away) while the
        // waiter is still inside the hand-over.
        auto tracked = asio::prefer(asio::get_associated_executor(handler),
                                    asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        Reply reply = [shared, tracked](std::optional<std::string> chunk) {
            asio::dispatch(tracked, [shared, chunk = std::move(chunk)]() mutable {
                asio::get_associated_cancellation_slot(*shared).clear();
                (*shared)(std::move(chunk));
            });
        };
        hand_to_waiter(WaitRequest{std::move(reply), std::move(cancelled)});
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                            void(std::optional<std::string>)>(initiation,
                                                                              asio::use_awaitable);
}

void AudioCapture::hand_to_waiter(WaitRequest request) {
    std::lock_guard lock(waiter_mutex_);
    if (waiter_request_)
        throw std::logic_error("AudioCapture::next_chunk awaited twice at once");
    waiter_request_ = std::move(request);
    if (!waiter_.joinable())
        waiter_ = std::thread([this] { waiter_loop(); });
    waiter_wake_.notify_one();
}

void AudioCapture::waiter_loop() {
    for (;;) {
        std::optional<WaitRequest> request;
        {
            std::unique_lock lock(waiter_mutex_);
            waiter_wake_.wait(lock, [this] { return waiter_request_ || waiter_quit_; });
            if (!waiter_request_)
                return;
            request = std::move(waiter_request_);
            waiter_request_.reset();
        }
        const auto& cancelled = *request->cancelled;
        auto item = queue_->take_wait(
            [&] { return stopped() || cancelled.load(std::memory_order_acquire); });
        request->reply(result_of(std::move(item)));
        request.reset();  // releases the consumer's counted work, after the hand-over
    }
}

}  // namespace kolmir::audio
