// Cost of the capture callback for one 100 ms block: 48 kHz × 3 channels of float → one chunk of
// 1,600 frames (convert, resample both sources, interleave, publish the time, queue).
//
//   BM_CaptureCallback  the real AudioCapture callback, fed by the scripted backend on this
//                       thread; nobody consumes, so every put also drops the oldest chunk (the
//                       worst case of the queue).
//   BM_BlockToChunk     the conversion alone.
//   BM_LevelsOfAChunk   the live meters' share: both channels' levels of one 100 ms chunk (run on
//                       the event loop as the chunk goes to the speech service, not here).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/block_convert.h"
#include "audio/level_meter.h"
#include "kolmir/settings.h"
#include "scripted_backend.h"

namespace {

using namespace kolmir::audio;

std::vector<float> speech_like_block(std::size_t frames, int channels) {
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            samples[i * channels + c] =
                0.4f * std::sin(0.013f * static_cast<float>(i) * static_cast<float>(c + 1));
        }
    }
    return samples;
}

void BM_CaptureCallback(benchmark::State& state) {
    kolmir::Settings settings;
    auto machine = testing::ScriptedMachine::create();
    testing::ScriptedDevice device;
    device.name = "Call Input";
    device.in_channels = 3;
    device.sample_rate = 48000;
    machine->add_device(device);
    AudioLayer layer(settings, machine->factory());
    AudioCapture capture(layer);
    capture.start();
    const auto block = speech_like_block(4800, 3);
    for (int i = 0; i < 70; ++i)
        machine->deliver("Call Input", block);  // queue full
    for (auto _ : state) {
        machine->deliver("Call Input", block);
    }
    state.counters["queued"] = static_cast<double>(capture.queued());
    capture.stop();
}
BENCHMARK(BM_CaptureCallback)->Unit(benchmark::kMicrosecond);

void BM_BlockToChunk(benchmark::State& state) {
    const auto block = speech_like_block(4800, 3);
    ChunkScratch scratch(4800);
    std::string chunk;
    chunk.reserve(6400);
    for (auto _ : state) {
        block_to_chunk(block.data(), 4800, 3, 48000, scratch, chunk);
        benchmark::DoNotOptimize(chunk.data());
    }
}
BENCHMARK(BM_BlockToChunk)->Unit(benchmark::kMicrosecond);

void BM_LevelsOfAChunk(benchmark::State& state) {
    const auto block = speech_like_block(4800, 3);
    ChunkScratch scratch(4800);
    std::string chunk;
    block_to_chunk(block.data(), 4800, 3, 48000, scratch, chunk);
    LevelMeter meter;
    for (auto _ : state) {
        auto levels = meter.feed(chunk);  // every second call completes a window
        benchmark::DoNotOptimize(levels.data());
    }
}
BENCHMARK(BM_LevelsOfAChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
