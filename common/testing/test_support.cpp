#include "kolmir/test_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kolmir::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kolmir-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string HttpResult::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

HttpResult http_call(std::uint16_t port, const HttpCall& call) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{15, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(call.method), call.target, 11};
    if (req.method() == bhttp::verb::unknown)
        req.method_string(call.method);
    req.set(bhttp::field::host, call.host ? *call.host : "127.0.0.1:" + std::to_string(port));
    req.keep_alive(false);
    for (const auto& [name, value] : call.headers)
        req.set(name, value);
    if (call.body) {
        req.body() = *call.body;
        req.prepare_payload();
    }
    // A server may answer (413) and stop reading before the whole body went out: the answer
    // is still there to read.
    boost::system::error_code write_error;
    bhttp::write(socket, req, write_error);

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // With a receive time-out set, Linux ends a waiting recv with EINTR for any signal, even one
    // nobody handles: the SIGCHLD of a command the server just ran is enough. The parser keeps
    // its place, so reading on continues the same answer.
    boost::system::error_code read_error;
    do {
        read_error.clear();
        bhttp::read(socket, buffer, parser, read_error);
    } while (read_error == asio::error::interrupted);
    if (read_error)
        throw boost::system::system_error(read_error);
    auto res = parser.release();

    HttpResult result;
    result.status = res.result_int();
    for (const auto& field : res) {
        std::string name(field.name_string());
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        result.headers[name] = std::string(field.value());
    }
    result.body = std::move(res.body());
    return result;
}

HttpResult http_get(std::uint16_t port, const std::string& target) {
    return http_call(port, {.method = "GET", .target = target});
}

HttpResult http_post(std::uint16_t port, const std::string& target, const std::string& body) {
    return http_call(port, {.method = "POST",
                            .target = target,
                            .body = body,
                            .headers = {{"Content-Type", "application/json"}}});
}

std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    return eventually(
        [port] {
            asio::io_context io;
            tcp::socket socket(io);
            boost::system::error_code ec;
            socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
            return !ec;
        },
        timeout);
}

Child::Child(const Options& options) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.close_stdout) {
        posix_spawn_file_actions_addclose(&actions, 1);
        posix_spawn_file_actions_addclose(&actions, 2);
    } else {
        if (!options.stdout_path.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        // One file for both streams must be one open file description: two opens of it would
        // each keep an offset of their own and write over each other's lines.
        if (!options.stderr_path.empty() && options.stderr_path == options.stdout_path) {
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else if (!options.stderr_path.empty()) {
            posix_spawn_file_actions_addopen(&actions, 2, options.stderr_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
    }
    for (const auto& [ours, theirs] : options.pass_fds) {
        posix_spawn_file_actions_adddup2(&actions, ours, theirs);
    }
    std::vector<char*> argv;
    for (const auto& a : options.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : options.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.own_process_group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    const int rc = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("posix_spawn failed: " + std::string(strerror(rc)));
}

Child::~Child() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        if (r < 0)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Child::signal(int sig) {
    if (!status_)
        ::kill(pid_, sig);
}

void Child::signal_group(int sig) {
    // The group outlives its leader while members remain: signalled whatever the leader did.
    ::kill(-pid_, sig);
}

bool Child::running() {
    return !status_ && !wait(std::chrono::milliseconds(0));
}

std::size_t peak_resident_bytes(pid_t pid) {
    const std::string status =
        read_file(pid == 0 ? fs::path("/proc/self/status")
                           : fs::path("/proc") / std::to_string(pid) / "status");
    const auto at = status.find("VmHWM:");
    if (at == std::string::npos)
        throw std::runtime_error("no VmHWM in /proc/<pid>/status");
    return std::stoull(status.substr(at + 6)) * 1024;  // given in kB
}

void reset_peak_resident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    if (!out.flush())
        throw std::runtime_error("cannot reset the peak resident size");
}

std::vector<std::string> make_env(const std::vector<std::pair<std::string, std::string>>& set,
                                  const std::vector<std::string>& drop) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool skip = false;
        for (const auto& d : drop)
            skip = skip || d == name;
        for (const auto& [n, v] : set)
            skip = skip || n == name;
        if (!skip)
            env.push_back(entry);
    }
    for (const auto& [n, v] : set)
        env.push_back(n + "=" + v);
    return env;
}

}  // namespace kolmir::testing
