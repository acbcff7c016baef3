// AudioCapture and AudioLayer over the scripted device set.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "audio/audio_capture.h"
#include "audio/audio_layer.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "scripted_backend.h"

namespace kolmir::audio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::ScriptedDevice;
using testing::ScriptedMachine;

std::vector<std::int16_t> samples_of(const std::string& chunk) {
    std::vector<std::int16_t> samples(chunk.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(chunk[2 * i]) |
                                               static_cast<unsigned char>(chunk[2 * i + 1]) << 8);
    }
    return samples;
}

ScriptedDevice device(std::string name, int channels, double rate) {
    ScriptedDevice d;
    d.name = std::move(name);
    d.in_channels = channels;
    d.sample_rate = rate;
    return d;
}

// One block of a constant value per channel.
std::vector<float> block(std::size_t frames, std::vector<float> values) {
    std::vector<float> samples(frames * values.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = values[i % values.size()];
    return samples;
}

class CaptureTest : public ::testing::Test {
  protected:
    CaptureTest() : machine(ScriptedMachine::create()), layer(settings, machine->factory()) {}

    // Runs next_chunk() on an event loop of its own and returns what it gave.
    std::optional<std::string> next_on_loop(AudioCapture& capture) {
        asio::io_context loop;
        auto consume = [&capture]() { return capture.next_chunk(); };
        auto result = asio::co_spawn(loop, consume(), asio::use_future);
        loop.run();
        return result.get();
    }

    Settings settings;
    std::shared_ptr<ScriptedMachine> machine;
    AudioLayer layer;
};

TEST_F(CaptureTest, StartOpensAllChannelsAtTheDeviceRateInBlocksOf100Ms) {
    machine->add_device(device("Speakers", 0, 48000));
    machine->add_device(device("Call Input", 3, 44100));
    AudioCapture capture(layer);  // no device given: the configured one, "Call Input"
    EXPECT_EQ(capture.device().index, 1);
    ::testing::internal::CaptureStdout();
    const double before = capture.last_chunk_ts();
    capture.start();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[audio] capturing from device [1] Call Input (3ch @ 44100Hz) → 2ch int16 @ "
                       "16000Hz\n"),
              std::string::npos)
        << log;
    EXPECT_GE(capture.last_chunk_ts(), before);
    const auto params = machine->last_open();
    ASSERT_TRUE(params);
    EXPECT_EQ(params->device_index, 1);
    EXPECT_EQ(params->channels, 3);
    EXPECT_EQ(params->sample_rate, 44100);
    EXPECT_EQ(params->frames_per_block, 4410u);

    capture.start();  // already open: nothing happens
    EXPECT_EQ(machine->streams_opened(), 1u);
    capture.stop();
    capture.stop();  // repeating is harmless
    EXPECT_EQ(layer.open_streams(), 0u);
    EXPECT_EQ(machine->open_streams(), 0u);
    EXPECT_THROW(capture.start(), AudioError);  // a stopped capture is not reused
}

