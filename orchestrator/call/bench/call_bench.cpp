// Figures of the call session:
//   fanout     time from a result reaching the stream client to its event taken by every one of
//              10 live event streams (scripted devices, the scripted speech stand-in);
//   journal    the journal's cost per final fragment: the commit of one row, and the hand-over
//              on the event loop;
//   long-call  the orchestrator process's CPU and resident memory over a call on the JACK
//              "Call Input" device (--minutes N, default 10); with --sound-server, on the Linux
//              desktop's "Call Input" instead: a private PulseAudio server with an output playing
//              and a microphone, both followed by the sound-server backend.
// Usage: call_bench [fanout] [journal] [long-call] [--minutes N] [--sound-server]
//        (no mode: fanout journal)
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_layer.h"
#include "backend_stand_in.h"
#include "call/call_journal.h"
#include "call/call_session.h"
#include "jack_call_input.h"
#include "pulse_test_server.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "scripted_backend.h"
#include "stt/usage_ledger.h"
#include "stt_stand_in.h"
#include "transcript_buffer.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kolmir;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void fanout() {
    constexpr int SUBSCRIBERS = 10;
    constexpr int RESULTS = 400;
    testing::TempDir dir;
    Settings settings;
    settings.set("KOLMIR_USAGE_LOG_DIR", (dir / "usage").string());
    settings.set("DEEPGRAM_API_KEY", stt::testing::SttStandIn::API_KEY);
    Json results = Json::array();
    for (int i = 0; i < RESULTS; ++i) {
        results.push_back(Json{{"at", 0.5 + i * 0.025},
                               {"channel", i % 2},
                               {"transcript", "result number " + std::to_string(i)},
                               {"is_final", i % 3 == 0},
                               {"start", 0.1},
                               {"duration", 0.2},
                               {"confidence", 0.9}});
    }
    stt::testing::SttStandIn::Options options;
    options.script = Json{{"results", results}};
    stt::testing::SttStandIn stand_in(dir.path(), options);
    setenv("SSL_CERT_FILE", stand_in.ca_bundle().c_str(), 1);
    settings.set("KOLMIR_DEEPGRAM_URL", stand_in.url());

    auto machine = audio::testing::ScriptedMachine::create();
    audio::testing::ScriptedDevice device;
    device.name = "Call Input";
    device.feed = audio::testing::constant_feed({0.1f, -0.1f}, 100ms);
    machine->add_device(device);

    stt::UsageLedger ledger(settings, dir / "app" / "bin");
    asio::io_context loop;
    asio::thread_pool worker(2), remote(2);
    // Loop only: per result text, its arrival and the subscribers that have not taken it yet.
    std::map<std::string, std::pair<Clock::time_point, int>> in_flight;
    std::vector<double> latencies_ms;
    {
        audio::AudioLayer audio_layer(settings, machine->factory());
        call::CallEnvironment env{loop,
                                  worker,
                                  remote,
                                  audio_layer,
                                  settings,
                                  ledger,
                                  nullptr,
                                  [] { return health::FixResult{}; },
                                  [&](const call::StoredFragment& f) {
                                      in_flight[f.text] = {Clock::now(), SUBSCRIBERS};
                                  }};
        call::CallSession session(std::move(env));
        using InFlight = std::map<std::string, std::pair<Clock::time_point, int>>;
        auto subscriber = [](std::shared_ptr<call::SubscriberQueue> queue, InFlight* flights,
                             std::vector<double>* out) -> asio::awaitable<void> {
            for (;;) {
                auto event = co_await queue->next();
                if (!event)
                    break;
                const auto taken = Clock::now();
                const std::string text = Json::parse((*event)->substr(6))["text"];
                auto& [at, left] = (*flights)[text];
                if (--left == 0) {
                    out->push_back(std::chrono::duration<double, std::milli>(taken - at).count());
                }
            }
        };
        auto run = [&]() -> asio::awaitable<void> {
            for (int i = 0; i < SUBSCRIBERS; ++i)
                asio::co_spawn(loop, subscriber(session.subscribe(), &in_flight, &latencies_ms),
                               asio::detached);
            const std::string entity = "bench";
            const call::CallLabels labels;
            co_await session.start(entity, labels);
            auto all = [&] { return latencies_ms.size() >= RESULTS; };
            co_await stt::testing::wait_until(all, 60s);
            co_await session.stop();
        };
        stt::testing::run_on_loop(loop, run, 120s);
        loop.poll();
    }
    unsetenv("SSL_CERT_FILE");
    std::printf(
        "fanout: %zu results to %d subscribers: median %.4f ms, p95 %.4f ms, max %.4f "
        "ms (arrival at the client to the event taken by the last subscriber)\n",
        latencies_ms.size(), SUBSCRIBERS, percentile(latencies_ms, 0.5),
        percentile(latencies_ms, 0.95), percentile(latencies_ms, 1.0));
}

