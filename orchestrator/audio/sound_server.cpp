#include "audio/sound_server.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>

#include <memory>
#include <optional>

#include "audio/audio_backend.h"

namespace kolmir::audio {
namespace {

using Clock = std::chrono::steady_clock;

void answered(SoundServerRequest& r) {
    if (--r.pending == 0 && r.on_done)
        r.on_done(r);
}

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto& r = *static_cast<SoundServerRequest*>(userdata);
    if (info != nullptr) {
        r.state.server_name = info->server_name ? info->server_name : "";
        r.state.server_version = info->server_version ? info->server_version : "";
        r.state.default_output = info->default_sink_name ? info->default_sink_name : "";
        r.state.default_input = info->default_source_name ? info->default_source_name : "";
    }
    answered(r);
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto& r = *static_cast<SoundServerRequest*>(userdata);
    if (eol != 0) {
        answered(r);
    } else if (info != nullptr) {
        r.state.outputs.push_back({info->index, info->name ? info->name : "",
                                   info->description ? info->description : "",
                                   info->monitor_source_name ? info->monitor_source_name : ""});
    }
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto& r = *static_cast<SoundServerRequest*>(userdata);
    if (eol != 0) {
        answered(r);
    } else if (info != nullptr) {
        r.state.inputs.push_back(
            {info->index, info->name ? info->name : "", info->description ? info->description : "",
             info->sample_spec.channels, static_cast<int>(info->sample_spec.rate),
             info->monitor_of_sink != PA_INVALID_INDEX});
    }
}

struct MainloopFree {
    void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextUnref {
    void operator()(pa_context* c) const {
        pa_context_disconnect(c);
        pa_context_unref(c);
    }
};

}  // namespace

SoundServerState read_sound_server(std::chrono::milliseconds limit, const std::string& server) {
    const auto deadline = Clock::now() + limit;
    std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
    if (!loop)
        throw AudioError("no sound server answered (out of memory)");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "KOLMIR");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.halvet.kolmir");
    std::unique_ptr<pa_context, ContextUnref> context(
        pa_context_new_with_proplist(pa_mainloop_get_api(loop.get()), "KOLMIR", props));
    pa_proplist_free(props);
    if (!context)
        throw AudioError("no sound server answered (out of memory)");

    // Runs the loop until `done` or the deadline; false on the deadline or a loop error.
    const auto run_until = [&](auto done) {
        while (!done()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            if (pa_mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0 ||
                pa_mainloop_poll(loop.get()) < 0 || pa_mainloop_dispatch(loop.get()) < 0) {
                return false;
            }
        }
        return true;
    };
    const auto failure = [&](const char* fallback) {
        const int error = pa_context_errno(context.get());
        return AudioError(std::string("no sound server answered (") +
                          (error != PA_OK ? pa_strerror(error) : fallback) + ")");
    };

    if (pa_context_connect(context.get(), server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        throw failure("connection failed");
    const bool settled = run_until([&] {
        const auto s = pa_context_get_state(context.get());
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled)
        throw AudioError("no sound server answered (timed out)");
    if (pa_context_get_state(context.get()) != PA_CONTEXT_READY)
        throw failure("connection failed");

    bool complete = false;
    SoundServerRequest request;
    request.on_done = [&](SoundServerRequest&) { complete = true; };
    if (!send_state_request(context.get(), request))
        throw failure("request refused");
    const bool read = run_until([&] {
        return complete || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get()));
    });
    if (!read)
        throw AudioError("no sound server answered (timed out)");
    if (!complete)
        throw failure("connection lost");
    return std::move(request.state);
}

bool send_state_request(pa_context* context, SoundServerRequest& request) {
    request.state = {};
    request.pending = 3;
    pa_operation* ops[] = {pa_context_get_server_info(context, on_server_info, &request),
                           pa_context_get_sink_info_list(context, on_sink, &request),
                           pa_context_get_source_info_list(context, on_source, &request)};
    bool sent = true;
    for (pa_operation* op : ops) {
        if (op == nullptr)
            sent = false;
        else
            pa_operation_unref(op);
    }
    if (!sent) {
        // What was sent may still answer: never let it complete the request.
        request.pending = 1 << 20;
    }
    return sent;
}

}  // namespace kolmir::audio
