#pragma once
// One live call: the capture of the call audio feeding the speech-to-text stream, the transcript
// (every final fragment, in arrival order), the fan-out of every fragment to the live event
// streams, and the self-healing: when the device stalls or vanishes or the stream ends without a
// stop, the supervisor releases the pipeline, brings a new one up with a back-off of 1, 2, 4,
// then 5 s between attempts, and the call goes on in the same transcript.
//
// Threads: everything here runs on the service's event loop (start, stop, the supervisor, the
// passes, the fan-out, the subscriber queues), so the session's state needs no lock. Blocking
// work goes to the pools through run_blocking: bringing a capture up (device refresh, possibly
// the aggregate rebuild, opening the device) on the remote pool, stopping a capture on the
// worker pool. The audio thread touches only the capture's queue and its last_chunk_ts; the
// journal's writer thread only the journal.
//
// At most one capture is open and one stream connected at any moment: only start (while no call
// is active and no other start is under way) and the supervisor's re-attach (after the old
// pipeline was released) bring a pipeline up, and a stop returns only once the supervisor has
// ended, so nothing a late bring-up opens outlives the call.
//
// No cancellation slots are used: a stop sets the stop flag and wakes every wait of the
// supervisor (its timers are waits on `changed_`), stops the capture (which ends the stream's
// send loop) and closes the stream (which drains the last results through the running pass and
// ends it); a stalled pass is ended the same way, by releasing its pipeline.
//
// Live levels: every chunk the stream sends is metered on the loop on its way (200 ms windows
// per channel); each window goes to the subscribers as a levels event and through the silence
// watch, whose alerts and clearings go to them as alert events and to the log. Nothing of this is
// stored with the transcript.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/audio_layer.h"
#include "call_journal.h"
#include "call_types.h"
#include "silence_watch.h"
#include "health/health_types.h"
#include "kolmir/json.h"
#include "stt/deepgram_stream.h"
#include "stt/loop_signal.h"
#include "stt/usage_ledger.h"
#include "subscriber_queue.h"

namespace kolmir {
class Settings;
}

namespace kolmir::call {

// What the session uses of the process. Everything must outlive the session.
struct CallEnvironment {
    boost::asio::io_context& loop;
    boost::asio::thread_pool& worker;  // short blocking work: stopping a capture
    boost::asio::thread_pool& remote;  // bringing a capture up (may run the rebuild for 25 s)
    audio::AudioLayer& audio;
    Settings& settings;
    stt::UsageLedger& ledger;
    CallJournal* journal = nullptr;  // none: nothing is journaled
    // Rebuilds the capture aggregate and waits for it (blocking; runs on the remote pool).
    // Throws when the rebuild's program ran past its time limit.
    std::function<health::FixResult()> rebuild_device;
    // Sees every fragment as it arrives, before the fan-out (benchmarks).
    std::function<void(const StoredFragment&)> on_fragment;
};

// How long a stop may take. The shutdown uses shorter bounds than the stop route, so that the
// whole exit fits in the desktop shell's grace.
struct StopBounds {
    std::chrono::milliseconds drain = stt::DRAIN_LIMIT;  // results after "CloseStream"
    std::chrono::milliseconds supervisor_wait{static_cast<long>(STOP_WAIT_S * 1000)};
};

// Who the call belongs to, written beside every journaled fragment.
struct CallLabels {
    std::string submitter_email;
    std::string source_device;
};

// A stopped call as the routes store it, taken in one step right after the stop.
struct FinishedCall {
    std::int64_t call_id = 0;
    std::string entity_id;
    std::string captured_start;
    std::string captured_end;
    Json segments = Json::array();
};

// The capture bring-up, blocking (run it on a worker): refresh the device list and resolve the
// device, rebuilding the aggregate once when it is missing; open and start a capture on it,
// rebuilding once and trying again when it cannot be opened. Throws the failure of the second
// try (the device's not-found or open error), or the rebuild's own error.
std::unique_ptr<audio::AudioCapture> bring_up_capture(
    audio::AudioLayer& audio, const std::function<health::FixResult()>& rebuild_device);

class CallSession {
  public:
    explicit CallSession(CallEnvironment env);
    ~CallSession();
    CallSession(const CallSession&) = delete;
    CallSession& operator=(const CallSession&) = delete;

