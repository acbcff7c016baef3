// The real PortAudio path: a private JACK server, kolmir-audio-feed as the "Call Input" device,
// AudioLayer on PortAudio and AudioCapture reading it.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "audio/audio_capture.h"
#include "audio/audio_layer.h"
#include "audio/block_convert.h"
#include "audio/portaudio_backend.h"
#include "jack_call_input.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "running_service.h"
#include "wav_file.h"

namespace kolmir::audio {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FeedOptions;
using testing::JackCallInput;

// Two seconds of independent noise on three channels: every block is unlike every other, so a
// captured chunk shows exactly which file samples it came from.
wav::Audio noise(std::size_t frames) {
    wav::Audio audio;
    audio.sample_rate = 48000;
    audio.channels = 3;
    audio.samples.resize(frames * 3);
    std::uint32_t state = 12345;
    for (auto& s : audio.samples) {
        state = state * 1664525u + 1013904223u;
        s = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 1.6f;
    }
    return audio;
}

// What the capture must make of the file's block that starts at `offset` (wrapping around).
std::string expected_chunk(const wav::Audio& file, std::size_t offset) {
    std::vector<float> block(4800 * 3);
    for (std::size_t i = 0; i < 4800; ++i) {
        const std::size_t frame = (offset + i) % file.frames();
        for (int c = 0; c < 3; ++c)
            block[i * 3 + c] = file.samples[frame * 3 + c];
    }
    ChunkScratch scratch(4800);
    std::string chunk;
    block_to_chunk(block.data(), 4800, 3, 48000, scratch, chunk);
    return chunk;
}

// The offset in the file where `chunk`'s block starts; `hint` is tried first.
std::optional<std::size_t> find_offset(const wav::Audio& file, const std::string& chunk,
                                       std::size_t hint) {
    if (expected_chunk(file, hint) == chunk)
        return hint;
    // First frame: call = mean of inputs 1 and 2, microphone = input 3.
    const auto s16 = [&](std::size_t i) {
        return static_cast<std::int16_t>(static_cast<unsigned char>(chunk[2 * i]) |
                                         static_cast<unsigned char>(chunk[2 * i + 1]) << 8);
    };
    for (std::size_t o = 0; o < file.frames(); ++o) {
        const float* f = &file.samples[o * 3];
        if (to_int16(0.5f * (f[0] + f[1])) != s16(0) || to_int16(f[2]) != s16(1))
            continue;
        if (expected_chunk(file, o) == chunk)
            return o;
    }
    return std::nullopt;
}

class JackCaptureTest : public ::testing::Test {
  protected:
    void start_feed(const fs::path& wav) {
        FeedOptions options;
        options.wav = wav;
        jack = std::make_unique<JackCallInput>(dir.path(), options);
        jack->use_in_this_process();
        layer = std::make_unique<AudioLayer>(settings, make_portaudio_backend);
        ASSERT_TRUE(jack->wait_until_listed(*layer)) << layer->list_input_devices().dump();
    }
    void TearDown() override {
        layer.reset();  // PortAudio leaves the server before it stops
        jack.reset();
    }

