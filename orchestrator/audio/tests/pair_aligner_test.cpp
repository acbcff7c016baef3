// The join of two streams on two clocks (the output's monitor and the microphone): over long
// simulated calls with drifting clocks, pauses and uneven fragments, no sample of either stream
// is lost or reordered, the blocks never wait for a stalled stream, and the two channels of a
// block were captured within 100 ms of each other.

#include "audio/pair_aligner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kolmir::audio {
namespace {

constexpr std::size_t BLOCK = 1600;      // 100 ms at 16 kHz
constexpr std::size_t MAX_LEAD = 960;    // 60 ms
constexpr double RATE = 16000.0;

// A stream as the test scripts it: its clock's true rate, its fragment size, and pauses
// (from, to) in seconds during which its device delivers nothing.
struct Script {
    double rate = RATE;
    std::size_t fragment = 160;
    std::vector<std::pair<double, double>> pauses;
};

// Each sample carries its index in the stream, modulo 16384, as (k + 1) / 16385: exactly
// decodable from a float, and never 0.0, which is the aligner's silence.
constexpr int MOD = 16384;
float encode(std::uint64_t index) {
    return static_cast<float>(static_cast<double>(index % MOD + 1) / (MOD + 1));
}
int decode(float value) {
    return static_cast<int>(std::lround(static_cast<double>(value) * (MOD + 1))) - 1;
}

struct Outcome {
    std::string fault;  // first fault found, empty if none
    std::uint64_t delivered[2] = {0, 0};
    std::uint64_t sent_audio[2] = {0, 0};  // samples of each stream that came out in blocks
    std::uint64_t padded[2] = {0, 0};
    double worst_gap = 0;  // largest capture-time difference between the channels of a frame
};

// Runs both scripted streams for `seconds` of simulated time through the aligner and checks
// every frame that comes out.
Outcome run(const Script (&scripts)[2], double seconds) {
    Outcome outcome;
    // The delivery time of every fragment so far, per stream: sample j of a fragment of n
    // delivered at t was captured at t - (n - j) / rate.
    std::vector<double> delivered_at[2];
    const auto captured_at = [&](int s, std::uint64_t index) {
        const std::size_t n = scripts[s].fragment;
        return delivered_at[s][index / n] - static_cast<double>(n - index % n) / scripts[s].rate;
    };
    std::uint64_t next_expected[2] = {0, 0};

    PairAligner aligner(BLOCK, MAX_LEAD, [&](const float* samples, std::size_t frames) {
        for (std::size_t f = 0; f < frames; ++f) {
            double at[2] = {-1, -1};
            for (int s = 0; s < 2; ++s) {
                const float v = samples[2 * f + s];
                if (v == 0.0f)
                    continue;  // silence put in by the aligner
                const std::uint64_t index = next_expected[s]++;
                if (decode(v) != static_cast<int>(index % MOD) && outcome.fault.empty()) {
                    outcome.fault = "stream " + std::to_string(s) + ": sample " +
                                    std::to_string(index) + " lost or out of order";
                }
                at[s] = captured_at(s, index);
                ++outcome.sent_audio[s];
            }
            if (at[0] >= 0 && at[1] >= 0)
                outcome.worst_gap = std::max(outcome.worst_gap, std::abs(at[0] - at[1]));
        }
    });

    // Fragment k of a stream is complete, and delivered, when its clock has produced
    // (k + 1) × fragment samples, shifted by the pauses before it.
    double clock[2] = {0, 0};  // the stream's own production time, pauses excluded
    double next_delivery[2];
    const auto schedule = [&](int s) {
        double t = clock[s] + scripts[s].fragment / scripts[s].rate;
        for (const auto& [from, to] : scripts[s].pauses) {
            if (t > from)
                t += to - from;
        }
        next_delivery[s] = t;
    };
    schedule(0);
    schedule(1);
    std::vector<float> fragment;
    while (true) {
        const int s = next_delivery[0] <= next_delivery[1] ? 0 : 1;
        const double now = next_delivery[s];
        if (now > seconds)
            break;
        const std::size_t n = scripts[s].fragment;
        fragment.resize(n);
        for (std::size_t j = 0; j < n; ++j)
            fragment[j] = encode(outcome.delivered[s] + j);
        delivered_at[s].push_back(now);
        outcome.delivered[s] += n;
        clock[s] += n / scripts[s].rate;
        aligner.push(s, fragment.data(), n);
        schedule(s);
    }
    outcome.padded[0] = aligner.padded(0);
    outcome.padded[1] = aligner.padded(1);
    return outcome;
}

TEST(PairAligner, KeepsTheChannelsAlignedAndLosesNothing) {
    struct Case {
        const char* label;
        Script scripts[2];
        double seconds;
        std::uint64_t max_padded[2];  // silence allowed per stream
    };
    const double drift = 0.002;
    const double hour = 3600;
    // What a drift of 0.2 % over an hour amounts to, plus one correction.
    const auto drift_silence = static_cast<std::uint64_t>(drift * RATE * hour) + MAX_LEAD;
    const Case cases[] = {
        {"output clock 0.2 % fast for 60 minutes",
         {{RATE * (1 + drift), 160, {}}, {RATE, 160, {}}},
         hour,
         {0, drift_silence}},
        {"microphone clock 0.2 % fast for 10 minutes, uneven fragments",
         {{RATE, 441, {}}, {RATE * (1 + drift), 160, {}}},
         600,
         {drift_silence / 6 + MAX_LEAD, 0}},
        {"same clock, 10 ms against 40 ms fragments: ordinary jitter needs no silence",
         {{RATE, 160, {}}, {RATE, 640, {}}},
         600,
         {0, 0}},
        {"the microphone pauses 2 s (a device switch) and comes back",
         {{RATE, 160, {}}, {RATE, 160, {{30.0, 32.0}}}},
         60,
         {0, static_cast<std::uint64_t>(2 * RATE) + MAX_LEAD}},
        {"the output pauses twice",
         {{RATE, 320, {{10.0, 10.5}, {40.0, 43.0}}}, {RATE, 160, {}}},
         60,
         {static_cast<std::uint64_t>(3.5 * RATE) + 2 * MAX_LEAD, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome o = run(c.scripts, c.seconds);
        EXPECT_EQ(o.fault, "");
        // Aligned within 100 ms, the whole time.
        EXPECT_LT(o.worst_gap, 0.100);
        // Neither stream stalls the blocks: everything delivered came out, except what waits
        // for the next block (at most one block plus the allowed lead).
        for (int s = 0; s < 2; ++s) {
            EXPECT_LE(o.delivered[s] - o.sent_audio[s], BLOCK + MAX_LEAD + c.scripts[s].fragment)
                << "stream " << s;
            EXPECT_LE(o.padded[s], c.max_padded[s]) << "stream " << s;
        }
    }
}

TEST(PairAligner, AStreamThatStopsForGoodStillLetsTheOtherThrough) {
    std::uint64_t frames = 0;
    std::uint64_t silent_mic = 0;
    PairAligner aligner(BLOCK, MAX_LEAD, [&](const float* samples, std::size_t n) {
        for (std::size_t f = 0; f < n; ++f)
            silent_mic += samples[2 * f + 1] == 0.0f;
        frames += n;
    });
    const std::vector<float> ten_ms(160, 0.25f);
    aligner.push(1, ten_ms.data(), ten_ms.size());  // the microphone delivers once, then no more
    for (int i = 0; i < 1000; ++i)                  // 10 s of the output
        aligner.push(0, ten_ms.data(), ten_ms.size());
    // All but the last block's worth (and the allowed lead) came out, the microphone silent.
    EXPECT_GE(frames, 160'000u - BLOCK - MAX_LEAD);
    EXPECT_EQ(silent_mic, frames - 160);
    EXPECT_LE(aligner.queued(0), BLOCK + MAX_LEAD);
    EXPECT_LE(aligner.queued(1), BLOCK + MAX_LEAD);
}

}  // namespace
}  // namespace kolmir::audio
