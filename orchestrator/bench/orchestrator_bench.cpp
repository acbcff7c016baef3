// Measures the orchestrator as a user's machine sees it:
//   - time from process start to the first answered GET /health;
//   - GET /health throughput over loopback (wrk) and the resident memory while idle;
//   - rows per second through the transcript buffer (enqueue + mark_synced);
//   - one sync pass over 1,000 queued rows against the stand-in backend, and with it down.
// Prints one line per figure. Run on a release build.
//
// Two more runs, each against the orchestrator program named after the option (default: the
// one built beside this bench), so that an older build can be measured the same way:
//   --dead-backend [exe [n]]  n (50) pending calls and a backend that accepts and never answers: time to
//                         the first /health, to a stored synthetic call (as End call) and to
//                         /sync/retry, with a 1 s backend time-out;
//   --memory [exe]        resident memory before and after 20 requests of 15 MiB bodies and a
//                         15 MiB transcript read back.
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <vector>

#include "backend_stand_in.h"
#include "kolmir/hostile_peer.h"
#include "local_stores.h"
#include "kolmir/test_support.h"
#include "sync_engine.h"
#include "transcript_buffer.h"

namespace {

using namespace std::chrono;
using namespace kolmir;
namespace fs = std::filesystem;

struct Figures {
    double min, median, max;
};

Figures summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

std::unique_ptr<testing::Child> start_orchestrator(
    const testing::TempDir& dir, std::uint16_t port,
    std::vector<std::pair<std::string, std::string>> extra_env = {},
    const std::string& exe = ORCHESTRATOR_EXE) {
    testing::Child::Options options;
    options.argv = {exe};
    extra_env.emplace_back("HOME", (dir.path() / "home").string());
    extra_env.emplace_back("KOLMIR_ORCHESTRATOR_PORT", std::to_string(port));
    options.env = testing::make_env(extra_env, {"XDG_DATA_HOME", "KOLMIR_DATA_DIR"});
    options.stdout_path = dir.path() / "out.txt";
    options.stderr_path = dir.path() / "err.txt";
    return std::make_unique<testing::Child>(options);
}

double startup_to_first_health_ms() {
    testing::TempDir dir;
    const auto port = testing::free_port();
    const auto t0 = steady_clock::now();
    auto child = start_orchestrator(dir, port);
    for (;;) {
        try {
            if (testing::http_get(port, "/health").status == 200) break;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(microseconds(200));
        }
        if (steady_clock::now() - t0 > seconds(20)) throw std::runtime_error("no answer in 20 s");
    }
    const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    child->signal(SIGTERM);
    child->wait(seconds(10));
    return ms;
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    while (fgets(buf.data(), buf.size(), pipe)) out += buf.data();
    pclose(pipe);
    return out;
}

void health_throughput_and_memory() {
    testing::TempDir dir;
    const auto port = testing::free_port();
    auto child = start_orchestrator(dir, port);
    testing::wait_for_port(port, seconds(20));
    std::this_thread::sleep_for(seconds(1));
    std::printf("idle resident memory: %.1f MiB\n", rss_kib(child->pid()) / 1024.0);
    const std::string report = run_command("wrk -t2 -c16 -d5s http://127.0.0.1:" +
                                           std::to_string(port) + "/health 2>&1");
    std::smatch m;
    if (std::regex_search(report, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
        std::printf("GET /health over loopback (wrk -t2 -c16 -d5s): %s requests/s\n",
                    m[1].str().c_str());
    } else {
        std::printf("wrk did not report (is it installed?):\n%s\n", report.c_str());
    }
    std::printf("resident memory after the load: %.1f MiB\n", rss_kib(child->pid()) / 1024.0);
    child->signal(SIGTERM);
    child->wait(seconds(10));
}

void buffer_rows_per_second() {
    testing::TempDir dir;
    TranscriptBuffer buffer(dir.path() / "buffer.db");
    constexpr int rows = 2000;
    Json segments = Json::array();
    for (int i = 0; i < 20; ++i) {
        segments.push_back({{"channel", i % 2},
                            {"speaker", i % 2 ? "me" : "team"},
                            {"text", "a sentence of an ordinary length, spoken in a meeting"},
                            {"ts_start", i * 2.5},
                            {"ts_end", i * 2.5 + 2.0},
                            {"confidence", 0.93}});
    }
    const auto t0 = steady_clock::now();
    for (int i = 0; i < rows; ++i) {
        NewTranscript t;
        t.entity_id = "bench";
        t.submitter_email = "bench@kolmir.local";
        t.captured_start = std::to_string(i);
        t.captured_end = std::to_string(i + 1);
        t.source_device = "bench";
        t.segments = segments;
        const auto row = buffer.enqueue(t);
        buffer.mark_synced(row.id, "s" + std::to_string(i));
    }
    const double s = duration<double>(steady_clock::now() - t0).count();
    std::printf("transcript buffer: %.0f rows/s (enqueue + mark_synced, 20 segments each, %d rows)\n",
                rows / s, rows);
}

void fill_queue(TranscriptBuffer& buffer, int rows) {
    for (int i = 0; i < rows; ++i) {
        NewTranscript t;
        t.entity_id = "bench";
        t.submitter_email = "bench@kolmir.local";
        t.captured_start = "start-" + std::to_string(i);
        t.captured_end = "end-" + std::to_string(i);
        t.source_device = "bench";
        t.segments = Json::array({{{"channel", 0}, {"speaker", "team"}, {"text", "hello"}}});
        buffer.enqueue(t);
    }
}

void sync_pass_figures() {
    constexpr int rows = 1000;
    testing::TempDir dir;
    testing::BackendStandIn backend(dir.path());
    {
        TranscriptBuffer buffer(dir.path() / "up.db");
        fill_queue(buffer, rows);
        KolmirClient client(backend.url(), backend.login_token());
        const auto t0 = steady_clock::now();
        const SyncResult r = sync_pending(buffer, client);
        const double s = duration<double>(steady_clock::now() - t0).count();
        std::printf("sync pass, backend up: %d rows in %.2f s = %.0f rows/s (synced %d)\n", rows,
                    s, rows / s, r.synced);
    }
    {
        TranscriptBuffer buffer(dir.path() / "down.db");
        fill_queue(buffer, rows);
        const std::string url = backend.url();
        backend.stop();
        KolmirClient client(url, "token");
        const auto t0 = steady_clock::now();
        const SyncResult r = sync_pending(buffer, client);
        const double s = duration<double>(steady_clock::now() - t0).count();
        std::printf("sync pass, backend down: %d rows in %.2f s = %.0f rows/s (%zu errors)\n",
                    rows, s, rows / s, r.errors.size());
    }
}

double seconds_since(steady_clock::time_point t0) {
    return duration<double>(steady_clock::now() - t0).count();
}

// Time of one request, or a note that it got no answer (the client gives up after 15 s).
std::string timed_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body) {
    const auto t0 = steady_clock::now();
    try {
        testing::HttpCall call;
        call.method = method;
        call.target = target;
        call.body = body;
        const auto res = testing::http_call(port, call);
        char text[64];
        std::snprintf(text, sizeof text, "%.2f s (status %u)", seconds_since(t0), res.status);
        return text;
    } catch (const std::exception&) {
        char text[64];
        std::snprintf(text, sizeof text, "no answer after %.1f s", seconds_since(t0));
        return text;
    }
}

std::string synthetic_call(const std::string& start, const Json& segments) {
    return Json{{"entity_id", "bench"},
                {"captured_start", start},
                {"captured_end", start + "-end"},
                {"segments", segments}}
        .dump();
}

void dead_backend_figures(const std::string& exe, int pending) {
    testing::TempDir dir;
    testing::HostilePeer backend(
        [](const testing::HostilePeer::Received&, testing::HostilePeer::Connection& c) {
            c.hold();
        });
    const fs::path data = dir.path() / "data";
    {
        TranscriptBuffer buffer(data / "buffer.db");
        fill_queue(buffer, pending);
    }
    LocalStores(data).save_session(Json{{"token", "t"}, {"user", nullptr}, {"email", "e"}});
    const auto port = testing::free_port();
    const auto t0 = steady_clock::now();
    auto child = start_orchestrator(dir, port,
                                    {{"KOLMIR_DATA_DIR", data.string()},
                                     {"KOLMIR_SERVER_URL", backend.url()},
                                     {"KOLMIR_BACKEND_TIMEOUT_S", "1"}},
                                    exe);
    std::string health = "no answer within 15 s";
    while (seconds_since(t0) < 15) {
        try {
            if (testing::http_get(port, "/health").status == 200) {
                char text[64];
                std::snprintf(text, sizeof text, "%.1f ms", seconds_since(t0) * 1000);
                health = text;
                break;
            }
        } catch (const std::exception&) {
            std::this_thread::sleep_for(microseconds(200));
        }
    }
    std::printf("dead backend, %d pending calls, 1 s time-out: start to first /health: %s\n",
                pending, health.c_str());
    std::this_thread::sleep_for(seconds(2));  // the start-up pass (if it ever lets go) is over
    const Json one_segment = Json::array({{{"channel", 0}, {"speaker", "team"}, {"text", "hi"}}});
    std::printf("dead backend: a call stored and synced (POST /dev/ingest-synthetic): %s\n",
                timed_request(port, "POST", "/dev/ingest-synthetic",
                              synthetic_call("bench-call", one_segment))
                    .c_str());
    std::printf("dead backend: POST /sync/retry: %s\n",
                timed_request(port, "POST", "/sync/retry", "").c_str());
    backend.release();
    child->signal(SIGTERM);
    child->wait(seconds(30));
}

void memory_figures(const std::string& exe) {
    testing::TempDir dir;
    const auto port = testing::free_port();
    // Nobody signed in and a closed port for the backend: nothing but the requests themselves.
    auto child = start_orchestrator(dir, port,
                                    {{"KOLMIR_DATA_DIR", (dir.path() / "data").string()},
                                     {"KOLMIR_SERVER_URL", "http://127.0.0.1:9"}},
                                    exe);
    testing::wait_for_port(port, seconds(20));
    std::this_thread::sleep_for(seconds(1));
    const long start = rss_kib(child->pid());
    std::printf("resident memory at start: %.1f MiB\n", start / 1024.0);

    // A 15 MiB JSON body of many small objects, as a large transcript is: parsed whole, then
    // refused (no key in it).
    constexpr std::size_t size = 15u * 1024 * 1024 - 200;
    const Json item = {{"text", "a few words of a transcript"}, {"n", 7}};
    const Json filler(size / (item.dump().size() + 1), item);
    const std::string body = Json{{"deepgram_api_key", nullptr}, {"filler", filler}}.dump();
    long peak = start;
    for (int i = 0; i < 20; ++i) {
        const auto res = testing::http_post(port, "/config", body);
        if (res.status != 400) std::printf("unexpected status %u\n", res.status);
        peak = std::max(peak, rss_kib(child->pid()));
    }
    const auto report = [&](const char* what) {
        const long right_after = rss_kib(child->pid());
        std::this_thread::sleep_for(seconds(5));
        std::printf("%s (%.1f MiB bodies): right after %.1f MiB, 5 s later %.1f MiB "
                    "(peak %.1f MiB, start %.1f MiB)\n",
                    what, size / 1048576.0, right_after / 1024.0,
                    rss_kib(child->pid()) / 1024.0, peak / 1024.0, start / 1024.0);
    };
    report("after 20 POST /config");

    // One large transcript stored, then read back by the queue's status five times.
    const Json segment = {{"channel", 0},
                          {"speaker", "team"},
                          {"text", "a sentence of an ordinary length, spoken in a meeting"}};
    const std::string call =
        synthetic_call("large", Json(size / (segment.dump().size() + 1), segment));
    testing::http_post(port, "/dev/ingest-synthetic", call);
    peak = std::max(peak, rss_kib(child->pid()));
    for (int i = 0; i < 5; ++i) {
        testing::http_get(port, "/sync/status");
        peak = std::max(peak, rss_kib(child->pid()));
    }
    report("after a 15 MiB transcript stored and read back 5 times");
    child->signal(SIGTERM);
    child->wait(seconds(10));
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, also into a pipe
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string exe = argc > 2 ? argv[2] : ORCHESTRATOR_EXE;
    if (mode == "--sync-only") {
        sync_pass_figures();
        return 0;
    }
    if (mode == "--dead-backend") {
        dead_backend_figures(exe, argc > 3 ? std::stoi(argv[3]) : 50);
        return 0;
    }
    if (mode == "--memory") {
        memory_figures(exe);
        return 0;
    }
    std::vector<double> starts;
    for (int i = 0; i < 15; ++i) starts.push_back(startup_to_first_health_ms());
    const auto f = summarize(starts);
    std::printf("start to first /health: median %.1f ms (min %.1f, max %.1f, 15 runs)\n", f.median,
                f.min, f.max);
    health_throughput_and_memory();
    buffer_rows_per_second();
    sync_pass_figures();
}
