// CPU and memory of the live path while a call runs on a real device: the JACK "Call Input"
// device (a private jackd with kolmir-audio-feed playing flite speech in a loop) captured through
// PortAudio, converted, and streamed by DeepgramStream to kolmir-stt-dev's recognizer — the work
// the orchestrator does during a call, in this one process. The JACK server, the feed and the
// stand-in run in their own processes and are not counted.
//
//   build/release/orchestrator/stt/bench/live_bench [seconds]     (default 60)
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "audio/audio_capture.h"
#include "audio/audio_layer.h"
#include "audio/portaudio_backend.h"
#include "jack_call_input.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "stt/deepgram_stream.h"
#include "stt_stand_in.h"

namespace {

namespace asio = boost::asio;
using namespace kolmir;
using namespace kolmir::stt;
namespace stt_testing = kolmir::stt::testing;
using namespace std::chrono_literals;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// One line of /proc/self/status in KiB (the peak would include start-up).
long status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds <= 0) {
        std::cerr << "usage: live_bench [seconds > 0]\n";
        return 2;
    }
    kolmir::testing::TempDir dir;
    const auto wav = audio::testing::make_speech_wav(
        dir.path(), "hello world, this is the team, can you hear me",
        "the quick brown fox jumps over the lazy dog", 2.0);
    audio::testing::FeedOptions feed;
    feed.wav = wav;
    audio::testing::JackCallInput jack(dir.path(), feed);
    jack.use_in_this_process();
    stt_testing::SttStandIn service(dir.path(), {.mode = "recognizer"});
    setenv("SSL_CERT_FILE", service.ca_bundle().c_str(), 1);

    Settings settings;
    settings.set("KOLMIR_USAGE_LOG_DIR", (dir / "usage").string());
    settings.set("KOLMIR_DEEPGRAM_URL", service.url());
    UsageLedger ledger(settings, dir / "app" / "bin");
    audio::AudioLayer layer(settings, audio::make_portaudio_backend);
    if (!jack.wait_until_listed(layer)) {
        std::cerr << "the Call Input device did not appear\n";
        return 1;
    }

    std::size_t finals = 0;
    double cpu_at_start = 0, cpu_at_end = 0;
    long rss_at_start = 0, rss_at_end = 0, anon_at_end = 0;
    {
        audio::AudioCapture capture(layer);
        asio::io_context loop;
        DeepgramStream stream(loop.get_executor(), settings, ledger,
                              stt_testing::SttStandIn::API_KEY);
        capture.start();
        stt_testing::run_on_loop(
            loop,
            [&]() -> asio::awaitable<void> {
                co_await stream.connect();
                bool done = false;
                asio::co_spawn(loop,
                               stream.transcribe(capture,
                                                 [&](const TranscriptFragment& f) {
                                                     finals += f.is_final ? 1 : 0;
                                                 }),
                               [&](std::exception_ptr) { done = true; });
                // Plain timers, not a polling wait: the bench must not add wake-ups of its own.
                asio::steady_timer timer(loop);
                // Settle first: the first seconds hold the connection and the recognizer's start.
                timer.expires_after(3s);
                co_await timer.async_wait(asio::use_awaitable);
                cpu_at_start = cpu_seconds();
                rss_at_start = status_kib("VmRSS");
                timer.expires_after(std::chrono::seconds(seconds));
                co_await timer.async_wait(asio::use_awaitable);
                if (done)
                    throw std::runtime_error("the stream ended during the measurement");
                cpu_at_end = cpu_seconds();
                rss_at_end = status_kib("VmRSS");
                anon_at_end = status_kib("RssAnon");
                capture.stop();
                co_await stream.close();
                co_await stt_testing::wait_until([&] { return done; }, 20s);
            },
            std::chrono::seconds(seconds + 60));
    }
    unsetenv("SSL_CERT_FILE");
    const double cpu = cpu_at_end - cpu_at_start;
    std::printf("streamed %d s from the real device; %zu finals came back\n", seconds, finals);
    std::printf("CPU: %.3f s = %.2f %% of one core\n", cpu, 100.0 * cpu / seconds);
    std::printf(
        "resident: %.1f MiB at the start of the window, %.1f MiB at its end "
        "(%.1f MiB of it private, the rest shared libraries and JACK's shared memory)\n",
        rss_at_start / 1024.0, rss_at_end / 1024.0, anon_at_end / 1024.0);
    return 0;
}