void journal() {
    constexpr int ROWS = 300;
    testing::TempDir dir;
    TranscriptBuffer buffer(dir / "buffer.db");
    auto entry = [](int i) {
        JournalEntry e;
        e.call_id = 1;
        e.entity_id = "bench";
        e.submitter_email = "me@example.test";
        e.source_device = "Mac";
        e.captured_start = "2025-03-04T09:15:02Z";
        e.received_at = 1741079702.0 + i;
        e.segment =
            Json{{"channel", 0},
                 {"speaker", "team"},
                 {"text", "a final fragment of ordinary length, number " + std::to_string(i)},
                 {"ts_start", 1.25},
                 {"ts_end", 2.5},
                 {"confidence", 0.91}};
        return e;
    };
    std::vector<double> commit_ms;
    for (int i = 0; i < ROWS; ++i) {
        const auto t0 = Clock::now();
        buffer.journal_append({entry(i)});
        commit_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::vector<double> handover_us;
    {
        call::CallJournal writer(buffer);
        for (int i = 0; i < ROWS; ++i) {
            auto e = entry(ROWS + i);
            const auto t0 = Clock::now();
            writer.append(std::move(e));
            handover_us.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            std::this_thread::sleep_for(2ms);  // fragments arrive apart, as in a call
        }
        writer.wait_idle();
    }
    std::printf(
        "journal: commit of one fragment (writer thread): median %.3f ms, p95 %.3f ms; "
        "hand-over on the event loop: median %.2f us, p95 %.2f us\n",
        percentile(commit_ms, 0.5), percentile(commit_ms, 0.95), percentile(handover_us, 0.5),
        percentile(handover_us, 0.95));
}

// utime + stime of `pid` in seconds, and its resident and peak resident memory in kB.
struct Usage {
    double cpu_s = 0;
    long rss_kb = 0;
    long hwm_kb = 0;
    long anon_kb = 0;  // private memory: the resident size also counts JACK's shared segments
};
Usage usage_of(pid_t pid) {
    Usage u;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;)
        fields.push_back(f);
    // Fields after the name start at field 3 (state): utime is field 14, stime 15.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    u.cpu_s = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            u.rss_kb = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0)
            u.hwm_kb = std::stol(line.substr(6));
        if (line.rfind("RssAnon:", 0) == 0)
            u.anon_kb = std::stol(line.substr(8));
    }
    return u;
}

