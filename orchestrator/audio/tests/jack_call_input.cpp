#include "jack_call_input.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#if !defined(KOLMIR_AUDIO_FEED_EXE) || !defined(KOLMIR_PARENT_GUARD_EXE)
#error "KOLMIR_AUDIO_FEED_EXE and KOLMIR_PARENT_GUARD_EXE must name their programs"
#endif

namespace kolmir::audio::testing {

namespace fs = std::filesystem;
using kolmir::testing::Child;
using kolmir::testing::eventually;
using kolmir::testing::make_env;
using kolmir::testing::read_file;
using namespace std::chrono_literals;

namespace {

// jack2 keeps a machine-wide registry of at most 8 servers, and frees the entry of a server that
// died without cleaning up only when a server of the same name starts again. With a new name per
// fixture, every jackd ever killed hard would keep its entry until no server could start on the
// machine ("Too many servers already active"). So fixtures share a few fixed names, each held
// through a lock on a file for the fixture's life; the kernel drops the lock when the process
// ends, however it ends.
constexpr int SERVER_SLOTS = 4;

std::string claim_server_name(int& lock_fd) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (true) {
        for (int slot = 0; slot < SERVER_SLOTS; ++slot) {
            const fs::path lock =
                fs::temp_directory_path() / ("kolmir-test-jack-" + std::to_string(slot) + ".lock");
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                throw std::runtime_error("cannot open " + lock.string() + ": " +
                                         std::strerror(errno));
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                lock_fd = fd;
                return "kolmir-test-" + std::to_string(slot);
            }
            ::close(fd);
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("no JACK server name came free in 120 s (all " +
                                     std::to_string(SERVER_SLOTS) + " in use by other tests)");
        std::this_thread::sleep_for(100ms);
    }
}

// The program's full path from PATH (posix_spawn does not search it).
std::string program(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = end + 1;
    }
    return name;
}

std::string file_text(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec))
        return "";
    return read_file(path);
}

void stop_child(std::unique_ptr<Child>& child) {
    if (!child)
        return;
    if (child->running()) {
        child->signal(SIGTERM);
        if (!child->wait(5s)) {
            child->signal(SIGKILL);
            child->wait(5s);
        }
    }
    child.reset();
}

}  // namespace

JackCallInput::JackCallInput(const fs::path& work_dir, FeedOptions options)
    : dir_(work_dir), options_(std::move(options)), server_name_(claim_server_name(slot_fd_)) {
    try {
        start_server();
        start_feed();
    } catch (...) {
        stop_children();
        throw;
    }
}

JackCallInput::~JackCallInput() {
    stop_children();
}

void JackCallInput::stop_children() {
    stop_child(feed_);
    stop_child(server_);
    // The name is free again only once its server has gone.
    if (slot_fd_ >= 0)
        ::close(slot_fd_);
    slot_fd_ = -1;
}

std::vector<std::pair<std::string, std::string>> JackCallInput::env() const {
    // PortAudio's device is the macOS path's: an orchestrator given it runs that path.
    return {{"JACK_DEFAULT_SERVER", server_name_},
            {"JACK_NO_START_SERVER", "1"},
            {"KOLMIR_PLATFORM", "macos"}};
}

void JackCallInput::use_in_this_process() const {
    for (const auto& [name, value] : env())
        setenv(name.c_str(), value.c_str(), 1);
}

void JackCallInput::start_server() {
    Child::Options o;
    // A period of 1200 frames: shorter ones made PortAudio's device probe fail on this setup.
    o.argv = {KOLMIR_PARENT_GUARD_EXE, "jackd", "-n", server_name_, "--no-realtime",
              // A generous client time-out: under sanitizers on a loaded machine a slow client
              // would otherwise be dropped from the graph (or fail to connect at all).
              "-t", "10000", "-d", "dummy", "-r", "48000", "-p", "1200", "-C", "2", "-P", "2"};
    o.env = make_env(env());
    o.stdout_path = dir_ / (server_name_ + ".jackd.out");
    o.stderr_path = dir_ / (server_name_ + ".jackd.err");
    server_ = std::make_unique<Child>(o);
}

