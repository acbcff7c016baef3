// Measures the orchestrator as a user's machine sees it:
//   - time from process start to the first answered GET /health;
//   - GET /health throughput over loopback (wrk) and the resident memory while idle;
//   - rows per second through the transcript buffer (enqueue + mark_synced);
//   - one sync pass over 1,000 queued rows against the stand-in backend, and with it down.
// Prints one line per figure. Run on a release build.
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

std::unique_ptr<testing::Child> start_orchestrator(const testing::TempDir& dir, std::uint16_t port) {
    testing::Child::Options options;
    options.argv = {ORCHESTRATOR_EXE};
    options.env = testing::make_env({{"HOME", (dir.path() / "home").string()},
                                     {"KOLMIR_ORCHESTRATOR_PORT", std::to_string(port)}},
                                    {"XDG_DATA_HOME", "KOLMIR_DATA_DIR"});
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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--sync-only") {
        sync_pass_figures();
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
