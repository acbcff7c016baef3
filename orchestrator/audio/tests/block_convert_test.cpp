// The block resampler, the channel choice and the chunk layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/block_convert.h"

namespace kolmir::audio {
namespace {

std::vector<std::int16_t> resample(const std::vector<float>& x, double rate) {
    std::vector<std::int16_t> out(resampled_length(x.size(), rate));
    resample_block(x.data(), x.size(), rate, out.data());
    return out;
}

std::vector<std::int16_t> chunk_samples(const std::string& chunk) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(chunk[i]);
        const auto hi = static_cast<unsigned char>(chunk[i + 1]);
        samples.push_back(static_cast<std::int16_t>(lo | hi << 8));
    }
    return samples;
}

TEST(Resampler, SixteenKilohertzIsScaledClampedAndTruncatedWithoutInterpolation) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {1.0f, 32767},
        {-1.0f, -32767},
        {0.0f, 0},
        {1.5f, 32767},
        {-1.5f, -32768},
        {-1.0001f, -32768},
        {0.5f, 16383},
        {-0.5f, -16383},  // 16383.5: truncated toward zero,
                          // not floored
        {0.99999f, 32766},
    };
    std::vector<float> in;
    for (const auto& c : cases)
        in.push_back(c.in);
    const auto out = resample(in, 16000);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(out[i], cases[i].out) << "input " << in[i];
}

TEST(Resampler, BlockAndChunkSizesPerDeviceRate) {
    struct Case {
        int rate;
        std::size_t block;
        std::size_t chunk_frames;
    };
    const Case cases[] = {
        {48000, 4800, 1600}, {44100, 4410, 1600}, {11025, 1102, 1599}, {22050, 2205, 1600},
        {8000, 800, 1600},   {16000, 1600, 1600}, {96000, 9600, 1600}, {192000, 19200, 1600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(block_frames(c.rate), c.block) << c.rate;
        EXPECT_EQ(resampled_length(c.block, c.rate), c.chunk_frames) << c.rate;
        std::vector<float> block(c.block * 3, 0.25f);
        ChunkScratch scratch(c.block);
        std::string chunk;
        ASSERT_TRUE(block_to_chunk(block.data(), c.block, 3, c.rate, scratch, chunk));
        EXPECT_EQ(chunk.size(), c.chunk_frames * 4) << c.rate;
    }
}

TEST(Resampler, OutputLengthRoundsHalvesToEven) {
    struct Case {
        std::size_t n_src;
        double rate;
        std::size_t n_dst;
    };
    const Case cases[] = {
        {5, 32000, 2},  // 2.5 → 2
        {7, 32000, 4},  // 3.5 → 4
        {3, 32000, 2},  // 1.5 → 2
        {1, 32000, 0},  // 0.5 → 0: empty
        {2, 48000, 1},  // 0.67 → 1
        {0, 48000, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resampled_length(c.n_src, c.rate), c.n_dst) << c.n_src << " @ " << c.rate;
    }
}

TEST(Resampler, KeepsTheFirstAndLastSampleOfEveryBlock) {
    for (const double rate : {48000.0, 44100.0, 11025.0, 8000.0}) {
        const std::size_t n = block_frames(static_cast<int>(rate));
        std::vector<float> ramp(n);
        for (std::size_t i = 0; i < n; ++i)
            ramp[i] = -0.9f + 1.7f * static_cast<float>(i) / n;
        const auto out = resample(ramp, rate);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), to_int16(ramp.front())) << rate;
        EXPECT_EQ(out.back(), to_int16(ramp.back())) << rate;
    }
}

TEST(Resampler, PositionsAreSinglePrecisionAndInterpolationIsLinear) {
    // Alternating ±1 makes every fraction visible; the expected values come from an independent
    // reference (positions k × 4409 / 1599 rounded to float, interpolation in double). Positions
    // kept in double would give -6741, -9160, 30348 at 14, 15 and 29.
    std::vector<float> x(4410);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = i % 2 == 0 ? 1.0f : -1.0f;
    const auto out = resample(x, 44100);
    ASSERT_EQ(out.size(), 1600u);
    const std::pair<std::size_t, std::int16_t> expected[] = {
        {0, 32767}, {1, -16865}, {2, 963}, {14, -6742}, {15, -9159}, {29, 30349}, {1599, -32767},
    };
    for (const auto& [k, value] : expected)
        EXPECT_EQ(out[k], value) << "k=" << k;
}

TEST(Resampler, SingleOutputSampleIsTheFirstInput) {
    const std::vector<float> x = {0.25f, -0.75f};  // 2 × 16000 / 48000 = 0.67 → 1
    EXPECT_EQ(resample(x, 48000), std::vector<std::int16_t>{8191});
}

TEST(ChannelChoice, CallAndMicrophoneSourcesPerChannelCount) {
    struct Case {
        int channels;
        std::vector<float> frames;  // two frames
        std::vector<float> call, mic;
    };
    const Case cases[] = {
        {1, {0.1f, 0.2f}, {0.1f, 0.2f}, {0.1f, 0.2f}},
        {2, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.3f}, {0.2f, 0.4f}},
        {3, {0.2f, 0.4f, -0.5f, 0.6f, 1.0f, 0.25f}, {0.3f, 0.8f}, {-0.5f, 0.25f}},
        {4, {0.2f, 0.4f, -0.5f, 0.9f, 0.6f, 1.0f, 0.25f, -0.9f}, {0.3f, 0.8f}, {-0.5f, 0.25f}},
    };
    for (const auto& c : cases) {
        std::vector<float> call(2), mic(2);
        pick_sources(c.frames.data(), 2, c.channels, call.data(), mic.data());
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_FLOAT_EQ(call[i], c.call[i]) << c.channels << " channels, frame " << i;
            EXPECT_FLOAT_EQ(mic[i], c.mic[i]) << c.channels << " channels, frame " << i;
        }
    }
}

TEST(ChunkLayout, InterleavesCallThenMicrophoneAsLittleEndianInt16) {
    // 16 kHz, 3 channels: call = mean(0.25, 0.75) = 0.5 → 16383 (FF 3F), mic −0.5 → −16383 (01 C0).
    const std::vector<float> block = {0.25f, 0.75f, -0.5f, 1.0f, 1.0f, 0.0f};
    ChunkScratch scratch(2);
    std::string chunk;
    ASSERT_TRUE(block_to_chunk(block.data(), 2, 3, 16000, scratch, chunk));
    const std::string expected("\xff\x3f\x01\xc0\xff\x7f\x00\x00", 8);
    EXPECT_EQ(chunk, expected);
    EXPECT_EQ(chunk_samples(chunk), (std::vector<std::int16_t>{16383, -16383, 32767, 0}));
}

TEST(ChunkLayout, BlocksThatGiveNoFrameAreDropped) {
    ChunkScratch scratch(4);
    std::string chunk = "stale";
    const std::vector<float> one_frame = {0.5f, 0.5f};
    EXPECT_FALSE(block_to_chunk(one_frame.data(), 1, 2, 48000, scratch, chunk));  // 0.33 → 0
    EXPECT_TRUE(chunk.empty());
    EXPECT_FALSE(block_to_chunk(one_frame.data(), 0, 2, 48000, scratch, chunk));
}

}  // namespace
}  // namespace kolmir::audio
