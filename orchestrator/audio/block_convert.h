#pragma once
// Turning one block of device audio into one chunk: the choice of the call and microphone sources
// among the device's channels, the per-block resampler to 16 kHz signed 16-bit, and the
// interleaving into little-endian bytes. Pure functions, no allocation beyond the caller's
// buffers, so the capture callback can run them on the audio thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kolmir::audio {

inline constexpr int TARGET_RATE = 16000;
inline constexpr int BLOCK_MS = 100;

// Frames per device block: rate × BLOCK_MS / 1000, truncated (4,800 at 48 kHz).
std::size_t block_frames(int sample_rate);

// Output length of one resampled block of `n_src` samples at `source_rate`: n_src × 16000 / rate
// rounded to the nearest integer, halves to even (n_src itself at 16 kHz; 0 when not positive).
std::size_t resampled_length(std::size_t n_src, double source_rate);

// A sample in [-1, 1] (beyond clamps) as signed 16-bit: × 32767, clamped to −32768…32767,
// truncated toward zero. NaN gives 0.
std::int16_t to_int16(double value);

// Resamples one block of one source, no state carried between blocks: linear interpolation at
// `resampled_length` positions spread evenly from the first to the last input sample (positions
// in single precision, interpolation in double). Writes resampled_length(n_src, rate) samples.
void resample_block(const float* source, std::size_t n_src, double source_rate, std::int16_t* out);

// Picks the two sources of a block of `frames` × `channels` interleaved samples:
// fewer than 3 channels: call = channel 1, microphone = channel 2 (channel 1 again on a mono
// device); 3 or more: call = 0.5 × (channel 1 + channel 2), microphone = channel 3, the rest
// ignored. Writes `frames` samples into each of `call` and `mic`.
void pick_sources(const float* samples, std::size_t frames, int channels, float* call, float* mic);

// Scratch space for block_to_chunk, sized once for blocks of up to `max_frames` frames so that
// converting a block allocates nothing.
struct ChunkScratch {
    explicit ChunkScratch(std::size_t max_frames);
    std::size_t max_frames;
    std::basic_string<float> call, mic;
};

// One device block → one chunk (interleaved little-endian int16: call, microphone, …) in `chunk`.
// Returns false when the block gives no frame (the block is then dropped). Blocks larger than
// the scratch space are converted too (the scratch grows).
bool block_to_chunk(const float* samples, std::size_t frames, int channels, double sample_rate,
                    ChunkScratch& scratch, std::string& chunk);

}  // namespace kolmir::audio
