// The Linux desktop's capture on a real sound server (a private PulseAudio with virtual outputs
// and microphones playing known tones): "Call Input" carries what plays on the default output on
// channel 0 and the default input on channel 1, follows both defaults mid-capture, opens nothing
// outside a capture, and survives the server going away.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

#include "audio/audio_capture.h"
#include "audio/audio_layer.h"
#include "audio/pulse_backend.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "pulse_test_server.h"

namespace kolmir::audio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PulseTestServer;
using testing::tone_level_db;

// How much stronger `hz` is than `other` on `channel` of the chunks.
double dominance_db(const std::string& pcm, int channel, double hz, double other) {
    return tone_level_db(pcm, channel, hz) - tone_level_db(pcm, channel, other);
}

// Chunks of a running capture, as they arrive, until `more` says stop (it sees every chunk).
void consume(AudioCapture& capture, const std::function<bool(const std::string&)>& more) {
    asio::io_context loop;
    auto run = [&]() -> asio::awaitable<void> {
        while (auto chunk = co_await capture.next_chunk()) {
            if (!more(*chunk))
                co_return;
        }
    };
    asio::co_spawn(loop, run(), asio::detached);
    loop.run();
}

// `count` chunks of a running capture, joined.
std::string take(AudioCapture& capture, int count) {
    std::string joined;
    int seen = 0;
    consume(capture, [&](const std::string& chunk) {
        EXPECT_EQ(chunk.size(), 6400u);
        joined += chunk;
        return ++seen < count;
    });
    return joined;
}

// One second of a new capture of `device`, after half a second for its streams to settle.
std::string one_second_of(AudioLayer& layer, const DeviceInfo& device) {
    AudioCapture capture(layer, device);
    capture.start();
    take(capture, 5);
    std::string chunks = take(capture, 10);
    capture.stop();
    return chunks;
}

bool ours(const Json& client_or_stream) {
    const Json& props = client_or_stream["properties"];
    return props.value("application.name", "") == "KOLMIR";
}

int our_source_outputs(const PulseTestServer& server) {
    const Json outputs = server.list("source-outputs");
    return static_cast<int>(std::count_if(outputs.begin(), outputs.end(), ours));
}

class PulseCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<PulseTestServer>(dir.path());
        server->add_output("speakers", "Speakers");
        server->add_microphone("mic", "Microphone", 660);
        server->set_default_output("speakers");
        server->set_default_input("mic");
        server->play("speakers", 440);
        layer = std::make_unique<AudioLayer>(
            settings, [address = server->address()] { return make_pulse_backend(address); });
    }
    void TearDown() override {
        layer.reset();
        server.reset();
    }

    kolmir::testing::TempDir dir;
    Settings settings;
    std::unique_ptr<PulseTestServer> server;
    std::unique_ptr<AudioLayer> layer;
};

TEST_F(PulseCaptureTest, CallInputCarriesTheOutputOnChannel0AndTheMicrophoneOnChannel1) {
    const DeviceInfo device = layer->find_input_device();
    EXPECT_EQ(device.name, "Call Input");
    EXPECT_EQ(device.in_channels, 2);
    EXPECT_EQ(device.sample_rate, 16000);
    const std::string second = one_second_of(*layer, device);

    EXPECT_GE(dominance_db(second, 0, 440, 660), 30.0);
    EXPECT_GE(dominance_db(second, 1, 660, 440), 30.0);
    EXPECT_GT(tone_level_db(second, 0, 440), -20.0);  // really there, not two silences
    EXPECT_GT(tone_level_db(second, 1, 660), -20.0);
}

TEST_F(PulseCaptureTest, EachChannelFollowsItsDefaultOnTheSameCapture) {
    server->add_output("headset", "Headset");
    server->add_microphone("headset_mic", "Headset Microphone", 1000);
    server->play("headset", 880);

    AudioCapture capture(*layer);
    capture.start();
    const std::string before = take(capture, 20);  // the new outputs play a while first
    ASSERT_LT(tone_level_db(before, 0, 880), -60.0);
    ASSERT_LT(tone_level_db(before, 1, 1000), -60.0);

    // Switch, then measure how long until the chunks carry the new device: 200 ms of chunks in
    // which its tone is there. (The server moves the players of the old default output along
    // with the default, so the old tone may stay: only the new one's arrival counts.)
    const auto time_to_follow = [&](auto&& switch_it, int channel, double hz) {
        switch_it();
        const auto switched = std::chrono::steady_clock::now();
        std::string window;
        std::chrono::steady_clock::duration took{};
        consume(capture, [&](const std::string& chunk) {
            window += chunk;
            if (window.size() > 2 * 6400)
                window.erase(0, window.size() - 2 * 6400);
            took = std::chrono::steady_clock::now() - switched;
            const bool arrived =
                window.size() == 2 * 6400 && tone_level_db(window, channel, hz) > -20.0;
            return !arrived && took < 5s;
        });
        return took;
    };
    const auto output_took = time_to_follow([&] { server->set_default_output("headset"); }, 0, 880);
    EXPECT_LE(output_took, 2s);
    const auto input_took =
        time_to_follow([&] { server->set_default_input("headset_mic"); }, 1, 1000);
    EXPECT_LE(input_took, 2s);

    // One capture throughout, and each channel on its new device only.
    const std::string after = take(capture, 10);
    EXPECT_GT(tone_level_db(after, 0, 880), -20.0);
    EXPECT_LT(tone_level_db(after, 0, 1000), -60.0);
    EXPECT_GE(dominance_db(after, 1, 1000, 660), 30.0);
    EXPECT_LT(tone_level_db(after, 1, 880), -60.0);
    EXPECT_EQ(our_source_outputs(*server), 2);
    capture.stop();
}