void long_call(double minutes, bool on_sound_server) {
    testing::TempDir dir;
    testing::BackendStandIn backend(dir.path());
    Json results = Json::array();
    for (int i = 1; i <= static_cast<int>(minutes * 60 / 2); ++i) {
        results.push_back(Json{{"at", i * 2.0},
                               {"channel", i % 2},
                               {"transcript", "sentence " + std::to_string(i)},
                               {"is_final", true},
                               {"start", i * 2.0 - 1.5},
                               {"duration", 1.2},
                               {"confidence", 0.9}});
    }
    stt::testing::SttStandIn::Options options;
    options.script = Json{{"results", results}};
    stt::testing::SttStandIn stt(dir.path(), options);
    std::unique_ptr<audio::testing::JackCallInput> jack;
    std::unique_ptr<audio::testing::PulseTestServer> sound_server;
    std::vector<std::pair<std::string, std::string>> device_env;
    if (on_sound_server) {
        sound_server = std::make_unique<audio::testing::PulseTestServer>(dir.path());
        sound_server->add_output("speakers", "Speakers");
        sound_server->add_microphone("mic", "Microphone", 660);
        sound_server->set_default_output("speakers");
        sound_server->set_default_input("mic");
        sound_server->play("speakers", 440);
        device_env = sound_server->env();
        device_env.emplace_back("KOLMIR_PLATFORM", "linux");
    } else {
        jack = std::make_unique<audio::testing::JackCallInput>(
            dir.path(),
            audio::testing::FeedOptions{
                audio::testing::make_speech_wav(dir.path(), "hello team", "hello me")});
        device_env = jack->env();
    }
    const auto port = testing::free_port();
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", (dir / "home").string()},
        {"KOLMIR_DATA_DIR", (dir / "data").string()},
        {"KOLMIR_SERVER_URL", backend.url()},
        {"KOLMIR_ORCHESTRATOR_PORT", std::to_string(port)},
        {"KOLMIR_USAGE_LOG_DIR", (dir / "usage").string()},
        {"DEEPGRAM_API_KEY", stt::testing::SttStandIn::API_KEY},
        {"KOLMIR_DEEPGRAM_URL", stt.url()},
        {"SSL_CERT_FILE", stt.ca_bundle().string()},
    };
    for (const auto& e : device_env)
        env.push_back(e);
    testing::Child::Options child;
    child.argv = {ORCHESTRATOR_EXE};
    child.env = testing::make_env(env, {"XDG_DATA_HOME", "KOLMIR_LIFELINE_FD"});
    child.stdout_path = dir / "orchestrator.txt";
    child.stderr_path = child.stdout_path;
    testing::Child orchestrator(child);
    if (!testing::eventually(
            [&] {
                return testing::wait_for_port(port, 100ms) &&
                       testing::http_get(port, "/auth/state").status == 200;
            },
            30s))
        throw std::runtime_error("the orchestrator did not come up");
    const Json credentials{{"email", testing::BackendStandIn::DEMO_EMAIL},
                           {"password", testing::BackendStandIn::DEMO_PASSWORD}};
    testing::http_post(port, "/auth/login", credentials.dump());
    const auto started = testing::http_post(port, "/call/start", R"({"entity_id": "bench"})");
    if (started.status != 200)
        throw std::runtime_error("start failed: " + started.body);
    // The page's event stream stays open for the whole call.
    testing::HttpResult stream;
    std::thread reader([&] { stream = testing::http_get(port, "/call/stream"); });

    std::this_thread::sleep_for(20s);  // warm-up: connection, first results
    const Usage before = usage_of(orchestrator.pid());
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(minutes * 60);
    long max_rss = before.rss_kb;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(5s);
        max_rss = std::max(max_rss, usage_of(orchestrator.pid()).rss_kb);
    }
    const Usage after = usage_of(orchestrator.pid());
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto stopped = testing::http_post(port, "/call/stop", "");
    reader.join();
    orchestrator.signal(SIGTERM);
    orchestrator.wait(10s);
    std::printf(
        "long call (%s): %.1f min measured (after 20 s warm-up): CPU %.3f %% of one core; "
        "resident memory %ld kB at the start, %ld kB at the end, %ld kB at most "
        "(peak since launch %ld kB); private memory %ld kB at the start, %ld kB at the end; "
        "stop answered %u with %s\n",
        on_sound_server ? "sound-server Call Input" : "JACK Call Input", wall / 60,
        100.0 * (after.cpu_s - before.cpu_s) / wall, before.rss_kb, after.rss_kb,
        max_rss, after.hwm_kb, before.anon_kb, after.anon_kb, stopped.status,
        stopped.body.substr(0, 120).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> modes;
    double minutes = 10;
    bool on_sound_server = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--minutes" && i + 1 < argc)
            minutes = std::stod(argv[++i]);
        else if (arg == "--sound-server")
            on_sound_server = true;
        else
            modes.push_back(arg);
    }
    if (modes.empty())
        modes = {"fanout", "journal"};
    try {
        for (const auto& mode : modes) {
            if (mode == "fanout")
                fanout();
            else if (mode == "journal")
                journal();
            else if (mode == "long-call")
                long_call(minutes, on_sound_server);
            else {
                std::cerr << "unknown mode: " << mode << "\n";
                return 2;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "call_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