TEST_F(CaptureTest, StartFailuresCarryTheirTextAndLeaveNoStreamOpen) {
    struct Case {
        const char* what;
        ScriptedDevice device;
        bool vanish = false;  // removed from the machine after the snapshot
        std::string message;
    };
    ScriptedDevice format = device("Pair", 2, 48000);
    format.format_error = "Invalid sample rate [PaErrorCode -9997]";
    ScriptedDevice open = device("Pair", 2, 48000);
    open.open_error = "Device unavailable [PaErrorCode -9985]";
    ScriptedDevice start = device("Pair", 2, 48000);
    start.start_error = "Unanticipated host error [PaErrorCode -9999]";
    const Case cases[] = {
        {"format check", format, false,
         "Audio device 'Pair' can no longer be opened (2ch @ 48000Hz): Invalid sample rate "
         "[PaErrorCode -9997]"},
        {"open", open, false,
         "Failed to open audio device 'Pair': Device unavailable [PaErrorCode -9985]"},
        {"start", start, false,
         "Failed to open audio device 'Pair': Unanticipated host error [PaErrorCode -9999]"},
        {"stale snapshot", device("Pair", 2, 48000), true,
         "Audio device 'Pair' can no longer be opened (2ch @ 48000Hz): Internal PortAudio error "
         "[PaErrorCode -9986]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto scripted = ScriptedMachine::create();
        scripted->add_device(c.device);
        AudioLayer own_layer(settings, scripted->factory());
        AudioCapture capture(own_layer, own_layer.find_input_device("Pair"));
        if (c.vanish)
            scripted->remove_device("Pair");
        try {
            capture.start();
            ADD_FAILURE() << "start did not fail";
        } catch (const AudioError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(own_layer.open_streams(), 0u);
        EXPECT_EQ(scripted->open_streams(), 0u);
    }
}

TEST_F(CaptureTest, ChunksCarryTheChosenChannels) {
    struct Case {
        int channels;
        std::vector<float> values;
        std::int16_t call, mic;
    };
    const Case cases[] = {
        {1, {0.25f}, 8191, 8191},
        {2, {0.25f, -0.5f}, 8191, -16383},
        {3, {0.25f, 0.75f, -0.5f}, 16383, -16383},
        {4, {0.25f, 0.75f, -0.5f, 1.0f}, 16383, -16383},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        auto scripted = ScriptedMachine::create();
        scripted->add_device(device("Dev", c.channels, 48000));
        AudioLayer own_layer(settings, scripted->factory());
        // A one-channel device is never chosen by name; a capture may still be made on it.
        AudioCapture capture(own_layer, to_device_info({0, "Dev", c.channels, 48000}));
        capture.start();
        ASSERT_TRUE(scripted->deliver("Dev", block(4800, c.values)));
        const auto chunk = next_on_loop(capture);
        ASSERT_TRUE(chunk);
        ASSERT_EQ(chunk->size(), 6400u);
        const auto samples = samples_of(*chunk);
        for (std::size_t i = 0; i < samples.size(); i += 2) {
            ASSERT_EQ(samples[i], c.call) << i;
            ASSERT_EQ(samples[i + 1], c.mic) << i;
        }
        capture.stop();
    }
}

TEST_F(CaptureTest, StalledConsumerKeepsTheNewest64Chunks) {
    machine->add_device(device("Call Input", 3, 16000));
    AudioCapture capture(layer);
    capture.start();
    for (int k = 0; k < 100; ++k) {
        const float v = static_cast<float>(k) / 1000.0f;
        ASSERT_TRUE(machine->deliver("Call Input", block(1600, {v, v, v})));
        ASSERT_LE(capture.queued(), 64u);
    }
    EXPECT_EQ(capture.queued(), 64u);
    EXPECT_EQ(capture.dropped(), 36u);
    for (int k = 36; k < 100; ++k) {
        const auto chunk = next_on_loop(capture);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(samples_of(*chunk)[0], to_int16(static_cast<float>(k) / 1000.0f)) << k;
    }
    capture.stop();
}

TEST_F(CaptureTest, AfterStopTheSequenceEndsEvenWithChunksQueued) {
    machine->add_device(device("Call Input", 2, 48000));
    AudioCapture capture(layer);
    capture.start();
    for (int k = 0; k < 5; ++k)
        machine->deliver("Call Input", block(4800, {0.1f, 0.2f}));
    EXPECT_EQ(capture.queued(), 5u);
    capture.stop();
    EXPECT_GT(capture.queued(), 0u);
    EXPECT_FALSE(next_on_loop(capture));
    EXPECT_FALSE(next_on_loop(capture));                                      // and stays ended
    EXPECT_FALSE(machine->deliver("Call Input", block(4800, {0.1f, 0.2f})));  // stream closed
}

// The consumer waits off the loop: the loop keeps running timers, a late chunk is handed over,
// and stop() releases a consumer that is still waiting.
TEST_F(CaptureTest, WaitingConsumerLeavesTheLoopFreeAndIsReleasedByStop) {
    machine->add_device(device("Call Input", 2, 48000));
    AudioCapture capture(layer);
    capture.start();

    asio::io_context loop;
    std::atomic<int> ticks{0};  // read by this thread while the loop counts
    bool done = false;          // loop thread only
    std::vector<std::optional<std::string>> got;
    auto ticker = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(loop);
        while (!done) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
            ++ticks;
        }
    };
    auto consumer = [&]() -> asio::awaitable<void> {
        got.push_back(co_await capture.next_chunk());
        got.push_back(co_await capture.next_chunk());
        done = true;
    };
    asio::co_spawn(loop, ticker(), asio::detached);
    asio::co_spawn(loop, consumer(), asio::detached);
    std::thread loop_thread([&] { loop.run(); });

    // The loop ticks while the consumer waits for its first chunk.
    ASSERT_TRUE(kolmir::testing::eventually([&] { return ticks >= 5; }, 5s));
    machine->deliver("Call Input", block(4800, {0.5f, 0.5f}));
    // Then it waits again, until stop() releases it.
    std::this_thread::sleep_for(50ms);
    capture.stop();
    loop_thread.join();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0]->size(), 6400u);
    EXPECT_FALSE(got[1]);
}

// The losing side of `||`: the wait ends (the loop can finish) and no chunk is lost to it.
TEST_F(CaptureTest, CancelledWaitEndsWithoutTakingAChunk) {
    machine->add_device(device("Call Input", 2, 48000));
    AudioCapture capture(layer);
    capture.start();
    asio::io_context loop;
    std::optional<std::size_t> winner;
    auto race = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(loop, 30ms);
        auto result = co_await (capture.next_chunk() || timer.async_wait(asio::use_awaitable));
        winner = result.index();
    };
    asio::co_spawn(loop, race(), asio::detached);
    loop.run();  // returns only once the cancelled wait has completed
    EXPECT_EQ(winner, 1u);

    machine->deliver("Call Input", block(4800, {0.1f, 0.1f}));
    EXPECT_EQ(capture.queued(), 1u);
    const auto chunk = next_on_loop(capture);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 6400u);
    capture.stop();
}

