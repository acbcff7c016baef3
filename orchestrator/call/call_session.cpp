#include "call_session.h"

#include <boost/asio/co_spawn.hpp>
#include <cmath>
#include <cstdio>
#include <exception>

#include "kolmir/log.h"
#include "kolmir/run_blocking.h"
#include "kolmir/settings.h"

namespace kolmir::call {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string message_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The capture as the stream reads it, metered on the way: the levels of each completed 200 ms
// window go to `on_levels`, on the loop, before the chunk is handed on.
class MeteredChunks : public audio::ChunkSource {
  public:
    MeteredChunks(audio::ChunkSource& source,
                  std::function<void(const audio::ChannelLevels&)> on_levels)
        : source_(source), on_levels_(std::move(on_levels)) {}

    asio::awaitable<std::optional<std::string>> next_chunk() override {
        std::optional<std::string> chunk = co_await source_.next_chunk();
        if (chunk) {
            for (const auto& levels : meter_.feed(*chunk))
                on_levels_(levels);
        }
        co_return chunk;
    }

  private:
    audio::ChunkSource& source_;
    std::function<void(const audio::ChannelLevels&)> on_levels_;
    audio::LevelMeter meter_;
};

}  // namespace

// One capture and the stream connected for it. Destroyed on the event loop, and only after its
// capture was stopped and its stream closed (release()), which also means its transcribe() has
// returned.
struct CallSession::Pipeline {
    explicit Pipeline(asio::any_io_executor loop) : changed(std::move(loop)) {}

    std::unique_ptr<audio::AudioCapture> capture;
    std::unique_ptr<stt::DeepgramStream> stream;
    // A capture is stopped on a worker, once: a second caller waits for the first.
    enum class CaptureState { running, stopping, stopped };
    CaptureState capture_state = CaptureState::running;
    stt::LoopSignal changed;
};

std::unique_ptr<audio::AudioCapture> bring_up_capture(
    audio::AudioLayer& audio, const std::function<health::FixResult()>& rebuild_device) {
    audio.refresh_devices();
    std::optional<audio::DeviceInfo> device;
    try {
        device = audio.find_input_device();
    } catch (const std::exception&) {
        const health::FixResult fix = rebuild_device();  // its own error ends the bring-up
        log_line(std::string("[session] device missing \u2014 rebuild aggregate \u2192 ") +
                 (fix.ok ? "True" : "False") + " (" + fix.message + ")");
        audio.refresh_devices();
        device = audio.find_input_device();  // a second failure is the bring-up's
    }
    auto capture = std::make_unique<audio::AudioCapture>(audio, *device);
    try {
        capture->start();
        return capture;
    } catch (const std::exception& e) {
        log_line(std::string("[session] open failed (") + e.what() +
                 "); rebuilding device and retrying once");
    }
    capture.reset();
    (void)rebuild_device();
    audio.refresh_devices();
    capture = std::make_unique<audio::AudioCapture>(audio, audio.find_input_device());
    capture->start();
    return capture;
}

CallSession::CallSession(CallEnvironment env)
    : env_(std::move(env)), changed_(env_.loop.get_executor()) {}

CallSession::~CallSession() {
    if (supervisor_running_) {
        // The service stops a running call at shutdown; reaching here means the loop ended
        // without that, and the supervisor's frame goes with the loop.
        log_error_line("[session] WARN: destroyed while a call was running");
    }
}

std::optional<FinishedCall> CallSession::finished_call() const {
    if (!call_id_ || !ended_at_)
        return std::nullopt;
    FinishedCall call;
    call.call_id = *call_id_;
    call.entity_id = entity_id_.value_or("");
    call.captured_start = started_wall_iso_.value_or("");
    call.captured_end = ended_wall_iso_.value_or("");
    call.segments = finalize_segments();
    return call;
}

void CallSession::reset() {
    history_.clear();
    started_at_.reset();
    ended_at_.reset();
    started_wall_iso_.reset();
    ended_wall_iso_.reset();
    call_id_.reset();
    entity_id_.reset();
}