void JackCallInput::start_feed() {
    stop_child(feed_);
    const std::string tag = server_name_ + ".feed" + std::to_string(feed_starts_++);
    Child::Options o;
    o.argv = {KOLMIR_PARENT_GUARD_EXE,
              KOLMIR_AUDIO_FEED_EXE,
              "--file",
              options_.wav.string(),
              "--name",
              options_.device_name,
              "--ports",
              std::to_string(options_.channels),
              "--server",
              server_name_,
              "--wait-server",
              "15"};
    if (options_.loop)
        o.argv.push_back("--loop");
    if (options_.map) {
        std::string list;
        for (int c : *options_.map) {
            if (!list.empty())
                list += ',';
            list += std::to_string(c);
        }
        o.argv.insert(o.argv.end(), {"--map", list});
    }
    o.env = make_env(env());
    o.stdout_path = dir_ / (tag + ".out");
    o.stderr_path = dir_ / (tag + ".err");
    feed_ = std::make_unique<Child>(o);
    const bool ready = eventually(
        [&] {
            return file_text(o.stdout_path).find("[audio-feed] ready") != std::string::npos ||
                   !feed_->running();
        },
        20s);
    if (!ready || !feed_->running()) {
        throw std::runtime_error("kolmir-audio-feed did not come up: " + file_text(o.stderr_path) +
                                 " / jackd: " + file_text(dir_ / (server_name_ + ".jackd.err")));
    }
}

bool JackCallInput::wait_until_listed(AudioLayer& layer, std::chrono::milliseconds timeout) const {
    const auto seen = [&] {
        try {
            return layer.find_input_device(options_.device_name).name == options_.device_name;
        } catch (const AudioError&) {
            return false;
        }
    };
    if (seen())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        layer.refresh_devices();
        if (seen())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void JackCallInput::stop_feed() {
    stop_child(feed_);
}

void run_program(const std::vector<std::string>& argv, const fs::path& work_dir, double timeout_s) {
    static std::atomic<int> counter{0};
    const fs::path err = work_dir / ("run" + std::to_string(counter++) + ".err");
    Child::Options o;
    o.argv = argv;
    o.argv[0] = program(argv[0]);
    o.env = make_env({});
    o.stdout_path = work_dir / "run.out";
    o.stderr_path = err;
    Child child(o);
    const auto code = child.wait(std::chrono::milliseconds(static_cast<long>(timeout_s * 1000)));
    if (!code || *code != 0) {
        throw std::runtime_error(argv[0] + " failed (" +
                                 (code ? std::to_string(*code) : std::string("time-out")) +
                                 "): " + file_text(err));
    }
}

fs::path make_speech_wav(const fs::path& dir, const std::string& call_text,
                         const std::string& mic_text, double tail_s) {
    const fs::path call_raw = dir / "call_raw.wav", mic_raw = dir / "mic_raw.wav";
    const fs::path call = dir / "call48.wav", mic = dir / "mic48.wav";
    const fs::path out = dir / "speech_3ch.wav";
    run_program({"flite", "-voice", "kal16", "-t", call_text, "-o", call_raw.string()}, dir);
    run_program({"flite", "-voice", "kal16", "-t", mic_text, "-o", mic_raw.string()}, dir);
    const std::string pad = std::to_string(tail_s);
    for (const auto& [in, to] : {std::pair{call_raw, call}, std::pair{mic_raw, mic}}) {
        run_program({"sox", in.string(), "-e", "floating-point", "-b", "32", "-c", "1", to.string(),
                     "rate", "48000", "pad", "0", pad},
                    dir);
    }
    // -M merges the inputs as channels; the shorter one is padded with silence.
    run_program({"sox", "-M", call.string(), call.string(), mic.string(), "-e", "floating-point",
                 "-b", "32", out.string()},
                dir);
    return out;
}

}  // namespace kolmir::audio::testing