    kolmir::testing::TempDir dir;
    Settings settings;
    std::unique_ptr<JackCallInput> jack;
    std::unique_ptr<AudioLayer> layer;
};

TEST_F(JackCaptureTest, CallInputDeliversChunksOfTheFeedsSamplesEvery100Ms) {
    const wav::Audio file = noise(96000);
    wav::write_float(dir / "noise.wav", file);
    ASSERT_NO_FATAL_FAILURE(start_feed(dir / "noise.wav"));

    const Json devices = layer->list_input_devices();
    const auto listed = std::find_if(devices.begin(), devices.end(),
                                     [](const Json& d) { return d["name"] == "Call Input"; });
    ASSERT_NE(listed, devices.end()) << devices.dump();
    EXPECT_EQ((*listed)["channels"], 3);
    EXPECT_EQ((*listed)["sample_rate"], 48000);
    EXPECT_EQ((*listed)["ideal"], true);

    AudioCapture capture(*layer);
    ASSERT_EQ(capture.device().name, "Call Input");
    capture.start();
    asio::io_context loop;
    std::vector<std::string> chunks;
    std::vector<double> arrivals;
    auto consume = [&]() -> asio::awaitable<void> {
        while (chunks.size() < 16) {
            auto chunk = co_await capture.next_chunk();
            if (!chunk)
                co_return;
            chunks.push_back(std::move(*chunk));
            arrivals.push_back(monotonic_seconds());
        }
    };
    asio::co_spawn(loop, consume(), asio::detached);
    loop.run();
    capture.stop();
    EXPECT_EQ(layer->open_streams(), 0u);

    ASSERT_EQ(chunks.size(), 16u);
    for (const auto& chunk : chunks)
        EXPECT_EQ(chunk.size(), 6400u);
    // Paced by the device: about one chunk per 100 ms (the first few may have been queued).
    const double span = arrivals.back() - arrivals[4];
    EXPECT_GT(span, 11 * 0.100 * 0.5) << span;
    EXPECT_LT(span, 11 * 0.100 * 2.0) << span;

    // Every chunk is exactly what the conversion makes of some 4800-frame block of the file, and
    // consecutive chunks come from consecutive blocks.
    std::size_t matched = 0, consecutive = 0;
    std::optional<std::size_t> previous;
    for (const auto& chunk : chunks) {
        const std::size_t hint = previous ? (*previous + 4800) % file.frames() : 0;
        const auto offset = find_offset(file, chunk, hint);
        if (!offset)
            continue;
        ++matched;
        if (previous && *offset == hint)
            ++consecutive;
        previous = offset;
    }
    // A dropped period under heavy load may break one block; the mapping must hold for the rest.
    EXPECT_GE(matched, 14u);
    EXPECT_GE(consecutive, 12u);
}

TEST_F(JackCaptureTest, StoppedFeedVanishesAtTheNextRefreshAndComesBack) {
    wav::write_float(dir / "noise.wav", noise(48000));
    ASSERT_NO_FATAL_FAILURE(start_feed(dir / "noise.wav"));
    EXPECT_EQ(layer->find_input_device().name, "Call Input");

    jack->stop_feed();
    EXPECT_EQ(layer->find_input_device().name, "Call Input");  // the old snapshot
    layer->refresh_devices();
    EXPECT_THROW(layer->find_input_device(), AudioError);

    jack->start_feed();
    ASSERT_TRUE(jack->wait_until_listed(*layer));
    AudioCapture capture(*layer);
    capture.start();
    asio::io_context loop;
    std::optional<std::string> chunk;
    auto consume = [&]() -> asio::awaitable<void> { chunk = co_await capture.next_chunk(); };
    asio::co_spawn(loop, consume(), asio::detached);
    loop.run();
    capture.stop();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 6400u);
}

// The service's own audio layer (PortAudio by default) behind the routes, on the real device; the
// libraries' probe chatter stays off standard error.
TEST_F(JackCaptureTest, RoutesSeeTheRealDeviceAndTheProbeIsQuiet) {
    wav::write_float(dir / "noise.wav", noise(48000));
    ASSERT_NO_FATAL_FAILURE(start_feed(dir / "noise.wav"));
    settings.set("KOLMIR_DATA_DIR", (dir.path() / "data").string());
    settings.set("KOLMIR_PLATFORM", "macos");
    kolmir::testing::RunningService service(settings);

    // The service's layer comes up (probing ALSA and JACK) on its first use, here.
    ::testing::internal::CaptureStderr();
    const bool listed = jack->wait_until_listed(service.api().audio());
    const std::string noise_lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(listed);
    const auto devices = kolmir::testing::http_get(service.port(), "/audio/devices");
    ASSERT_EQ(devices.status, 200u) << devices.body;
    EXPECT_FALSE(devices.json().contains("error")) << devices.body;
    const Json list = devices.json()["devices"];
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const Json& d) {
        return d["name"] == "Call Input" && d["channels"] == 3 && d["ideal"] == true;
    })) << devices.body;
    EXPECT_EQ(noise_lines, "");

    const auto chosen = kolmir::testing::http_post(service.port(), "/audio/device",
                                                   R"({"device_name": "call input"})");
    EXPECT_EQ(chosen.status, 200u) << chosen.body;
    EXPECT_EQ(settings.get("KOLMIR_AUDIO_DEVICE"), "call input");
}

TEST(SpeechFile, FliteSentenceOnTheCallPairAndAnotherOnTheMicrophone) {
    kolmir::testing::TempDir dir;
    const fs::path path =
        testing::make_speech_wav(dir.path(), "hello world", "the quick brown fox");
    const wav::Audio audio = wav::read(path);
    EXPECT_EQ(audio.sample_rate, 48000);
    ASSERT_EQ(audio.channels, 3);
    ASSERT_GT(audio.frames(), 48000u);
    double energy[3] = {0, 0, 0};
    std::size_t differ = 0, pair_mismatch = 0;
    for (std::size_t i = 0; i < audio.frames(); ++i) {
        const float* f = &audio.samples[i * 3];
        for (int c = 0; c < 3; ++c)
            energy[c] += static_cast<double>(f[c]) * f[c];
        if (f[0] != f[1])
            ++pair_mismatch;
        if (f[0] != f[2])
            ++differ;
    }
    EXPECT_EQ(pair_mismatch, 0u);  // the call pair carries the same sentence
    for (double e : energy)
        EXPECT_GT(e / audio.frames(), 1e-4);  // speech, not silence
    EXPECT_GT(differ, audio.frames() / 2);
}

}  // namespace
}  // namespace kolmir::audio