    // True while the supervisor runs.
    bool is_active() const { return supervisor_running_; }

    // {"ok": true, "call_id", "started_at"}, or {"ok": false, "error": "session already
    // active"} while a call is active or another start is bringing one up. Errors of the
    // bring-up are thrown, after whatever was brought up has been released.
    // Pass named values: g++ 12 mis-copies braced temporaries into coroutine parameters.
    boost::asio::awaitable<Json> start(std::string entity_id, CallLabels labels);
    // {"ok": true, "call_id", "duration_sec", "final_fragments"} or {"ok": false, "error": "no
    // active session"}. A stop that arrives while another is under way waits for it and answers
    // the same.
    boost::asio::awaitable<Json> stop(StopBounds bounds = {});
    // The segments of the transcript.
    Json finalize_segments() const { return segments_of(history_); }
    // The stopped call, for storing (none while no call has been stopped since the last reset).
    std::optional<FinishedCall> finished_call() const;
    // Clears the call's data once its transcript is stored.
    void reset();

    // A new event-stream queue, pre-filled with the transcript so far (the first 512 finals).
    std::shared_ptr<SubscriberQueue> subscribe();
    void unsubscribe(const std::shared_ptr<SubscriberQueue>& queue);

    // The process is stopping: new starts are refused, new subscriptions end at once, and when
    // no call is running the open event streams end now (a running call ends them at its stop).
    void close_for_shutdown();

    // Read-outs for the routes and tests.
    std::optional<std::int64_t> call_id() const { return call_id_; }
    std::optional<double> started_at() const { return started_at_; }
    std::optional<double> ended_at() const { return ended_at_; }
    const std::optional<std::string>& started_wall_iso() const { return started_wall_iso_; }
    const std::optional<std::string>& ended_wall_iso() const { return ended_wall_iso_; }
    const std::optional<std::string>& entity_id() const { return entity_id_; }
    const std::vector<StoredFragment>& history() const { return history_; }
    std::size_t subscriber_count() const { return subscribers_.size(); }
    bool pipeline_up() const { return current_ != nullptr; }

  private:
    struct Pipeline;
    using PipelinePtr = std::shared_ptr<Pipeline>;

    boost::asio::awaitable<void> supervise();
    boost::asio::awaitable<void> supervised_pass(PipelinePtr pipeline);
    boost::asio::awaitable<void> transcription_pass(PipelinePtr pipeline);
    boost::asio::awaitable<bool> reattach();
    boost::asio::awaitable<void> pause(double seconds);
    boost::asio::awaitable<std::unique_ptr<audio::AudioCapture>> bring_up();
    std::unique_ptr<stt::DeepgramStream> make_stream();
    boost::asio::awaitable<void> stop_capture(PipelinePtr pipeline);
    boost::asio::awaitable<void> release(PipelinePtr pipeline,
                                         std::chrono::milliseconds drain = stt::DRAIN_LIMIT);
    void on_fragment(const stt::TranscriptFragment& fragment);
    void on_levels(const Pipeline* pipeline, const audio::ChannelLevels& levels);
    void end_subscribers();

    CallEnvironment env_;

    // Event loop only.
    bool bringing_up_ = false;         // a start is bringing a pipeline up
    bool supervisor_running_ = false;  // the session is active
    bool stop_requested_ = false;      // the stop flag
    bool stopping_ = false;            // a stop is under way
    bool closed_ = false;              // the process is shutting down
    Json last_stop_result_;
    PipelinePtr current_;    // the pipeline in use (none while recovering)
    PipelinePtr attaching_;  // the pipeline a re-attach is bringing up
    std::optional<std::int64_t> call_id_;
    std::optional<double> started_at_;
    std::optional<double> ended_at_;
    std::optional<std::string> started_wall_iso_;
    std::optional<std::string> ended_wall_iso_;
    std::optional<std::string> entity_id_;
    CallLabels labels_;
    std::size_t reattach_attempts_ = 0;  // of this call, for the log
    std::vector<StoredFragment> history_;
    std::list<std::shared_ptr<SubscriberQueue>> subscribers_;
    SilenceWatch silence_;  // of the running call; cleared at its stop
    // Wakes every wait of the session: stop requested, a pass or the supervisor ended, a start
    // or a stop finished. Waiters re-check their own condition.
    stt::LoopSignal changed_;
};

}  // namespace kolmir::call
