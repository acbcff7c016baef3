#pragma once
// A small WAV reader and writer: PCM 16-bit and IEEE float 32-bit, any channel count, plain or
// WAVE_FORMAT_EXTENSIBLE headers (sox and flite write both). Samples are float in [-1, 1].

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace kolmir::wav {

struct Audio {
    int sample_rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved, frames × channels
    std::size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
};

class WavError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws WavError naming the problem (not RIFF/WAVE, an unsupported encoding, a short file).
Audio read(const std::filesystem::path& path);
// Writes 32-bit float samples.
void write_float(const std::filesystem::path& path, const Audio& audio);

}  // namespace kolmir::wav
