#pragma once
// One capture of the call audio from one input device: device blocks of 100 ms arrive on the
// audio thread, become chunks of 16 kHz 2-channel int16 (channel 0 the call, channel 1 the
// microphone) and wait in a bounded queue of 64 (oldest dropped when full) for the consumer,
// which reads them as a ChunkSource on the event loop.
//
// Used once: created → start() → stop(). The call session makes a new one for every start and
// every recovery.
//
// Threads:
//   - start() and stop() block (opening a device, letting the last block finish): call them from
//     a worker (run_blocking), from one thread at a time. stop() may run while a consumer awaits.
//   - next_chunk() is awaited on the event loop only, by one consumer at a time. When no chunk is
//     queued, the waiting happens on this capture's own waiter thread, never on the loop or the
//     service's shared worker pool; stop() always releases a waiting consumer. Cancelling the
//     wait (e.g. the losing side of `a || b`) ends it with nullopt without taking a chunk (one
//     taken at the very moment of the cancellation is lost).
//   - last_chunk_ts(), stopped(), queued() and device() may be read from any thread.
//   - The audio thread only converts the block, stores last_chunk_ts and puts into the queue.
//   - The constructor without a device blocks too (it chooses the device).
//   - Destroy the capture before the io_context of any consumer that awaited it.
//
// From the event loop (pool = the service's worker pool):
//     auto capture = co_await run_blocking(pool, [&] {
//         layer.refresh_devices();
//         auto c = std::make_unique<AudioCapture>(layer);  // may throw AudioError: not found
//         c->start();                                       // may throw AudioError: open failed
//         return c;
//     });
//     while (auto chunk = co_await capture->next_chunk()) { ... }  // on the loop
//     co_await run_blocking(pool, [&] { capture->stop(); return true; });

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio_backend.h"
#include "audio/audio_layer.h"
#include "audio/block_convert.h"
#include "audio/chunk_queue.h"
#include "audio/chunk_source.h"
#include "audio/device_choice.h"

namespace kolmir::audio {

// Monotonic clock reading in seconds (the clock of last_chunk_ts).
double monotonic_seconds();

// PortAudio-style status bits as text ("input overflow, input underflow").
std::string status_flags_text(unsigned long flags);

class AudioCapture final : public ChunkSource {
  public:
    // A capture for `device`, or for layer.find_input_device() when none is given (which may
    // throw AudioError). Opens nothing yet.
    explicit AudioCapture(AudioLayer& layer, std::optional<DeviceInfo> device = std::nullopt);
    // Stops (see stop()) and joins the waiter thread.
    ~AudioCapture() override;
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // Opens the device (all its input channels, its default rate, 32-bit float, 100 ms blocks)
    // and starts delivering. Does nothing when already started. Throws AudioError with
    // "Audio device '…' can no longer be opened (…)" (format check) or "Failed to open audio
    // device '…': …" (open or start); no stream stays open then. Throws AudioError after stop().
    void start();
    // Sets the stopped flag, stops and closes the stream, leaves the end marker in the queue and
    // releases a waiting consumer. Safe to repeat.
    void stop();

    // The next chunk; nullopt once stopped (chunks still queued then are discarded).
    boost::asio::awaitable<std::optional<std::string>> next_chunk() override;

    const DeviceInfo& device() const { return device_; }
    // Monotonic seconds of the last chunk put in the queue (set at creation and at start too).
    double last_chunk_ts() const { return last_chunk_ts_.load(std::memory_order_acquire); }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    // Items waiting in the queue (chunks, or the end marker), and chunks dropped so far.
    std::size_t queued() const { return queue_->size(); }
    std::uint64_t dropped() const { return queue_->dropped(); }

  private:
    class Callback;
    using Reply = std::function<void(std::optional<std::string>)>;
    struct WaitRequest {
        Reply reply;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    // The consumer's view of one queue item (nullopt: the sequence is over).
    std::optional<std::string> result_of(std::optional<QueueItem> item);
    void log_pending_status();
    void hand_to_waiter(WaitRequest request);
    void waiter_loop();

    AudioLayer& layer_;
    const DeviceInfo device_;
    std::shared_ptr<ChunkQueue> queue_;  // shared with a pending wait's cancellation handler
    std::unique_ptr<Callback> callback_;
    std::unique_ptr<InputStream> stream_;  // the controlling thread's (start/stop)
    std::atomic<bool> stopped_{false};
    std::atomic<double> last_chunk_ts_;
    std::atomic<unsigned long> pending_status_{0};  // set on the audio thread, logged off it

    // The waiter thread and its one pending request (from the consumer on the loop).
    std::mutex waiter_mutex_;
    std::condition_variable waiter_wake_;
    std::optional<WaitRequest> waiter_request_;  // guarded by waiter_mutex_
    bool waiter_quit_ = false;                   // guarded by waiter_mutex_
    std::thread waiter_;                         // started at the first wait
};

}  // namespace kolmir::audio
