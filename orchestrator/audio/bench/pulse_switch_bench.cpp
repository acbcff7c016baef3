// How fast "Call Input" on the sound server follows a switch of the default output: a private
// PulseAudio server, a capture running, then ten times a new output (each playing a tone of its
// own) becomes the default; the figure is the time from the switch command's return to the first
// 100 ms chunk whose channel 0 carries the new tone. Prints each time and the median.
//
// Usage: pulse_switch_bench [rounds]   (default 10)
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/audio_layer.h"
#include "audio/pulse_backend.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "pulse_test_server.h"

namespace {

namespace asio = boost::asio;
using namespace kolmir;
using Clock = std::chrono::steady_clock;

// Reads chunks until `done` says so.
template <typename Done>
void read_until(audio::AudioCapture& capture, Done done) {
    asio::io_context loop;
    auto run = [&]() -> asio::awaitable<void> {
        while (auto chunk = co_await capture.next_chunk()) {
            if (done(*chunk))
                co_return;
        }
    };
    asio::co_spawn(loop, run(), asio::detached);
    loop.run();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 10;
    try {
        testing::TempDir dir;
        audio::testing::PulseTestServer server(dir.path());
        server.add_output("out0", "Output 0");
        server.add_microphone("mic", "Microphone", 300);
        server.set_default_output("out0");
        server.set_default_input("mic");
        server.play("out0", 400);
        Settings settings;
        audio::AudioLayer layer(settings,
                                [a = server.address()] { return audio::make_pulse_backend(a); });
        audio::AudioCapture capture(layer);
        capture.start();
        int warm = 0;
        read_until(capture, [&](const std::string&) { return ++warm >= 10; });

        std::vector<double> ms;
        for (int k = 1; k <= rounds; ++k) {
            const std::string name = "out" + std::to_string(k);
            const double hz = 400 + 150 * k;
            server.add_output(name, "Output " + std::to_string(k));
            server.play(name, hz);
            // The new output plays for a while first, as a headset does before anyone picks it.
            read_until(capture, [&, n = 0](const std::string&) mutable { return ++n >= 20; });
            server.set_default_output(name);
            const auto switched = Clock::now();
            double took = -1;
            read_until(capture, [&](const std::string& chunk) {
                const double elapsed =
                    std::chrono::duration<double, std::milli>(Clock::now() - switched).count();
                if (audio::testing::tone_level_db(chunk, 0, hz) > -20.0) {
                    took = elapsed;
                    return true;
                }
                return elapsed > 10000;
            });
            ms.push_back(took);
            std::printf("switch %d: %.0f ms\n", k, took);
        }
        capture.stop();
        std::sort(ms.begin(), ms.end());
        std::printf("default-output switch to its audio in the chunks: median %.0f ms "
                    "(min %.0f, max %.0f, %d switches)\n",
                    ms[ms.size() / 2], ms.front(), ms.back(), rounds);
    } catch (const std::exception& e) {
        std::cerr << "pulse_switch_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
