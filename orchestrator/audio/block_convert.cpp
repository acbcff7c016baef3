#include "audio/block_convert.h"

#include <algorithm>
#include <cmath>

namespace kolmir::audio {

std::size_t block_frames(int sample_rate) {
    if (sample_rate <= 0)
        return 0;
    return static_cast<std::size_t>(static_cast<long long>(sample_rate) * BLOCK_MS / 1000);
}

std::size_t resampled_length(std::size_t n_src, double source_rate) {
    if (source_rate == TARGET_RATE)
        return n_src;
    if (!(source_rate > 0))
        return 0;
    const double exact = static_cast<double>(n_src) * TARGET_RATE / source_rate;
    // nearbyint rounds halves to even in the default rounding mode, which nothing here changes.
    const double rounded = std::nearbyint(exact);
    return rounded > 0 ? static_cast<std::size_t>(rounded) : 0;
}

std::int16_t to_int16(double value) {
    if (std::isnan(value))
        return 0;
    const double scaled = std::clamp(value * 32767.0, -32768.0, 32767.0);
    return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

namespace {

// Where output sample k of a block resampled from n_src to n_dst samples reads: position
// k × (n_src − 1) / (n_dst − 1) rounded to single precision, split into the two neighbours and
// the fraction between them.
struct Tap {
    std::size_t lo, hi;
    double f;
};

inline Tap tap(std::size_t k, std::size_t n_src, std::size_t n_dst) {
    const double exact =
        n_dst == 1 ? 0.0 : static_cast<double>(k) * static_cast<double>(n_src - 1) / (n_dst - 1);
    const double p = static_cast<float>(exact);
    const auto lo = static_cast<std::size_t>(p);  // p >= 0: truncation is floor
    return Tap{lo, std::min(lo + 1, n_src - 1), p - static_cast<double>(lo)};
}

inline std::int16_t at(const float* x, const Tap& t) {
    return to_int16((1.0 - t.f) * x[t.lo] + t.f * x[t.hi]);
}

inline void put_frame(char* out, std::int16_t call, std::int16_t mic) {
    const auto a = static_cast<std::uint16_t>(call);
    const auto b = static_cast<std::uint16_t>(mic);
    out[0] = static_cast<char>(a & 0xff);
    out[1] = static_cast<char>(a >> 8);
    out[2] = static_cast<char>(b & 0xff);
    out[3] = static_cast<char>(b >> 8);
}

}  // namespace

void resample_block(const float* source, std::size_t n_src, double source_rate, std::int16_t* out) {
    if (source_rate == TARGET_RATE) {
        for (std::size_t i = 0; i < n_src; ++i)
            out[i] = to_int16(source[i]);
        return;
    }
    const std::size_t n_dst = resampled_length(n_src, source_rate);
    if (n_dst == 0 || n_src == 0)
        return;
    for (std::size_t k = 0; k < n_dst; ++k)
        out[k] = at(source, tap(k, n_src, n_dst));
}

void pick_sources(const float* samples, std::size_t frames, int channels, float* call, float* mic) {
    const auto c = static_cast<std::size_t>(channels);
    if (channels >= 3) {
        for (std::size_t i = 0; i < frames; ++i) {
            const float* frame = samples + i * c;
            call[i] = 0.5f * (frame[0] + frame[1]);
            mic[i] = frame[2];
        }
        return;
    }
    const std::size_t mic_channel = channels == 2 ? 1 : 0;
    for (std::size_t i = 0; i < frames; ++i) {
        call[i] = samples[i * c];
        mic[i] = samples[i * c + mic_channel];
    }
}

ChunkScratch::ChunkScratch(std::size_t frames) : max_frames(frames) {
    call.resize(frames);
    mic.resize(frames);
}

bool block_to_chunk(const float* samples, std::size_t frames, int channels, double sample_rate,
                    ChunkScratch& scratch, std::string& chunk) {
    chunk.clear();
    if (channels <= 0 || frames == 0)
        return false;
    if (frames > scratch.max_frames)
        scratch = ChunkScratch(frames);
    pick_sources(samples, frames, channels, scratch.call.data(), scratch.mic.data());
    const std::size_t n = resampled_length(frames, sample_rate);
    if (n == 0)
        return false;
    chunk.resize(n * 4);
    char* out = chunk.data();
    const float* call = scratch.call.data();
    const float* mic = scratch.mic.data();
    if (sample_rate == TARGET_RATE) {
        for (std::size_t i = 0; i < n; ++i)
            put_frame(out + 4 * i, to_int16(call[i]), to_int16(mic[i]));
        return true;
    }
    // Both sources share the positions: computed once per output frame.
    for (std::size_t k = 0; k < n; ++k) {
        const Tap t = tap(k, frames, n);
        put_frame(out + 4 * k, at(call, t), at(mic, t));
    }
    return true;
}

}  // namespace kolmir::audio
