#include "backend_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace kolmir::backend_dev::testing {

using namespace std::chrono_literals;
namespace kt = kolmir::testing;

const char* outcome_name(RawAnswer::Outcome outcome) {
    switch (outcome) {
        case RawAnswer::Outcome::answered: return "answered";
        case RawAnswer::Outcome::closed_without_answer: return "closed_without_answer";
        case RawAnswer::Outcome::timed_out: return "timed_out";
    }
    return "?";
}

RawAnswer raw_call(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::chrono::milliseconds timeout) {
    const auto started = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }

    RawAnswer answer;
    std::string received;
    const auto deadline = started + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            answer.outcome = received.empty() ? RawAnswer::Outcome::closed_without_answer
                                              : RawAnswer::Outcome::answered;
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    answer.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (answer.outcome != RawAnswer::Outcome::answered) return answer;

    const auto head_end = received.find("\r\n\r\n");
    const std::string head = received.substr(0, head_end);
    answer.body = head_end == std::string::npos ? "" : received.substr(head_end + 4);
    std::smatch m;
    if (std::regex_search(head, m, std::regex(R"(^HTTP/1\.1 (\d{3}))"))) {
        answer.status = static_cast<unsigned>(std::stoi(m[1]));
    }
    if (std::regex_search(head, m, std::regex(R"(\r\n[Cc]ontent-[Tt]ype: ([^\r]*))"))) {
        answer.content_type = m[1];
    }
    return answer;
}

void BackendDevTest::TearDown() {
    if (child && child->running()) {
        EXPECT_EQ(stop(), 0) << "the server did not stop cleanly:\n" << output();
    }
}

namespace {

kt::Child::Options child_options(const fs::path& dir, const Launch& launch,
                                 const fs::path& data_dir) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"KOLMIR_DEV_DEMO_PASSWORD", TEST_DEMO_PASSWORD},
        {"KOLMIR_DEV_ADMIN_TOKEN", TEST_ADMIN_TOKEN},
        {"HOME", (dir / "home").string()},
    };
    for (const auto& setting : launch.env) {
        // Not a structured binding: clang before 16 cannot capture one in the lambda.
        const std::string& name = setting.first;
        std::erase_if(env, [&](const auto& e) { return e.first == name; });
        env.emplace_back(name, setting.second);
    }
    for (const auto& name : launch.unset) {
        std::erase_if(env, [&](const auto& e) { return e.first == name; });
    }
    std::vector<std::string> drop = launch.unset;
    drop.push_back("XDG_DATA_HOME");

    kt::Child::Options options;
    options.argv = {BACKEND_DEV_EXE, "--port", "0"};
    if (launch.with_data_dir) {
        options.argv.push_back("--data-dir");
        options.argv.push_back(data_dir.string());
    }
    options.argv.insert(options.argv.end(), launch.args.begin(), launch.args.end());
    options.env = kt::make_env(env, drop);
    options.stdout_path = dir / "stdout.txt";
    options.stderr_path = dir / "stderr.txt";
    return options;
}

}  // namespace

void BackendDevTest::start(const Launch& launch) {
    ASSERT_FALSE(child && child->running()) << "stop the server before starting it again";
    ++launches;
    child = std::make_unique<kt::Child>(child_options(dir.path(), launch, data_dir()));
    const std::regex line(R"(\[backend-dev\] listening on http://127\.0\.0\.1:(\d+) )");
    std::smatch m;
    const bool listening = kt::eventually(
        [&] {
            const std::string text = kt::read_file(dir.path() / "stdout.txt");
            return std::regex_search(text, line) || !child->running();
        },
        30s);
    const std::string text = kt::read_file(dir.path() / "stdout.txt");
    ASSERT_TRUE(listening && std::regex_search(text, m, line))
        << "no start-up line:\n" << output();
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
}

std::optional<int> BackendDevTest::stop(int sig) {
    child->signal(sig);
    return child->wait(20s);
}

std::optional<int> BackendDevTest::run_to_exit(const Launch& launch) {
    child = std::make_unique<kt::Child>(child_options(dir.path(), launch, data_dir()));
    return child->wait(20s);
}

std::string BackendDevTest::output() const {
    return kt::read_file(dir.path() / "stdout.txt") + kt::read_file(dir.path() / "stderr.txt");
}

HttpResult BackendDevTest::call(const std::string& method, const std::string& target,
                                std::optional<std::string> body, const std::string& token) {
    kt::HttpCall c{.method = method, .target = target, .body = std::move(body)};
    c.headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) c.headers.emplace_back("Authorization", "Bearer " + token);
    return kt::http_call(port, c);
}

std::string BackendDevTest::login() {
    const auto res =
        call("POST", "/auth/login",
             Json{{"email", "demo@kolmir.dev"}, {"password", TEST_DEMO_PASSWORD}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? res.json()["token"].get<std::string>() : std::string();
}

HttpResult BackendDevTest::admin(const std::string& method, const std::string& target,
                                 std::optional<std::string> body) {
    kt::HttpCall c{.method = method, .target = target, .body = std::move(body)};
    c.headers.emplace_back("X-Admin-Token", TEST_ADMIN_TOKEN);
    return kt::http_call(port, c);
}

Json BackendDevTest::submissions() {
    const auto res = admin("GET", "/admin/submissions");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? res.json()["submissions"] : Json::array();
}

void BackendDevTest::add_fault(const Json& rule) {
    const auto res = admin("POST", "/admin/faults", rule.dump());
    ASSERT_EQ(res.status, 200) << res.body;
}

}  // namespace kolmir::backend_dev::testing