// The microphone is open only while a capture runs, and nothing of ours stays in the server.
TEST_F(PulseCaptureTest, NothingOfOursIsOpenOrLoadedOutsideACapture) {
    const auto modules_before = server->modules();
    EXPECT_EQ(our_source_outputs(*server), 0);
    const Json devices = layer->list_input_devices();
    EXPECT_EQ(our_source_outputs(*server), 0);
    {
        AudioCapture capture(*layer);
        capture.start();
        take(capture, 3);
        EXPECT_EQ(our_source_outputs(*server), 2);
        capture.stop();
        EXPECT_EQ(our_source_outputs(*server), 0);
    }
    layer->refresh_devices();
    EXPECT_EQ(our_source_outputs(*server), 0);
    EXPECT_EQ(server->modules(), modules_before);
    const Json clients = server->list("clients");
    EXPECT_EQ(std::count_if(clients.begin(), clients.end(), ours), 0) << clients.dump(2);
}

// "Call Input" first, then every input of the server by description; other inputs are chosen by
// name as on any platform.
TEST_F(PulseCaptureTest, DevicesAreCallInputThenTheServersInputsByDescription) {
    server->add_output("headset", "Headset");
    server->play("headset", 880);
    layer->refresh_devices();
    const Json devices = layer->list_input_devices();
    std::vector<std::string> names;
    for (const auto& d : devices)
        names.push_back(d["name"]);
    ASSERT_GE(names.size(), 4u) << devices.dump(2);
    EXPECT_EQ(names[0], "Call Input");
    EXPECT_EQ(devices[0]["channels"], 2);
    EXPECT_EQ(devices[0]["sample_rate"], 16000);
    for (const char* name : {"Monitor of Speakers", "Microphone", "Monitor of Headset"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

    // A two-channel monitor is an ordinary capture device: both its channels carry the tone.
    const std::string chunks =
        one_second_of(*layer, layer->find_input_device("monitor of headset"));
    EXPECT_GE(dominance_db(chunks, 0, 880, 440), 30.0);
    EXPECT_GE(dominance_db(chunks, 1, 880, 440), 30.0);

    // The one-channel microphone is listed but never chosen, and the message names the rest.
    try {
        layer->find_input_device("Microphone");
        ADD_FAILURE() << "a one-channel input was chosen";
    } catch (const AudioError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("Audio input device 'Microphone' not found."), std::string::npos);
        EXPECT_NE(text.find("'Call Input', 'Monitor of Speakers'"), std::string::npos) << text;
    }
}

// A server that goes away mid-capture stops the chunks (the call's watchdog sees a stall); the
// capture still stops cleanly, and a new one works once the server is back.
TEST_F(PulseCaptureTest, AServerThatGoesAwayStallsTheCaptureAndANewOneWorksAfterItsReturn) {
    auto capture = std::make_unique<AudioCapture>(*layer);
    capture->start();
    take(*capture, 5);
    server->kill();
    std::this_thread::sleep_for(300ms);
    const double last = capture->last_chunk_ts();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(capture->last_chunk_ts(), last);
    capture->stop();
    capture.reset();

    layer->refresh_devices();  // no server: logged, the old list stays
    EXPECT_THROW(
        {
            AudioCapture again(*layer);
            again.start();
        },
        AudioError);

    server->restart();
    layer->refresh_devices();
    const std::string chunks = one_second_of(*layer, layer->find_input_device());
    EXPECT_GE(dominance_db(chunks, 0, 440, 660), 30.0);
    EXPECT_GE(dominance_db(chunks, 1, 660, 440), 30.0);
}

}  // namespace
}  // namespace kolmir::audio