TEST_F(CaptureTest, PacedDeviceDeliversChunksAndPublishesTheirTime) {
    ScriptedDevice paced = device("Call Input", 3, 48000);
    paced.feed = testing::constant_feed({0.2f, 0.4f, -0.25f}, 5ms);
    paced.feed->status_flags = INPUT_OVERFLOW;
    machine->add_device(paced);
    AudioCapture capture(layer);
    capture.start();
    const double started = capture.last_chunk_ts();

    ::testing::internal::CaptureStdout();
    asio::io_context loop;
    int chunks = 0;
    auto consume = [&]() -> asio::awaitable<void> {
        while (chunks < 10) {
            auto chunk = co_await capture.next_chunk();
            if (!chunk)
                co_return;
            EXPECT_EQ(chunk->size(), 6400u);
            const auto s = samples_of(*chunk);
            EXPECT_EQ(s[0], to_int16(0.5f * (0.2f + 0.4f)));
            EXPECT_EQ(s[1], to_int16(-0.25f));
            ++chunks;
        }
    };
    asio::co_spawn(loop, consume(), asio::detached);
    loop.run();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(chunks, 10);
    EXPECT_GT(capture.last_chunk_ts(), started);
    EXPECT_NE(log.find("[audio] status: input overflow\n"), std::string::npos) << log;
    capture.stop();
    EXPECT_EQ(machine->open_streams(), 0u);
}

TEST_F(CaptureTest, StoppedDeviceLeavesLastChunkTimeBehind) {
    ScriptedDevice stalls = device("Call Input", 2, 48000);
    stalls.feed = testing::constant_feed({0.1f, 0.1f}, 2ms, 3);  // three blocks, then nothing
    machine->add_device(stalls);
    AudioCapture capture(layer);
    capture.start();
    ASSERT_TRUE(kolmir::testing::eventually([&] { return capture.queued() == 3; }, 5s));
    const double last = capture.last_chunk_ts();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(capture.last_chunk_ts(), last);
    EXPECT_EQ(capture.queued(), 3u);
    capture.stop();
}

TEST_F(CaptureTest, RefreshIsRefusedWhileACaptureIsOpen) {
    machine->add_device(device("Call Input", 2, 48000));
    AudioCapture capture(layer);
    EXPECT_EQ(machine->initializations(), 1u);
    capture.start();
    ::testing::internal::CaptureStdout();
    layer.refresh_devices();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log,
              "[audio] device list refresh failed (ignored): a capture stream is still open (1)\n");
    EXPECT_EQ(machine->initializations(), 1u);
    EXPECT_TRUE(machine->deliver("Call Input", block(4800, {0.1f, 0.1f})));  // still running
    capture.stop();
    layer.refresh_devices();
    EXPECT_EQ(machine->initializations(), 2u);
}

TEST_F(CaptureTest, NewDevicesAreSeenOnlyAfterARefresh) {
    machine->add_device(device("Microphone", 2, 48000));
    EXPECT_EQ(layer.list_input_devices().size(), 1u);
    machine->add_device(device("Call Input", 3, 48000));
    EXPECT_EQ(layer.list_input_devices().size(), 1u);
    EXPECT_THROW(layer.find_input_device(), AudioError);
    layer.refresh_devices();
    EXPECT_EQ(layer.list_input_devices().size(), 2u);
    EXPECT_EQ(layer.find_input_device().name, "Call Input");
}

TEST_F(CaptureTest, DeviceChoiceFollowsPreferenceThenSettingThenDefault) {
    machine->add_device(device("Call Input", 3, 48000));
    machine->add_device(device("USB Headset", 2, 48000));
    EXPECT_EQ(layer.find_input_device().name, "Call Input");
    settings.set("KOLMIR_AUDIO_DEVICE", "headset");
    EXPECT_EQ(layer.find_input_device().name, "USB Headset");
    EXPECT_EQ(layer.find_input_device("call").name, "Call Input");
    EXPECT_EQ(layer.find_input_device("").name, "USB Headset");  // empty: not a preference
    settings.set("KOLMIR_AUDIO_DEVICE", "");
    EXPECT_EQ(layer.find_input_device().name, "Call Input");
}

TEST_F(CaptureTest, LayerThatCannotComeUpIsTriedAgainLater) {
    machine->add_device(device("Call Input", 3, 48000));
    machine->fail_initialize("no audio here");
    EXPECT_THROW(layer.list_input_devices(), AudioError);
    ::testing::internal::CaptureStdout();
    layer.refresh_devices();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[audio] device list refresh failed (ignored): no audio here\n");
    machine->fail_initialize(std::nullopt);
    EXPECT_EQ(layer.list_input_devices().size(), 1u);
}

}  // namespace
}  // namespace kolmir::audio
