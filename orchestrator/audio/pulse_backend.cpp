#include "audio/pulse_backend.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "audio/device_choice.h"
#include "audio/pair_aligner.h"
#include "audio/sound_server.h"
#include "kolmir/log.h"

namespace kolmir::audio {
namespace {

constexpr int CALL_INPUT_RATE = 16000;
// Fragments of 20 ms: small enough that the two channels of "Call Input" arrive close together,
// large enough to keep the server's wake-ups cheap.
constexpr std::uint32_t FRAGMENT_MS = 20;

std::string pulse_error(pa_context* context) {
    return pa_strerror(pa_context_errno(context));
}

// What one capture reads: "Call Input" (the default output's monitor and the default input), or
// one input of the server by name.
struct Target {
    std::string server;  // "" where libpulse looks by itself
    bool call_input = false;
    std::string input_name;  // when not call_input
    std::string description;
    int channels = 2;
    int rate = CALL_INPUT_RATE;
};

// One open capture: its own connection, main-loop thread and record streams.
//
// Threads: the constructor, start(), stop() and close() run on the controlling thread (one at a
// time) and take the main loop's lock for everything they touch. Every callback runs on the main
// loop's thread with that lock held; the aligner, the block buffer, the stream handles and the
// defaults being followed belong to that thread (or to whoever holds the lock).
class PulseInputStream final : public InputStream {
  public:
    PulseInputStream(Target target, std::size_t frames_per_block, BlockSink& sink)
        : target_(std::move(target)),
          frames_per_block_(frames_per_block),
          sink_(sink),
          aligner_(frames_per_block, CALL_INPUT_MAX_LEAD_FRAMES,
                   [this](const float* samples, std::size_t frames) {
                       deliver(samples, frames, 2);
                   }) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr)
            throw AudioError("sound server: out of memory");
        // "Call Input" records each channel on a connection of its own, so that neither stream's
        // traffic waits behind the other's. (A silent monitor channel seen while this was written
        // turned out to come from test sources that deliver in blocks of seconds, not from
        // sharing a connection; one connection would likely do as well.)
        const int connections = target_.call_input ? 2 : 1;
        for (int i = 0; i < connections; ++i) {
            pa_proplist* props = pa_proplist_new();
            pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "KOLMIR");
            pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.halvet.kolmir");
            contexts_[i] = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_),
                                                        "KOLMIR", props);
            pa_proplist_free(props);
            if (contexts_[i] == nullptr) {
                release();
                throw AudioError("sound server: out of memory");
            }
            pa_context_set_state_callback(contexts_[i], &PulseInputStream::on_context_state, this);
            if (pa_context_connect(contexts_[i],
                                   target_.server.empty() ? nullptr : target_.server.c_str(),
                                   PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                const std::string reason = pulse_error(contexts_[i]);
                release();
                throw AudioError("no sound server answered (" + reason + ")");
            }
        }
        context_ = contexts_[0];
        if (pa_threaded_mainloop_start(loop_) < 0) {
            release();
            throw AudioError("sound server: cannot start its client thread");
        }
        pa_threaded_mainloop_lock(loop_);
        const bool ready = wait_until([&] { return contexts_settled(); }, SOUND_SERVER_LIMIT);
        std::string reason = ready ? "" : "timed out";
        for (pa_context* ctx : contexts_) {
            if (ctx != nullptr && pa_context_get_state(ctx) != PA_CONTEXT_READY && reason.empty())
                reason = pulse_error(ctx);
        }
        pa_threaded_mainloop_unlock(loop_);
        if (!reason.empty()) {
            release();
            throw AudioError("no sound server answered (" + reason + ")");
        }
    }

    ~PulseInputStream() override { release(); }

    void start() override {
        pa_threaded_mainloop_lock(loop_);
        std::optional<std::string> error;
        if (target_.call_input) {
            error = start_call_input();
        } else {
            streams_[0] = open_record(target_.input_name, target_.channels, target_.rate, 0);
            if (streams_[0] == nullptr)
                error = pulse_error(context_);
        }
        if (!error) {
            const bool settled = wait_until([&] { return streams_settled(); }, SOUND_SERVER_LIMIT);
            if (!settled)
                error = "timed out";
            else if (!streams_ready())
                error = pulse_error(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        if (error) {
            stop();
            throw AudioError("sound server: " + *error);
        }
    }

    // Nothing is delivered after this returns: callbacks run under the lock taken here.
    void stop() override {
        if (loop_ == nullptr)
            return;
        pa_threaded_mainloop_lock(loop_);
        stopped_ = true;
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        for (auto& stream : streams_)
            drop_stream(stream);
        pa_threaded_mainloop_unlock(loop_);
    }

    void close() override { release(); }

  private:
    // --- on the main loop's thread, or with its lock held ---------------------------------

    static void on_context_state(pa_context* context, void* self_ptr) {
        auto* self = static_cast<PulseInputStream*>(self_ptr);
        const auto state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED && self->started_ && !self->stopped_ && !self->lost_) {
            self->lost_ = true;
            // The server went away mid-call; the capture stalls and the call starts a new one.
            log_error_line("[audio] sound server connection lost: " + pulse_error(context));
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    static void on_stream_state(pa_stream*, void* self_ptr) {
        pa_threaded_mainloop_signal(static_cast<PulseInputStream*>(self_ptr)->loop_, 0);
    }

    static void on_overflow(pa_stream*, void* self_ptr) {
        static_cast<PulseInputStream*>(self_ptr)->pending_flags_ |= INPUT_OVERFLOW;
    }

    static void on_read_0(pa_stream* s, std::size_t, void* self_ptr) {
        static_cast<PulseInputStream*>(self_ptr)->read_from(s, 0);
    }
    static void on_read_1(pa_stream* s, std::size_t, void* self_ptr) {
        static_cast<PulseInputStream*>(self_ptr)->read_from(s, 1);
    }

    void read_from(pa_stream* stream, int which) {
        while (!stopped_ && pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                return;
            const std::size_t samples = bytes / sizeof(float);
            if (data == nullptr) {
                // A hole in the server's buffer: as much silence.
                hole_.assign(samples, 0.0f);
                data = hole_.data();
            }
            take(which, static_cast<const float*>(data), samples);
            pa_stream_drop(stream);
        }
    }

    void take(int which, const float* samples, std::size_t count) {
        if (target_.call_input) {
            aligner_.push(which, samples, count);
            return;
        }
        // One input: whole blocks of frames_per_block frames, as the capture expects.
        const std::size_t block = frames_per_block_ * static_cast<std::size_t>(target_.channels);
        pending_.insert(pending_.end(), samples, samples + count);
        std::size_t used = 0;
        while (pending_.size() - used >= block) {
            deliver(pending_.data() + used, frames_per_block_, target_.channels);
            used += block;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }

    void deliver(const float* samples, std::size_t frames, int channels) {
        if (stopped_)
            return;
        const unsigned long flags = pending_flags_;
        pending_flags_ = 0;
        sink_.on_block(samples, frames, channels, flags);
    }

    pa_stream* open_record(const std::string& source, int channels, int rate, int which) {
        pa_sample_spec format{};
        format.format = PA_SAMPLE_FLOAT32NE;
        format.rate = static_cast<std::uint32_t>(rate);
        format.channels = static_cast<std::uint8_t>(channels);
        const char* names[] = {"Call audio", "Microphone"};
        pa_context* context = contexts_[target_.call_input ? which : 0];
        pa_stream* stream =
            pa_stream_new(context, target_.call_input ? names[which] : "Capture", &format, nullptr);
        if (stream == nullptr)
            return nullptr;
        pa_stream_set_state_callback(stream, &PulseInputStream::on_stream_state, this);
        pa_stream_set_read_callback(stream, which == 0 ? &PulseInputStream::on_read_0
                                                       : &PulseInputStream::on_read_1,
                                    this);
        pa_stream_set_overflow_callback(stream, &PulseInputStream::on_overflow, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_MS * 1000, &format));
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr,
                                     PA_STREAM_ADJUST_LATENCY) < 0) {
            pa_stream_unref(stream);
            return nullptr;
        }
        return stream;
    }

    void drop_stream(pa_stream*& stream) {
        if (stream == nullptr)
            return;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    bool streams_settled() {
        for (pa_stream* s : streams_) {
            if (s != nullptr && pa_stream_get_state(s) == PA_STREAM_CREATING)
                return false;
        }
        return contexts_settled();
    }

    bool streams_ready() {
        bool any = false;
        for (pa_stream* s : streams_) {
            if (s == nullptr)
                continue;
            if (pa_stream_get_state(s) != PA_STREAM_READY)
                return false;
            any = true;
        }
        return any;
    }

    // "Call Input": the default output's monitor on channel 0, the default input on channel 1,
    // each following its default from now on.
    std::optional<std::string> start_call_input() {
        started_ = true;
        // The defaults as they are now, read on this connection.
        bool read = false;
        request_.on_done = [&](SoundServerRequest&) { read = true; };
        if (!send_state_request(context_, request_))
            return pulse_error(context_);
        if (!wait_until([&] { return read; }, SOUND_SERVER_LIMIT))
            return std::string("timed out reading the default devices");
        const SoundServerOutput* output = request_.state.output_named(request_.state.default_output);
        if (output == nullptr)
            return std::string("no output device found — call audio can't be captured");
        follow_output(*output);
        follow_input(request_.state);
        // From now on a change of a default (a server event) reads them again and follows.
        request_.on_done = [this](SoundServerRequest& r) { on_defaults_read(r); };
        pa_context_set_subscribe_callback(context_, &PulseInputStream::on_server_event, this);
        unref(pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
        return std::nullopt;
    }

    static void unref(pa_operation* op) {
        if (op != nullptr)
            pa_operation_unref(op);
    }

    static void on_server_event(pa_context*, pa_subscription_event_type_t, std::uint32_t,
                                void* self_ptr) {
        static_cast<PulseInputStream*>(self_ptr)->read_defaults_again();
    }

    // One reading at a time; an event during a reading asks for one more after it.
    void read_defaults_again() {
        if (stopped_)
            return;
        if (request_.pending > 0) {
            read_again_ = true;
            return;
        }
        send_state_request(context_, request_);
    }

    void on_defaults_read(SoundServerRequest& r) {
        if (stopped_)
            return;
        if (const auto* output = r.state.output_named(r.state.default_output))
            follow_output(*output);
        follow_input(r.state);
        if (read_again_) {
            read_again_ = false;
            send_state_request(context_, request_);
        }
    }

    // Channel 0 records the monitor of `output`. A change of output opens a new stream on the new
    // monitor, the same way as at the start (one way of connecting, whatever moved the default);
    // the capture, and with it the speech connection, goes on, and the aligner keeps the
    // channel's place in the blocks meanwhile.
    void follow_output(const SoundServerOutput& output) {
        if (output.name == output_name_)
            return;
        output_name_ = output.name;
        drop_stream(streams_[0]);
        streams_[0] = open_record(output.monitor_source, 1, CALL_INPUT_RATE, 0);
        log_line("[audio] call audio: captured from " + output.description);
    }

    // Channel 1 records the default input, unless that is a monitor (no microphone): then the
    // stream closes and the aligner keeps the channel silent. Replaced like channel 0.
    void follow_input(const SoundServerState& state) {
        const SoundServerInput* input = state.input_named(state.default_input);
        const std::string name = input != nullptr && !input->monitor ? input->name : "";
        if (name == input_name_ && (streams_[1] != nullptr) == !name.empty())
            return;
        input_name_ = name;
        drop_stream(streams_[1]);
        if (name.empty()) {
            log_line("[audio] microphone: none (the default input is not a microphone)");
            return;
        }
        streams_[1] = open_record(name, 1, CALL_INPUT_RATE, 1);
        log_line("[audio] microphone: " + input->description);
    }

    // Waits (lock held) until `done` or `limit` passes; false on the limit.
    template <typename Done>
    bool wait_until(Done done, std::chrono::milliseconds limit) {
        bool expired = false;
        struct Timer {
            PulseInputStream* self;
            bool* expired;
        } timer{this, &expired};
        pa_time_event* event = pa_context_rttime_new(
            context_,
            pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * 1000,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
                auto* t = static_cast<Timer*>(p);
                *t->expired = true;
                pa_threaded_mainloop_signal(t->self->loop_, 0);
            },
            &timer);
        while (!done() && !expired)
            pa_threaded_mainloop_wait(loop_);
        if (event != nullptr)
            pa_threaded_mainloop_get_api(loop_)->time_free(event);
        return done();
    }

    // Ends everything: streams, connections, main-loop thread. Safe to repeat.
    void release() {
        if (loop_ == nullptr)
            return;
        stop_if_connected();
        pa_threaded_mainloop_stop(loop_);
        for (pa_context*& ctx : contexts_) {
            if (ctx != nullptr)
                pa_context_unref(ctx);
            ctx = nullptr;
        }
        context_ = nullptr;
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    void stop_if_connected() {
        pa_threaded_mainloop_lock(loop_);
        stopped_ = true;
        for (auto& stream : streams_)
            drop_stream(stream);
        for (pa_context* ctx : contexts_) {
            if (ctx == nullptr)
                continue;
            pa_context_set_state_callback(ctx, nullptr, nullptr);
            pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
            if (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)))
                pa_context_disconnect(ctx);
        }
        pa_threaded_mainloop_unlock(loop_);
    }

    bool contexts_settled() {
        for (pa_context* ctx : contexts_) {
            if (ctx == nullptr)
                continue;
            const auto s = pa_context_get_state(ctx);
            if (s != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(s))
                return false;
        }
        return true;
    }

    const Target target_;
    const std::size_t frames_per_block_;
    BlockSink& sink_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* contexts_[2] = {nullptr, nullptr};  // one per recorded channel ("Call Input")
    pa_context* context_ = nullptr;                 // contexts_[0]: requests, events, channel 0
    // Below: the main loop's (see the class comment).
    pa_stream* streams_[2] = {nullptr, nullptr};
    PairAligner aligner_;
    std::vector<float> pending_;
    std::vector<float> hole_;
    std::string output_name_;  // the default output channel 0 follows
    std::string input_name_;   // the microphone channel 1 follows ("" none)
    unsigned long pending_flags_ = 0;
    SoundServerRequest request_;  // the defaults being read (its callbacks point at it)
    bool read_again_ = false;
    bool started_ = false;
    bool stopped_ = false;
    bool lost_ = false;  // the loss of the server was logged
};

