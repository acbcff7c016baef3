#pragma once
// Helpers for tests: temporary folders, a plain HTTP client over loopback, child processes and
// free ports. Used by the tests of every program in the repository.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kolmir/json.h"

namespace kolmir::testing {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& text);

struct HttpResult {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    Json json() const { return Json::parse(body); }
    std::string header(const std::string& lower_name) const;
    bool has_header(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

struct HttpCall {
    std::string method = "GET";
    std::string target = "/";
    std::optional<std::string> body;  // nullopt: no body at all
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> host;  // default "127.0.0.1:<port>"
};

// One request on a new connection; throws on transport failure. Times out after 15 s.
HttpResult http_call(std::uint16_t port, const HttpCall& call);
HttpResult http_get(std::uint16_t port, const std::string& target);
HttpResult http_post(std::uint16_t port, const std::string& target, const std::string& body);

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();
// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

// A child process with its standard output and error sent to files.
class Child {
  public:
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::string> env;  // full environment, "NAME=value"
        fs::path stdout_path;          // empty: inherit
        fs::path stderr_path;          // empty: inherit
        bool close_stdout = false;     // start with standard output (and error) closed
        // Descriptors of this process handed to the child: (ours, the number it gets there).
        std::vector<std::pair<int, int>> pass_fds;
        // The child leads a process group of its own, as a job started in a terminal does
        // (signal_group reaches it and everything in that group).
        bool own_process_group = false;
    };
    explicit Child(const Options& options);
    ~Child();  // kills (SIGKILL) and reaps the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Exit code, or 128+signal; nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int sig);
    // Sends `sig` to the child's process group (own_process_group).
    void signal_group(int sig);
    bool running();

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The current environment minus `drop` names, plus/overridden by `set`.
std::vector<std::string> make_env(const std::vector<std::pair<std::string, std::string>>& set,
                                  const std::vector<std::string>& drop = {});

// The peak resident memory (VmHWM) of a process of ours (0: this one), in bytes.
std::size_t peak_resident_bytes(pid_t pid = 0);
// Sets this process's peak resident memory back to what it holds now, so that a test can
// measure the peak of what it does next.
void reset_peak_resident();

// Polls `predicate` until it is true or the time-out passes.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

}  // namespace kolmir::testing
