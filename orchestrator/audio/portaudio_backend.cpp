#include "audio/portaudio_backend.h"

#include <portaudio.h>
#if defined(__linux__)
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#endif

#include <cstdarg>
#include <mutex>

namespace kolmir::audio {

namespace {

#if defined(__linux__)
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}
void ignore_jack_message(const char*) {}
#endif

// On Linux Pa_Initialize probes every ALSA device and JACK server and both libraries print tens
// of lines to standard error on a machine without them; the orchestrator's log should stay
// readable. (Core Audio, on macOS, is quiet.)
void silence_library_noise() {
#if defined(__linux__)
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(ignore_alsa_error);
        jack_set_error_function(ignore_jack_message);
        jack_set_info_function(ignore_jack_message);
    });
#endif
}

std::string pa_error_text(PaError error) {
    std::string text = Pa_GetErrorText(error);
    if (error == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && *host->errorText)
            text += std::string(": ") + host->errorText;
    }
    return text + " [PaErrorCode " + std::to_string(error) + "]";
}

PaStreamParameters input_parameters(const StreamParameters& params) {
    PaStreamParameters in{};
    in.device = params.device_index;
    in.channelCount = params.channels;
    in.sampleFormat = paFloat32;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(params.device_index);
    in.suggestedLatency = info ? info->defaultHighInputLatency : 0.1;
    in.hostApiSpecificStreamInfo = nullptr;
    return in;
}

struct CallbackTarget {
    BlockSink* sink;
    int channels;
};

int on_pa_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags flags, void* user) {
    const auto* target = static_cast<const CallbackTarget*>(user);
    if (input) {
        target->sink->on_block(static_cast<const float*>(input), frames, target->channels, flags);
    }
    return paContinue;
}

class PortAudioStream final : public InputStream {
  public:
    PortAudioStream(PaStream* stream, std::unique_ptr<CallbackTarget> target)
        : stream_(stream), target_(std::move(target)) {}
    ~PortAudioStream() override {
        if (stream_)
            Pa_CloseStream(stream_);
    }
    void start() override { check(Pa_StartStream(stream_)); }
    void stop() override { check(Pa_StopStream(stream_)); }
    void close() override {
        if (!stream_)
            return;
        PaStream* stream = stream_;
        stream_ = nullptr;
        check(Pa_CloseStream(stream));
    }

  private:
    static void check(PaError error) {
        if (error != paNoError)
            throw AudioError(pa_error_text(error));
    }
    PaStream* stream_;
    std::unique_ptr<CallbackTarget> target_;  // read by the audio thread while the stream runs
};

class PortAudioBackend final : public AudioBackend {
  public:
    ~PortAudioBackend() override = default;

    void initialize() override {
        silence_library_noise();
        const PaError error = Pa_Initialize();
        if (error != paNoError)
            throw AudioError(pa_error_text(error));
    }

    void terminate() override {
        const PaError error = Pa_Terminate();
        if (error != paNoError)
            throw AudioError(pa_error_text(error));
    }

    std::vector<BackendDevice> devices() override {
        std::vector<BackendDevice> list;
        const PaDeviceIndex count = Pa_GetDeviceCount();
        if (count < 0)
            throw AudioError(pa_error_text(count));
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (!info)
                continue;
            list.push_back(BackendDevice{i, info->name ? info->name : "", info->maxInputChannels,
                                         info->defaultSampleRate});
        }
        return list;
    }

    std::optional<std::string> check_input_format(const StreamParameters& params) override {
        if (params.device_index < 0 || params.device_index >= Pa_GetDeviceCount()) {
            return pa_error_text(paInvalidDevice);
        }
        const PaStreamParameters in = input_parameters(params);
        const PaError error = Pa_IsFormatSupported(&in, nullptr, params.sample_rate);
        if (error == paFormatIsSupported)
            return std::nullopt;
        return pa_error_text(error);
    }

    std::unique_ptr<InputStream> open_input(const StreamParameters& params,
                                            BlockSink& sink) override {
        if (params.device_index < 0 || params.device_index >= Pa_GetDeviceCount()) {
            throw AudioError(pa_error_text(paInvalidDevice));
        }
        const PaStreamParameters in = input_parameters(params);
        auto target = std::make_unique<CallbackTarget>(CallbackTarget{&sink, params.channels});
        PaStream* stream = nullptr;
        const PaError error = Pa_OpenStream(&stream, &in, nullptr, params.sample_rate,
                                            static_cast<unsigned long>(params.frames_per_block),
                                            paNoFlag, on_pa_block, target.get());
        if (error != paNoError) {
            if (stream)
                Pa_CloseStream(stream);
            throw AudioError(pa_error_text(error));
        }
        return std::make_unique<PortAudioStream>(stream, std::move(target));
    }
};

}  // namespace

std::unique_ptr<AudioBackend> make_portaudio_backend() {
    return std::make_unique<PortAudioBackend>();
}

}  // namespace kolmir::audio