class PulseBackend final : public AudioBackend {
  public:
    explicit PulseBackend(std::string server) : server_(std::move(server)) {}

    void initialize() override {
        const SoundServerState state = read_sound_server(SOUND_SERVER_LIMIT, server_);
        devices_.clear();
        targets_.clear();
        devices_.push_back({0, DEFAULT_DEVICE_NAME, 2, CALL_INPUT_RATE});
        targets_.push_back({server_, true, "", DEFAULT_DEVICE_NAME, 2, CALL_INPUT_RATE});
        for (const auto& input : state.inputs) {
            const int index = static_cast<int>(devices_.size());
            devices_.push_back({index, input.description, input.channels,
                                static_cast<double>(input.sample_rate)});
            targets_.push_back({server_, false, input.name, input.description, input.channels,
                                input.sample_rate});
        }
    }

    void terminate() override {
        devices_.clear();
        targets_.clear();
    }

    std::vector<BackendDevice> devices() override { return devices_; }

    std::optional<std::string> check_input_format(const StreamParameters& params) override {
        const Target* target = target_for(params.device_index);
        if (target == nullptr)
            return "Invalid device";
        if (params.channels != target->channels ||
            static_cast<int>(params.sample_rate) != target->rate) {
            return "Invalid sample rate or channel count";
        }
        return std::nullopt;
    }

    std::unique_ptr<InputStream> open_input(const StreamParameters& params,
                                            BlockSink& sink) override {
        const Target* target = target_for(params.device_index);
        if (target == nullptr)
            throw AudioError("Invalid device");
        return std::make_unique<PulseInputStream>(*target, params.frames_per_block, sink);
    }

  private:
    const Target* target_for(int index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= targets_.size())
            return nullptr;
        return &targets_[static_cast<std::size_t>(index)];
    }

    const std::string server_;
    std::vector<BackendDevice> devices_;
    std::vector<Target> targets_;
};

}  // namespace

std::unique_ptr<AudioBackend> make_pulse_backend(std::string server) {
    return std::make_unique<PulseBackend>(std::move(server));
}

}  // namespace kolmir::audio
