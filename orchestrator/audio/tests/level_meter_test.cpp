// The levels of the live meters: known signals give their textbook dBFS, windows are exactly
// 200 ms of audio whatever the chunking, and each channel is measured on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>

#include "audio/level_meter.h"

namespace kolmir::audio {
namespace {

using Signal = std::function<std::int16_t(std::size_t)>;

// `frames` interleaved frames: `team` on channel 0, `me` on channel 1.
std::string pcm(std::size_t frames, const Signal& team, const Signal& me) {
    std::string out;
    out.reserve(frames * 4);
    for (std::size_t i = 0; i < frames; ++i) {
        for (const std::int16_t s : {team(i), me(i)}) {
            out.push_back(static_cast<char>(s & 0xff));
            out.push_back(static_cast<char>((s >> 8) & 0xff));
        }
    }
    return out;
}

Signal sine(double amplitude, double hz = 1000) {
    return [=](std::size_t i) {
        const double x = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) /
                                              16000.0);
        return static_cast<std::int16_t>(std::lround(x * 32767.0));
    };
}
Signal constant(std::int16_t v) {
    return [=](std::size_t) { return v; };
}

TEST(LevelMeter, KnownSignalsGiveTheirLevel) {
    struct Case {
        const char* name;
        Signal signal;
        double expected;
    };
    const Case cases[] = {
        {"full-scale square", [](std::size_t i) { return std::int16_t((i / 8) % 2 ? 32767 : -32768); },
         0.0},
        {"full-scale sine", sine(1.0), -3.0},
        {"-20 dBFS sine", sine(0.1), -23.0},
        {"-20 dBFS sine at 440 Hz", sine(0.1, 440), -23.0},
        {"digital silence", constant(0), -90.0},
        {"one full-scale sample in 200 ms",
         [](std::size_t i) { return std::int16_t(i == 1234 ? 32767 : 0); }, -35.1},
        {"DC at half scale", constant(16384), -6.0},
        {"the quietest sample, steady", constant(1), -90.0},
        {"-80 dBFS DC", constant(3), -80.8},
    };
    for (const auto& c : cases) {
        LevelMeter meter;
        // The signal on one channel and silence on the other, then the other way round.
        const auto on_team = meter.feed(pcm(LEVEL_WINDOW_FRAMES, c.signal, constant(0)));
        ASSERT_EQ(on_team.size(), 1u) << c.name;
        EXPECT_NEAR(on_team[0].team, c.expected, 0.1) << c.name;
        EXPECT_EQ(on_team[0].me, -90.0) << c.name;
        const auto on_me = meter.feed(pcm(LEVEL_WINDOW_FRAMES, constant(0), c.signal));
        ASSERT_EQ(on_me.size(), 1u) << c.name;
        EXPECT_EQ(on_me[0].team, -90.0) << c.name;
        EXPECT_NEAR(on_me[0].me, c.expected, 0.1) << c.name;
    }
}

TEST(LevelMeter, LevelsAreRoundedToOneDecimalAndNeverNegativeZero) {
    // A full-scale square of 16-bit samples is a hair under 0 dB.
    LevelMeter meter;
    const auto levels = meter.feed(pcm(LEVEL_WINDOW_FRAMES, constant(-32768), constant(32767)));
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_FALSE(std::signbit(levels[0].me));
    EXPECT_EQ(levels[0].me, 0.0);
    EXPECT_EQ(levels[0].team, 0.0);
    EXPECT_EQ(level_dbfs(0.5, 1), -3.0);   // -3.0103
    EXPECT_EQ(level_dbfs(0.01, 1), -20.0);
    EXPECT_EQ(level_dbfs(1e-12, 1), -90.0);
    EXPECT_EQ(level_dbfs(0, 0), -90.0);
}

TEST(LevelMeter, WindowsAreTwoHundredMillisecondsWhateverTheChunking) {
    // 1 s of audio: the first 200 ms loud on "team", the rest silent; in chunks of 100 ms, of an
    // odd 1,234 frames, and in one piece.
    const std::string second = pcm(
        16000, [](std::size_t i) { return std::int16_t(i < LEVEL_WINDOW_FRAMES ? 16384 : 0); },
        constant(0));
    const std::vector<ChannelLevels> expected = {
        {-6.0, -90.0}, {-90.0, -90.0}, {-90.0, -90.0}, {-90.0, -90.0}, {-90.0, -90.0}};
    for (const std::size_t chunk_frames : {std::size_t{1600}, std::size_t{1234}, std::size_t{16000}}) {
        LevelMeter meter;
        std::vector<ChannelLevels> got;
        for (std::size_t at = 0; at < second.size(); at += chunk_frames * 4) {
            const auto part = meter.feed(std::string_view(second).substr(at, chunk_frames * 4));
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, expected) << chunk_frames << " frames a chunk";
    }
    // Half a window gives nothing yet; a trailing half frame is ignored.
    LevelMeter meter;
    EXPECT_TRUE(meter.feed(pcm(1600, constant(100), constant(100)) + "\x01").empty());
    EXPECT_EQ(meter.feed(pcm(1600, constant(100), constant(100))).size(), 1u);
}

}  // namespace
}  // namespace kolmir::audio
