#include "stt_stand_in.h"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <regex>
#include <stdexcept>

namespace kolmir::stt::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using kolmir::testing::Child;
using kolmir::testing::eventually;
using kolmir::testing::HttpCall;
using kolmir::testing::make_env;
using kolmir::testing::read_file;
using kolmir::testing::write_file;

SttStandIn::SttStandIn(fs::path work_dir, Options options) : work_dir_(std::move(work_dir)) {
    static int launches = 0;
    const std::string tag = std::to_string(++launches);
    out_file_ = work_dir_ / ("stt-dev-out-" + tag + ".txt");
    ca_file_ = work_dir_ / ("stt-dev-ca-" + tag + ".pem");
    ca_bundle_ = work_dir_ / ("stt-dev-bundle-" + tag + ".pem");
    const fs::path script_file = work_dir_ / ("stt-dev-script-" + tag + ".json");
    write_file(script_file, options.script.dump());

    Child::Options child;
    child.argv = {KOLMIR_STT_DEV_EXE,   "--mode",   options.mode,     "--script",
                  script_file.string(), "--ca-out", ca_file_.string()};
    child.argv.insert(child.argv.end(), options.extra_args.begin(), options.extra_args.end());
    child.env =
        make_env({{"KOLMIR_DEV_STT_KEY", API_KEY}, {"KOLMIR_DEV_ADMIN_TOKEN", ADMIN_TOKEN}});
    child.stdout_path = out_file_;
    child.stderr_path = work_dir_ / ("stt-dev-err-" + tag + ".txt");
    child_ = std::make_unique<Child>(child);

    // Group 1 is the port for the secure WebSocket and group 2 the admin port. The pattern has to
    // follow the wording of the child's ready line exactly.
    const std::regex ready(R"(\[stt-dev\] listening on wss://127\.0\.0\.1:(\d+)/v1/listen )"
                           R"(\(admin: http://127\.0\.0\.1:(\d+))");
    // The match holds iterators into text, so text is declared out here and must stay unchanged
    // while match is read.
    std::smatch match;
    std::string text;
    // A child that has exited also ends the polling, so a failed start is reported without waiting
    // the full 90 s.
    const bool up = eventually(
        [&] {
            text = read_file(out_file_);
            return std::regex_search(text, match, ready) || !child_->running();
        },
        90s);
    // When the child exits early the polling succeeds but match is empty, so both conditions are
    // needed.
    if (!up || match.empty()) {
        throw std::runtime_error("kolmir-stt-dev did not start: " + text +
                                 read_file(child.stderr_path));
    }
    port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
    admin_port_ = static_cast<std::uint16_t>(std::stoi(match[2].str()));
    // The system's CAs stay trusted beside the test CA, as they would be in a real process.
    write_file(ca_bundle_,
               read_file("/etc/ssl/certs/ca-certificates.crt") + "\n" + read_file(ca_file_));
}

SttStandIn::~SttStandIn() {
    if (!child_)
        return;
    child_->signal(SIGTERM);
    if (!child_->wait(20s))
        child_->signal(SIGKILL);
    child_.reset();
}

std::string SttStandIn::url() const {
    return "wss://127.0.0.1:" + std::to_string(port_) + "/v1/listen";
}

std::string SttStandIn::output() const {
    return read_file(out_file_);
}

HttpResult SttStandIn::admin(const std::string& method, const std::string& target,
                             std::optional<std::string> body) {
    HttpCall call{.method = method, .target = target, .body = std::move(body)};
    call.headers = {{"X-Admin-Token", ADMIN_TOKEN}, {"Content-Type", "application/json"}};
    return kolmir::testing::http_call(admin_port_, call);
}

void SttStandIn::set_faults(const Json& faults) {
    const auto result = admin("POST", "/admin/faults", faults.dump());
    if (result.status != 200)
        throw std::runtime_error("faults refused: " + result.body);
}

Json SttStandIn::connections() {
    return admin("GET", "/admin/connections").json();
}

// The loop runs on the caller's thread, in slices of at most 100 ms, so the limit is noticed even
// when no handler is ready.
void run_on_loop(asio::io_context& loop, const std::function<asio::awaitable<void>()>& make,
                 std::chrono::seconds limit) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(loop, make(), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    // An io_context that ran out of work earlier stays stopped, and without this call run_one_for
    // would return at once.
    loop.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline)
        loop.run_one_for(100ms);
    if (!done)
        throw std::runtime_error("the coroutine did not finish in time");
    loop.poll();  // let finished work complete its handlers
    if (error)
        std::rethrow_exception(error);
}

// The condition is taken by value, so the coroutine frame owns it across suspensions even when the
// caller passed a temporary.
asio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so even a limit of zero checks it once.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        timer.expires_after(10ms);
        // as_tuple returns the wait's error code instead of throwing it; either way the condition
        // is tested again.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
}

}  // namespace kolmir::stt::testing
