#include "wav_file.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace kolmir::wav {

namespace {

std::uint32_t u32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_FLOAT = 3;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

}  // namespace

Audio read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw WavError("cannot open " + path.string());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw WavError(path.string() + " is not a RIFF/WAVE file");

    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const char* data = nullptr;
    std::size_t data_size = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        std::size_t size = u32(bytes, at + 4);
        const std::size_t body = at + 8;
        if (body + size > bytes.size())
            size = bytes.size() - body;  // a streamed, unfinished size
        if (id == "fmt " && size >= 16) {
            format = u16(bytes, body);
            channels = u16(bytes, body + 2);
            rate = u32(bytes, body + 4);
            bits = u16(bytes, body + 14);
            if (format == FORMAT_EXTENSIBLE && size >= 26)
                format = u16(bytes, body + 24);
        } else if (id == "data") {
            data = bytes.data() + body;
            data_size = size;
        }
        at = body + size + (size & 1);
    }
    if (!channels || !rate)
        throw WavError(path.string() + " has no usable fmt chunk");
    if (!data)
        throw WavError(path.string() + " has no data chunk");

    Audio audio;
    audio.sample_rate = static_cast<int>(rate);
    audio.channels = channels;
    if (format == FORMAT_PCM && bits == 16) {
        const std::size_t count = data_size / 2;
        audio.samples.resize(count - count % channels);
        for (std::size_t i = 0; i < audio.samples.size(); ++i) {
            std::int16_t v;
            std::memcpy(&v, data + 2 * i, 2);
            audio.samples[i] = static_cast<float>(v) / 32768.0f;
        }
    } else if (format == FORMAT_FLOAT && bits == 32) {
        const std::size_t count = data_size / 4;
        audio.samples.resize(count - count % channels);
        std::memcpy(audio.samples.data(), data, audio.samples.size() * 4);
    } else {
        throw WavError(path.string() + ": only 16-bit PCM and 32-bit float WAV are read (format " +
                       std::to_string(format) + ", " + std::to_string(bits) + " bits)");
    }
    return audio;
}

void write_float(const std::filesystem::path& path, const Audio& audio) {
    const auto data_bytes = static_cast<std::uint32_t>(audio.samples.size() * 4);
    std::string out;
    out += "RIFF";
    put32(out, 36 + data_bytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, FORMAT_FLOAT);
    put16(out, static_cast<std::uint16_t>(audio.channels));
    put32(out, static_cast<std::uint32_t>(audio.sample_rate));
    put32(out, static_cast<std::uint32_t>(audio.sample_rate * audio.channels * 4));
    put16(out, static_cast<std::uint16_t>(audio.channels * 4));
    put16(out, 32);
    out += "data";
    put32(out, data_bytes);
    out.append(reinterpret_cast<const char*>(audio.samples.data()), data_bytes);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!file)
        throw WavError("cannot write " + path.string());
}

}  // namespace kolmir::wav
