// The live path end to end with real pieces only: a private JACK server with kolmir-audio-feed as
// the "Call Input" device playing flite speech, AudioCapture on PortAudio, DeepgramStream, and the
// stand-in service's real recognizer. The call sentence is on inputs 1 and 2, the microphone
// sentence on input 3: each must come back as text on its own speaker.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/audio_layer.h"
#include "audio/portaudio_backend.h"
#include "jack_call_input.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "stt/deepgram_stream.h"
#include "stt_stand_in.h"

namespace kolmir::stt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using audio::testing::FeedOptions;
using audio::testing::JackCallInput;
using testing::run_on_loop;
using testing::SttStandIn;
using testing::wait_until;

// Passes the capture's chunks on to the stream and remembers their sizes and arrival times.
class RecordingSource final : public audio::ChunkSource {
  public:
    explicit RecordingSource(audio::AudioCapture& capture) : capture_(capture) {}
    asio::awaitable<std::optional<std::string>> next_chunk() override {
        auto chunk = co_await capture_.next_chunk();
        if (chunk) {
            sizes.push_back(chunk->size());
            arrivals.push_back(audio::monotonic_seconds());
        }
        co_return chunk;
    }
    std::vector<std::size_t> sizes;
    std::vector<double> arrivals;

  private:
    audio::AudioCapture& capture_;
};

std::string finals_of(const std::vector<TranscriptFragment>& fragments,
                      const std::string& speaker) {
    std::string text;
    for (const auto& f : fragments) {
        if (f.is_final && f.speaker == speaker)
            text += f.text + " ";
    }
    return text;
}

TEST(LiveCapture, SpeechOnTheCallInputDeviceComesBackAsTeamAndMeText) {
    kolmir::testing::TempDir dir;
    const auto wav = audio::testing::make_speech_wav(dir.path(), "hello world, this is the team",
                                                     "the quick brown fox jumps over the lazy dog");
    FeedOptions feed;
    feed.wav = wav;
    JackCallInput jack(dir.path(), feed);
    jack.use_in_this_process();

    SttStandIn service(dir.path(), {.mode = "recognizer"});
    setenv("SSL_CERT_FILE", service.ca_bundle().c_str(), 1);
    Settings settings;
    settings.set("KOLMIR_USAGE_LOG_DIR", (dir / "usage").string());
    settings.set("KOLMIR_DEEPGRAM_URL", service.url());
    UsageLedger ledger(settings, dir / "app" / "bin");

    std::vector<TranscriptFragment> fragments;
    std::exception_ptr error;
    bool done = false;
    // Every word checked below: the capture may start in the middle of a sentence, and the
    // feed's next round brings the start again.
    const auto heard = [&] {
        const std::string team = finals_of(fragments, "team");
        const std::string me = finals_of(fragments, "me");
        return team.find("hello") != std::string::npos && team.find("world") != std::string::npos &&
               me.find("quick") != std::string::npos && me.find("fox") != std::string::npos;
    };
    {
        audio::AudioLayer layer(settings, audio::make_portaudio_backend);
        ASSERT_TRUE(jack.wait_until_listed(layer)) << layer.list_input_devices().dump();
        audio::AudioCapture capture(layer);
        ASSERT_EQ(capture.device().name, "Call Input");
        RecordingSource source(capture);
        asio::io_context loop;
        DeepgramStream stream(loop.get_executor(), settings, ledger, SttStandIn::API_KEY);
        capture.start();
        run_on_loop(
            loop,
            [&]() -> asio::awaitable<void> {
                co_await stream.connect();
                auto on_fragment = [&](const TranscriptFragment& f) { fragments.push_back(f); };
                asio::co_spawn(loop, stream.transcribe(source, on_fragment),
                               [&](std::exception_ptr e) {
                                   error = e;
                                   done = true;
                               });
                // The feed loops the sentences (about 4 s), so a slow machine gets another try.
                co_await wait_until([&] { return heard() || done; }, 60s);
                capture.stop();
                co_await stream.close();
                co_await wait_until([&] { return done; }, 20s);
            },
            90s);
        EXPECT_EQ(layer.open_streams(), 0u);

        // What the stream was given: 100 ms chunks of two 16-bit channels at 16 kHz, paced by the
        // device (the first ones may have waited in the queue during the connect).
        ASSERT_GT(source.sizes.size(), 20u);
        for (const auto size : source.sizes)
            EXPECT_EQ(size, 6400u);
        const std::size_t n = source.sizes.size();
        const double span = source.arrivals.back() - source.arrivals[n / 2];
        const double expected = 0.100 * static_cast<double>(n - 1 - n / 2);
        EXPECT_GT(span, expected * 0.5) << span;
        EXPECT_LT(span, expected * 2.0) << span;
    }
    unsetenv("SSL_CERT_FILE");
    ASSERT_FALSE(error);

    const std::string team = finals_of(fragments, "team");
    const std::string me = finals_of(fragments, "me");
    std::cout << "team heard: " << team << "\nme heard: " << me << "\n";
    for (const char* word : {"hello", "world"})
        EXPECT_NE(team.find(word), std::string::npos) << word << " not in: " << team;
    for (const char* word : {"quick", "brown", "fox"})
        EXPECT_NE(me.find(word), std::string::npos) << word << " not in: " << me;
    EXPECT_EQ(team.find("fox"), std::string::npos) << team;
    EXPECT_EQ(me.find("hello"), std::string::npos) << me;
    // The connection is in the ledger once it closed.
    EXPECT_GT(ledger.total_minutes(), 0.0);
}

}  // namespace
}  // namespace kolmir::stt