std::shared_ptr<SubscriberQueue> CallSession::subscribe() {
    auto queue = std::make_shared<SubscriberQueue>(env_.loop.get_executor(), SUBSCRIBER_CAPACITY);
    for (const auto& fragment : history_) {
        if (!queue->offer(std::make_shared<const std::string>(fragment_to_sse(fragment))))
            break;
    }
    // A page that (re)connects learns at once what is wrong with the running call.
    if (supervisor_running_ && !stop_requested_) {
        for (const auto& alert : silence_.standing())
            queue->offer(std::make_shared<const std::string>(alert_to_sse(alert)));
    }
    if (closed_) {
        queue->end();  // the process is going: nothing more will come
        return queue;
    }
    subscribers_.push_back(queue);
    return queue;
}

void CallSession::unsubscribe(const std::shared_ptr<SubscriberQueue>& queue) {
    subscribers_.remove(queue);
}

void CallSession::end_subscribers() {
    for (const auto& queue : subscribers_)
        queue->end();
    subscribers_.clear();
}

void CallSession::close_for_shutdown() {
    closed_ = true;
    if (!supervisor_running_ && !stopping_)
        end_subscribers();
}

std::unique_ptr<stt::DeepgramStream> CallSession::make_stream() {
    return std::make_unique<stt::DeepgramStream>(env_.loop.get_executor(), env_.settings,
                                                 env_.ledger);
}

asio::awaitable<std::unique_ptr<audio::AudioCapture>> CallSession::bring_up() {
    audio::AudioLayer* audio = &env_.audio;
    const std::function<health::FixResult()>* rebuild = &env_.rebuild_device;
    auto job = [audio, rebuild] { return bring_up_capture(*audio, *rebuild); };
    co_return co_await run_blocking(env_.remote, job);
}

asio::awaitable<void> CallSession::stop_capture(PipelinePtr pipeline) {
    if (!pipeline->capture)
        co_return;
    while (pipeline->capture_state == Pipeline::CaptureState::stopping)
        co_await pipeline->changed.wait();
    if (pipeline->capture_state == Pipeline::CaptureState::stopped)
        co_return;
    pipeline->capture_state = Pipeline::CaptureState::stopping;
    audio::AudioCapture* capture = pipeline->capture.get();
    auto job = [capture] {
        capture->stop();
        return true;
    };
    std::exception_ptr failure;
    try {
        co_await run_blocking(env_.worker, job);
    } catch (...) {
        failure = std::current_exception();
    }
    pipeline->capture_state = Pipeline::CaptureState::stopped;
    pipeline->changed.notify_all();
    if (failure)
        log_error_line("[session] stopping the capture failed (ignored): " + message_of(failure));
}

asio::awaitable<void> CallSession::release(PipelinePtr pipeline, std::chrono::milliseconds drain) {
    co_await stop_capture(pipeline);
    if (pipeline->stream)
        co_await pipeline->stream->close(drain);  // never throws; records the minutes
}

asio::awaitable<Json> CallSession::start(std::string entity_id, CallLabels labels) {
    if (supervisor_running_ || bringing_up_ || stopping_)
        co_return Json{{"ok", false}, {"error", "session already active"}};
    if (closed_)
        throw std::runtime_error("the orchestrator is shutting down");
    bringing_up_ = true;

    auto pipeline = std::make_shared<Pipeline>(env_.loop.get_executor());
    std::exception_ptr failure;
    try {
        pipeline->capture = co_await bring_up();
        pipeline->stream = make_stream();
        co_await pipeline->stream->connect();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && closed_)
        failure = std::make_exception_ptr(std::runtime_error("the orchestrator is shutting down"));
    if (failure) {
        co_await release(pipeline);
        bringing_up_ = false;
        changed_.notify_all();
        std::rethrow_exception(failure);
    }

    // The call's time origin: the device and the first stream are up.
    started_at_ = wall_clock_now();
    started_wall_iso_ = utc_time_text(*started_at_);
    call_id_ = static_cast<std::int64_t>(*started_at_ * 1000.0);
    ended_at_.reset();
    ended_wall_iso_.reset();
    entity_id_ = std::move(entity_id);  // only now: a failed start leaves a stopped call as it was
    labels_ = std::move(labels);
    history_.clear();
    silence_ = SilenceWatch{};
    reattach_attempts_ = 0;
    stop_requested_ = false;
    current_ = std::move(pipeline);
    supervisor_running_ = true;
    bringing_up_ = false;
    auto ended = [this](std::exception_ptr error) {
        supervisor_running_ = false;
        if (error)
            log_error_line("[session] ERROR: supervisor ended with error: " + message_of(error));
        changed_.notify_all();
    };
    asio::co_spawn(env_.loop, supervise(), ended);
    log_line("[session] call " + std::to_string(*call_id_) + " started on '" +
             current_->capture->device().name + "' (entity '" + *entity_id_ + "')");
    co_return Json{{"ok", true}, {"call_id", *call_id_}, {"started_at", *started_at_}};
}

