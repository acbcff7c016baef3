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

void resample_block(const float* source, std::size_t n_src, double source_rate, std::int16_t* out) {
    if (source_rate == TARGET_RATE) {
        for (std::size_t i = 0; i < n_src; ++i)
            out[i] = to_int16(source[i]);
        return;
    }
    const std::size_t n_dst = resampled_length(n_src, source_rate);
    if (n_dst == 0 || n_src == 0)
        return;
    const double last = static_cast<double>(n_src - 1);
    for (std::size_t k = 0; k < n_dst; ++k) {
        const double exact = n_dst == 1 ? 0.0 : static_cast<double>(k) * last / (n_dst - 1);
        const double p = static_cast<float>(exact);
        const auto lo = static_cast<std::size_t>(std::floor(p));
        const std::size_t hi = std::min(lo + 1, n_src - 1);
        const double f = p - static_cast<double>(lo);
        out[k] = to_int16((1.0 - f) * source[lo] + f * source[hi]);
    }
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
    const std::size_t out = std::max<std::size_t>(frames, 1);
    call16.resize(out);
    mic16.resize(out);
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
    if (n > scratch.call16.size()) {
        scratch.call16.resize(n);
        scratch.mic16.resize(n);
    }
    resample_block(scratch.call.data(), frames, sample_rate, scratch.call16.data());
    resample_block(scratch.mic.data(), frames, sample_rate, scratch.mic16.data());
    chunk.resize(n * 4);
    char* out = chunk.data();
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = static_cast<std::uint16_t>(scratch.call16[i]);
        const auto b = static_cast<std::uint16_t>(scratch.mic16[i]);
        out[4 * i] = static_cast<char>(a & 0xff);
        out[4 * i + 1] = static_cast<char>(a >> 8);
        out[4 * i + 2] = static_cast<char>(b & 0xff);
        out[4 * i + 3] = static_cast<char>(b >> 8);
    }
    return true;
}

}  // namespace kolmir::audio
