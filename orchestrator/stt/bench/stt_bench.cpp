// The stream client's own overhead: from a chunk handed to the send loop to the fragment handed
// out, against kolmir-stt-dev answering every audio message at once. One chunk is in flight at a
// time, so each figure is one full round trip.
//
//   build/release/orchestrator/stt/bench/stt_bench [chunks]     (default 2000)
//
// Prints the round trip through DeepgramStream, the same exchange with the bare WebSocket client
// (no send loop, no parsing, no fragments), and this process's CPU time per chunk (the stand-in
// runs in its own process and is not counted).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "stt/deepgram_stream.h"
#include "stt/loop_signal.h"
#include "stt/wss_client.h"
#include "stt_stand_in.h"

namespace {

namespace asio = boost::asio;
using namespace kolmir;
using namespace kolmir::stt;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t WARM_UP = 50;
const std::string CHUNK(6400, '\0');

// Hands out one chunk, then waits until the answer to it has come back.
class LockstepSource final : public audio::ChunkSource {
  public:
    LockstepSource(asio::any_io_executor executor, std::size_t total)
        : signal_(std::move(executor)), total_(total) {}

    asio::awaitable<std::optional<std::string>> next_chunk() override {
        while (!allowed_ && handed_ < total_)
            co_await signal_.wait();
        if (handed_ == total_)
            co_return std::nullopt;
        allowed_ = false;
        ++handed_;
        handed_at.push_back(Clock::now());
        co_return CHUNK;
    }
    void allow_next() {
        allowed_ = true;
        signal_.notify_all();
    }

    std::vector<Clock::time_point> handed_at;

  private:
    LoopSignal signal_;
    std::size_t total_;
    std::size_t handed_ = 0;
    bool allowed_ = true;
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void report(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
    std::printf("%-46s median %7.1f us  p90 %7.1f  p99 %7.1f  min %7.1f  (n=%zu)\n", what, at(0.5),
                at(0.9), at(0.99), us.front(), us.size());
}

double median(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

std::vector<double> through_stream(asio::io_context& loop, Settings& settings, UsageLedger& ledger,
                                   std::size_t total, double& cpu_per_chunk) {
    DeepgramStream stream(loop.get_executor(), settings, ledger);
    LockstepSource source(loop.get_executor(), total);
    std::vector<Clock::time_point> answered_at;
    bool done = false;
    double cpu_at_start = 0;
    stt::testing::run_on_loop(
        loop,
        [&]() -> asio::awaitable<void> {
            co_await stream.connect();
            auto on_fragment = [&](const TranscriptFragment& fragment) {
                answered_at.push_back(Clock::now());
                if (answered_at.size() == WARM_UP)
                    cpu_at_start = cpu_seconds();
                if (fragment.text != "chunk " + std::to_string(answered_at.size()))
                    throw std::runtime_error("answers out of step: " + fragment.text);
                source.allow_next();
            };
            auto finished = [&](std::exception_ptr) { done = true; };
            asio::co_spawn(loop, stream.transcribe(source, on_fragment), finished);
            co_await stt::testing::wait_until([&] { return answered_at.size() == total; }, 600s);
            cpu_per_chunk = (cpu_seconds() - cpu_at_start) / static_cast<double>(total - WARM_UP);
            co_await stream.close();
            co_await stt::testing::wait_until([&] { return done; }, 30s);
        },
        std::chrono::seconds(700));
    std::vector<double> us;
    for (std::size_t i = WARM_UP; i < answered_at.size(); ++i)
        us.push_back(std::chrono::duration<double, std::micro>(answered_at[i] - source.handed_at[i])
                         .count());
    return us;
}

std::vector<double> through_bare_client(asio::io_context& loop, const std::string& url,
                                        std::size_t total) {
    WssClient client(loop.get_executor());
    std::vector<double> us;
    stt::testing::run_on_loop(
        loop,
        [&]() -> asio::awaitable<void> {
            WssConnectOptions options;
            options.url = url + "?" + listen_query();
            options.headers = {
                {"Authorization", std::string("Token ") + stt::testing::SttStandIn::API_KEY}};
            co_await client.connect(options);
            for (std::size_t i = 0; i < total; ++i) {
                const auto sent = Clock::now();
                co_await client.write_binary(CHUNK);
                co_await client.read();
                if (i >= WARM_UP)
                    us.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
            co_await client.close(2s);
        },
        std::chrono::seconds(700));
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t total = argc > 1 ? std::stoul(argv[1]) + WARM_UP : 2000 + WARM_UP;
    kolmir::testing::TempDir dir;
    stt::testing::SttStandIn service(dir.path(), {.mode = "immediate"});
    setenv("SSL_CERT_FILE", service.ca_bundle().c_str(), 1);
    Settings settings;
    settings.set("DEEPGRAM_API_KEY", stt::testing::SttStandIn::API_KEY);
    settings.set("KOLMIR_DEEPGRAM_URL", service.url());
    settings.set("KOLMIR_USAGE_LOG_DIR", (dir / "usage").string());
    UsageLedger ledger(settings, dir / "bin");
    asio::io_context loop;

    // The client's log lines would be timed too; they go to a file, as in the service.
    std::fflush(stdout);
    const int saved_stdout = ::dup(1);
    const int log_fd = ::open((dir / "client.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log_fd, 1);
    double cpu_per_chunk = 0;
    const auto stream_us = through_stream(loop, settings, ledger, total, cpu_per_chunk);
    const auto bare_us = through_bare_client(loop, service.url(), total);
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    ::close(log_fd);
    ::close(saved_stdout);

    std::printf("chunks of 6400 bytes, answered at once by kolmir-stt-dev (immediate mode)\n");
    report("DeepgramStream: chunk handed -> fragment out", stream_us);
    report("bare WebSocket client: write -> answer read", bare_us);
    std::printf("median difference (send loop, parsing, fragment): %.1f us\n",
                median(stream_us) - median(bare_us));
    std::printf("client CPU time per round trip (stand-in excluded): %.1f us\n",
                cpu_per_chunk * 1e6);
    return 0;
}