asio::awaitable<void> CallSession::supervise() {
    double backoff = BACKOFF_FIRST_S;
    while (!stop_requested_) {
        if (current_) {
            const PipelinePtr pipeline = current_;
            co_await supervised_pass(pipeline);
            if (stop_requested_)
                break;
            co_await release(pipeline);
            if (current_ == pipeline)
                current_.reset();
        }
        log_line("[session] unexpected drop \u2014 attempting to reconnect...");
        co_await pause(backoff);
        if (stop_requested_)
            break;
        if (co_await reattach())
            backoff = BACKOFF_FIRST_S;
        else
            backoff = std::min(backoff * 2, BACKOFF_MAX_S);
    }
}

asio::awaitable<void> CallSession::pause(double s) {
    const auto deadline = Clock::now() + seconds(s);
    while (!stop_requested_ && Clock::now() < deadline)
        co_await changed_.wait_until(deadline);
}

asio::awaitable<void> CallSession::supervised_pass(PipelinePtr pipeline) {
    auto done = std::make_shared<bool>(false);
    auto finished = [this, done](std::exception_ptr) {
        *done = true;  // how the pass ended does not matter: the supervisor recovers alike
        changed_.notify_all();
    };
    asio::co_spawn(env_.loop, transcription_pass(pipeline), finished);

    try {
        while (!*done) {
            const auto tick = Clock::now() + seconds(WATCHDOG_TICK_S);
            while (!*done && !stop_requested_ && Clock::now() < tick)
                co_await changed_.wait_until(tick);
            // A stop drains the stream through this pass and then ends it: never cut it here.
            if (*done || stop_requested_)
                break;
            const double age = audio::monotonic_seconds() - pipeline->capture->last_chunk_ts();
            if (age > WATCHDOG_STALL_S) {
                char shown[32];
                std::snprintf(shown, sizeof shown, "%.1f", age);
                log_line(std::string("[session] watchdog: ") + shown +
                         "s with no audio \u2014 device dropped, forcing reconnect");
                // Ends the pass: the send loop ends with the capture, and the close hands out
                // the results of the audio already sent before the connection goes.
                co_await release(pipeline);
                break;
            }
        }
    } catch (const std::exception& e) {
        log_line(std::string("[session] capture pass ended with error: ") + e.what());
    }
    // The pass ends by itself, through the stop's close, or through the release above.
    while (!*done)
        co_await changed_.wait();
}

asio::awaitable<void> CallSession::transcription_pass(PipelinePtr pipeline) {
    auto handler = [this](const stt::TranscriptFragment& fragment) { on_fragment(fragment); };
    const Pipeline* metered_for = pipeline.get();
    MeteredChunks metered(*pipeline->capture, [this, metered_for](const audio::ChannelLevels& l) {
        on_levels(metered_for, l);
    });
    co_await pipeline->stream->transcribe(metered, handler);
}

void CallSession::on_levels(const Pipeline* pipeline, const audio::ChannelLevels& levels) {
    // What a stopping or replaced pipeline still hands on is no longer the call's state.
    if (pipeline != current_.get() || stop_requested_)
        return;
    if (!subscribers_.empty()) {
        const auto event = std::make_shared<const std::string>(levels_to_sse(levels));
        for (const auto& queue : subscribers_)
            queue->offer_levels(event);
    }
    for (const auto& alert : silence_.on_levels(levels)) {
        if (alert.state == "silent")
            log_line("[session] alert: " + alert.channel + " silent for " +
                     std::to_string(alert.seconds) + " s");
        else
            log_line("[session] alert cleared: " + alert.channel + " has sound again");
        const auto event = std::make_shared<const std::string>(alert_to_sse(alert));
        for (const auto& queue : subscribers_)
            queue->offer(event);
    }
}

