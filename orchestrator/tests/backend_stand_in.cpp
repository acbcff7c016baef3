/*
 * Runs a backend server as a child process and talks to its sign-in and admin endpoints over HTTP.
 * The constructor launches it at once; start() waits for the line that names the listening port
 * and keeps the number in port_, which the request helpers then use. Stopping drops just the
 * child, so the port and the data directory carry over to a later start. Setting up faults and
 * signing in throw on a status other than 200, so a test does not go on with a refused setup.
 */
#include "backend_stand_in.h"

#include <signal.h>

#include <regex>
#include <stdexcept>

namespace kolmir::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

BackendStandIn::BackendStandIn(fs::path work_dir, std::vector<std::string> extra_args)
    : work_dir_(std::move(work_dir)), extra_args_(std::move(extra_args)) {
    start();
}

BackendStandIn::~BackendStandIn() { stop(); }

void BackendStandIn::start() {
    if (child_) return;
    // The launch number gives every start of this object its own output file, so the search below
    // cannot match the line of an earlier run: the first start reads backend-out-1.txt, a restart
    // backend-out-2.txt.
    const fs::path out = work_dir_ / ("backend-out-" + std::to_string(++launches_) + ".txt");
    Child::Options options;
    options.argv = {KOLMIR_BACKEND_DEV_EXE, "--port", std::to_string(port_), "--data-dir",
                    (work_dir_ / "backend-data").string()};
    options.argv.insert(options.argv.end(), extra_args_.begin(), extra_args_.end());
    options.env = make_env(
        {{"KOLMIR_DEV_DEMO_PASSWORD", DEMO_PASSWORD}, {"KOLMIR_DEV_ADMIN_TOKEN", ADMIN_TOKEN}});
    options.stdout_path = out;
    options.stderr_path = work_dir_ / ("backend-err-" + std::to_string(launches_) + ".txt");
    child_ = std::make_unique<Child>(options);
    // The start-up line names the port (the first start asks for any free one).
    const std::regex listening(R"(\[backend-dev\] listening on http://127\.0\.0\.1:(\d+))");
    std::smatch m;
    // The match results hold iterators into this string, so it is declared outside the lambda and
    // must stay unchanged until m[1] is read.
    std::string text;
    const bool up = eventually(
        [&] {
            text = read_file(out);
            return std::regex_search(text, m, listening);
        },
        20s);
    if (!up) throw std::runtime_error("kolmir-backend-dev did not start: " + text);
    port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

void BackendStandIn::stop() {
    if (!child_) return;
    child_->signal(SIGTERM);
    // A server still running 20 s after SIGTERM is killed, so a hung one cannot block the
    // destructor for good.
    if (!child_->wait(20s)) child_->signal(SIGKILL);
    child_.reset();
}

HttpResult BackendStandIn::admin(const std::string& method, const std::string& target,
                                 std::optional<std::string> body) {
    HttpCall call{.method = method, .target = target, .body = std::move(body)};
    call.headers = {{"X-Admin-Token", ADMIN_TOKEN}, {"Content-Type", "application/json"}};
    return http_call(port_, call);
}

void BackendStandIn::add_fault(const Json& rule) {
    const auto res = admin("POST", "/admin/faults", rule.dump());
    if (res.status != 200) throw std::runtime_error("fault refused: " + res.body);
}

void BackendStandIn::random_faults(const Json& mode) {
    const auto res = admin("POST", "/admin/random", mode.dump());
    if (res.status != 200) throw std::runtime_error("random mode refused: " + res.body);
}

void BackendStandIn::reset() { admin("POST", "/admin/reset", "{}"); }

Json BackendStandIn::submissions() {
    return admin("GET", "/admin/submissions").json()["submissions"];
}

Json BackendStandIn::requests(const std::string& path) {
    return admin("GET", "/admin/requests?path=" + path).json()["requests"];
}

std::string BackendStandIn::login_token() {
    const auto res = http_post(
        port_, "/auth/login",
        Json{{"email", DEMO_EMAIL}, {"password", DEMO_PASSWORD}}.dump());
    if (res.status != 200) throw std::runtime_error("stand-in sign-in failed: " + res.body);
    return res.json()["token"].get<std::string>();
}

}  // namespace kolmir::testing