void CallSession::on_fragment(const stt::TranscriptFragment& fragment) {
    const double now = wall_clock_now();
    const double elapsed = stt::round_to(now - started_at_.value_or(now), 3);
    StoredFragment stored = stored_fragment(fragment, elapsed);
    if (env_.on_fragment)
        env_.on_fragment(stored);
    if (stored.is_final) {
        history_.push_back(stored);
        if (env_.journal && call_id_) {
            JournalEntry entry;
            entry.call_id = *call_id_;
            entry.entity_id = entity_id_.value_or("");
            entry.submitter_email = labels_.submitter_email;
            entry.source_device = labels_.source_device;
            entry.captured_start = started_wall_iso_.value_or("");
            entry.received_at = now;
            entry.segment = segment_json(stored);
            env_.journal->append(std::move(entry));
        }
    }
    if (subscribers_.empty())
        return;
    const auto event = std::make_shared<const std::string>(fragment_to_sse(stored));
    for (const auto& queue : subscribers_)
        queue->offer(event);  // full: lost for that subscriber only
}

asio::awaitable<bool> CallSession::reattach() {
    log_line("[session] reattaching (attempt " + std::to_string(++reattach_attempts_) + ")");
    auto pipeline = std::make_shared<Pipeline>(env_.loop.get_executor());
    attaching_ = pipeline;
    std::exception_ptr failure;
    try {
        pipeline->capture = co_await bring_up();
        if (!stop_requested_) {
            pipeline->stream = make_stream();
            co_await pipeline->stream->connect();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    attaching_.reset();
    if (failure && !stop_requested_)
        log_line("[session] reattach failed: " + message_of(failure));
    if (failure || stop_requested_) {
        co_await release(pipeline);
        co_return false;
    }
    current_ = std::move(pipeline);
    silence_.restart();  // the gap was no silence: count afresh on the new pipeline's audio
    log_line("[session] reattached on '" + current_->capture->device().name + "'");
    co_return true;
}

asio::awaitable<Json> CallSession::stop(StopBounds bounds) {
    if (stopping_) {
        while (stopping_)
            co_await changed_.wait();
        co_return last_stop_result_;
    }
    if (!supervisor_running_ && !started_at_)
        co_return Json{{"ok", false}, {"error", "no active session"}};
    stopping_ = true;
    stop_requested_ = true;
    changed_.notify_all();

    const PipelinePtr pipeline = current_;
    if (pipeline)
        co_await stop_capture(pipeline);  // ends the chunk sequence and the send loop
    if (attaching_ && attaching_->stream) {
        // A re-attach is connecting: cut it short (its capture is released by the re-attach).
        const PipelinePtr attaching = attaching_;
        co_await attaching->stream->close(bounds.drain);
    }
    if (pipeline && pipeline->stream)
        co_await pipeline->stream->close(bounds.drain);  // the last finals reach history here

    // Only now, with the stream drained, the wait for the supervisor.
    const auto deadline = Clock::now() + bounds.supervisor_wait;
    while (supervisor_running_ && Clock::now() < deadline)
        co_await changed_.wait_until(deadline);
    if (supervisor_running_) {
        // It is inside a blocking bring-up, which cannot be interrupted; leaving it behind
        // would leave whatever it opens open behind the call's back. It sees the stop flag as
        // soon as the bring-up returns and releases what it brought up.
        log_line("[session] supervisor still bringing a device up; waiting for it to let go");
        while (supervisor_running_)
            co_await changed_.wait();
    }

    end_subscribers();
    current_.reset();
    silence_ = SilenceWatch{};  // alerts end with the call
    ended_at_ = wall_clock_now();
    ended_wall_iso_ = utc_time_text(*ended_at_);
    const double started = started_at_.value_or(*ended_at_);
    Json result = Json::object();
    result["ok"] = true;
    result["call_id"] = call_id_ ? Json(*call_id_) : Json(nullptr);
    result["duration_sec"] = stt::round_to(*ended_at_ - started, 2);
    result["final_fragments"] = history_.size();
    log_line("[session] call " + (call_id_ ? std::to_string(*call_id_) : std::string("?")) +
             " stopped: " + std::to_string(history_.size()) + " final fragment(s)");
    last_stop_result_ = result;
    stopping_ = false;
    changed_.notify_all();
    co_return result;
}

}  // namespace kolmir::call
