/*
 * Drives a PulseAudio server as a child process and controls it by running pactl against its
 * socket. Each module and default is noted in modules_ or defaults_ before its pactl command runs,
 * which lets restart() replay them into a fresh server after kill(). Tone threads stand apart from
 * that replay: they keep retrying the same socket path and pick up again by themselves.
 * tone_level_db() is the measuring end, telling how strong a tone is in recorded samples.
 */
#include "pulse_test_server.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <vector>

#ifndef KOLMIR_PARENT_GUARD_EXE
#error "KOLMIR_PARENT_GUARD_EXE must name the parent guard"
#endif

namespace kolmir::audio::testing {

namespace fs = std::filesystem;
using kolmir::testing::Child;
using kolmir::testing::eventually;
using kolmir::testing::make_env;
using kolmir::testing::read_file;
using namespace std::chrono_literals;

namespace {

constexpr int RATE = 16000;
constexpr int FRAGMENT = RATE / 50;  // 20 ms

std::string text_of(const fs::path& path) {
    return fs::exists(path) ? read_file(path) : std::string();
}

// 20 ms of a sine of `hz` at half scale, continuing from `phase`.
std::vector<std::int16_t> sine_fragment(double hz, double& phase) {
    // 16000 / 50 gives 320 samples. The phase is wrapped at 2π and handed back through the
    // reference, so the next fragment starts where this one ended and the tone has no clicks at
    // the joins.
    std::vector<std::int16_t> out(FRAGMENT);
    const double step = 2 * std::numbers::pi * hz / RATE;
    for (auto& sample : out) {
        sample = static_cast<std::int16_t>(16383 * std::sin(phase));
        phase = std::fmod(phase + step, 2 * std::numbers::pi);
    }
    return out;
}

// The outer single quotes keep a description with blanks together as one module argument, and the
// inner double quotes delimit the property's value. The text goes in unescaped, so it must hold
// neither kind of quote mark.
std::string quoted_description(const char* key, const std::string& description) {
    return std::string(key) + "='device.description=\"" + description + "\"'";
}

}  // namespace

// A thread that keeps a tone going into an output through a playback stream (reconnecting while
// the server is away).
struct PulseTestServer::Feeder {
    std::atomic<bool> stop{false};
    std::thread thread;

    // A std::thread destroyed while joinable ends the program, so the thread is joined here. The
    // wait is short while the server runs: the loops look at `stop` after each 20 ms fragment or
    // 100 ms pause.
    ~Feeder() {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

    void play(std::string server, std::string output, double hz) {
        // The strings are captured by copy because the thread outlives this call. `this` is
        // captured for `stop`, so the Feeder must stay at one address, which the unique_ptr in
        // feeders_ ensures when that vector grows.
        thread = std::thread([this, server, output, hz] {
            double phase = 0;
            pa_sample_spec format{PA_SAMPLE_S16LE, RATE, 1};
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            // The target length counts bytes: 1600 samples of 2 bytes are 3200 bytes, or 100 ms.
            // The fields set to -1 leave the choice to the server.
            attr.tlength = static_cast<std::uint32_t>(RATE / 10 * 2);  // 100 ms
            attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
            while (!stop) {
                int error = 0;
                pa_simple* s = pa_simple_new(server.c_str(), "kolmir-test-tone", PA_STREAM_PLAYBACK,
                                             output.c_str(), "tone", &format, nullptr, &attr, &error);
                if (s == nullptr) {
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                while (!stop) {
                    const auto fragment = sine_fragment(hz, phase);
                    // The write blocks once the server's buffer is full, and that alone paces the
                    // loop to real time. A failure means the connection is gone: the stream is
                    // freed and the outer loop connects anew, with the phase carried over.
                    if (pa_simple_write(s, fragment.data(), fragment.size() * 2, &error) < 0)
                        break;
                }
                pa_simple_free(s);
            }
        });
    }

};

PulseTestServer::PulseTestServer(const fs::path& work_dir) : dir_(work_dir / "pulse") {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run" / "pulse");
    // The server gets this folder as XDG_RUNTIME_DIR, which has to be accessible to its owner only
    // (mode 0700).
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    start_server();
}

PulseTestServer::~PulseTestServer() {
    // The tone threads end first, while the server still drains their writes. Stopped the other
    // way round, they would go back to reconnecting until told to stop.
    feeders_.clear();
    if (server_) {
        server_->signal(SIGTERM);
        server_->wait(10s);
    }
}

std::string PulseTestServer::address() const {
    return "unix:" + (dir_ / "native").string();
}

std::vector<std::pair<std::string, std::string>> PulseTestServer::env() const {
    return {{"PULSE_SERVER", address()}};
}

void PulseTestServer::start_server() {
    // starts_ numbers the log, so a restart writes pa1.log and leaves the pa0.log of the first run
    // in place.
    const std::string log = (dir_ / ("pa" + std::to_string(starts_++) + ".log")).string();
    Child::Options o;
    o.argv = {KOLMIR_PARENT_GUARD_EXE,
              "pulseaudio",
              "-n",
              "--daemonize=no",
              "--exit-idle-time=-1",
              "--disallow-exit",
              "--use-pid-file=no",
              "--log-target=file:" + log,
              "-L",
              "module-native-protocol-unix socket=" + (dir_ / "native").string() +
                  " auth-anonymous=1"};
    o.env = make_env({{"HOME", (dir_ / "home").string()},
                      {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                      {"PULSE_RUNTIME_PATH", (dir_ / "run" / "pulse").string()}},
                     {"PULSE_SERVER"});
    o.stdout_path = dir_ / "pa.out";
    o.stderr_path = dir_ / "pa.out";
    // A server killed with SIGKILL cannot remove its socket file, and a unix socket cannot be
    // bound to a path that already exists.
    fs::remove(dir_ / "native");
    server_ = std::make_unique<Child>(o);
    const bool up = eventually(
        [&] {
            // A child that has already exited ends the wait at once instead of using up the 20 s.
            // `up` is then true as well, which is why running() is asked again below.
            if (!server_->running())
                return true;
            try {
                pactl({"info"});
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        20s);
    if (!up || !server_->running()) {
        throw std::runtime_error("the test sound server did not come up: " + text_of(log) +
                                 text_of(dir_ / "pa.out"));
    }
}

std::string PulseTestServer::pactl(const std::vector<std::string>& args) const {
    static std::atomic<int> counter{0};
    // The counter is shared by all fixtures in the process and atomic, so calls made at the same
    // time write to different files.
    const int n = counter++;
    const fs::path out = dir_ / ("pactl" + std::to_string(n) + ".out");
    const fs::path err = dir_ / ("pactl" + std::to_string(n) + ".err");
    Child::Options o;
    o.argv = {"/usr/bin/pactl"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = make_env(env());
    o.stdout_path = out;
    o.stderr_path = err;
    Child child(o);
    const auto code = child.wait(10s);
    std::string text = text_of(out);
    const std::string problem = text_of(err);
    // Both files have been read by now and go before the exit code is judged, so a failing command
    // leaves none behind.
    fs::remove(out);
    fs::remove(err);
    if (!code || *code != 0) {
        std::string what;
        for (const auto& a : args)
            what += " " + a;
        throw std::runtime_error("pactl" + what + " failed: " + problem);
    }
    return text;
}

Json PulseTestServer::list(const std::string& what) const {
    return Json::parse(pactl({"-f", "json", "list", what}));
}

std::vector<std::string> PulseTestServer::modules() const {
    std::vector<std::string> out;
    for (const auto& m : list("modules"))
        out.push_back(m["name"].get<std::string>() + " " + m["argument"].get<std::string>());
    return out;
}

void PulseTestServer::load(const std::vector<std::string>& module_args) {
    std::vector<std::string> args{"load-module"};
    args.insert(args.end(), module_args.begin(), module_args.end());
    pactl(args);
}

void PulseTestServer::add_output(const std::string& name, const std::string& description) {
    // The entry is noted before loading and passed on as separate arguments. For name "out" and
    // description "Desk" they are module-null-sink, sink_name=out and
    // sink_properties='device.description="Desk"'.
    modules_.push_back({"module-null-sink", "sink_name=" + name,
                        quoted_description("sink_properties", description)});
    load(modules_.back());
}

// A virtual source over the monitor of a null sink the tone plays into: an input that is no
// monitor and keeps the latency asked of it, as a real microphone. (A pipe source fed by the
// test, and a sine source, deliver in blocks of up to seconds, which no microphone does.)
void PulseTestServer::add_microphone(const std::string& name, const std::string& description,
                                     double hz) {
    const std::string feed = name + "_feed";
    // The feed sink has to exist before the virtual source, whose master is that sink's monitor.
    // For "mic" these are mic_feed and mic_feed.monitor. modules_ keeps the same order for
    // restart().
    modules_.push_back({"module-null-sink", "sink_name=" + feed,
                        quoted_description("sink_properties", "Feed " + name)});
    load(modules_.back());
    modules_.push_back({"module-virtual-source", "source_name=" + name,
                        "master=" + feed + ".monitor", "channels=1",
                        quoted_description("source_properties", description)});
    load(modules_.back());
    if (hz > 0)
        play(feed, hz);
}

void PulseTestServer::play(const std::string& output, double hz) {
    feeders_.push_back(std::make_unique<Feeder>());
    feeders_.back()->play(address(), output, hz);
}

void PulseTestServer::set_default_output(const std::string& name) {
    // Command and name are stored as two neighbouring entries, which restart() reads back in
    // pairs. Repeated calls add pairs, and on replay the last one for a command wins.
    defaults_.push_back("set-default-sink");
    defaults_.push_back(name);
    pactl({"set-default-sink", name});
}

void PulseTestServer::set_default_input(const std::string& name) {
    defaults_.push_back("set-default-source");
    defaults_.push_back(name);
    pactl({"set-default-source", name});
}

void PulseTestServer::kill() {
    // The guard's child is the server itself: kill that one, the guard then ends with it.
    const std::string children = text_of("/proc/" + std::to_string(server_->pid()) + "/task/" +
                                         std::to_string(server_->pid()) + "/children");
    std::istringstream in(children);
    pid_t server = 0;
    // The file lists child pids separated by blanks, and the first is taken. It reads as empty
    // when the guard is gone or has no child, and the extraction then fails.
    if (!(in >> server) || server <= 0)
        throw std::runtime_error("the test sound server is not running");
    ::kill(server, SIGKILL);
    server_->wait(10s);
}

void PulseTestServer::restart() {
    // Starts a server without stopping a running one, so kill() comes first. Modules are loaded
    // before the defaults are set, since the defaults name sinks and sources that those modules
    // create.
    start_server();
    for (const auto& module : modules_)
        load(module);
    // Written as i + 1 < size so that an empty list does not underflow. Four entries give i = 0
    // and 2.
    for (std::size_t i = 0; i + 1 < defaults_.size(); i += 2)
        pactl({defaults_[i], defaults_[i + 1]});
}

double tone_level_db(const std::string& pcm, int channel, double hz, int rate) {
    // A frame is two 16-bit samples, 4 bytes, so channel 1 starts 2 bytes into it. Bytes of an
    // incomplete last frame are ignored.
    const std::size_t frames = pcm.size() / 4;
    if (frames == 0)
        return -200;
    const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double s1 = 0, s2 = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        std::int16_t sample;
        std::memcpy(&sample, pcm.data() + 4 * f + 2 * channel, 2);
        const double s0 = sample / 32768.0 + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A sine of amplitude A over N frames yields a magnitude of about A * N / 2, hence the factor
    // 2 / N. Half scale gives 0.5, about -6.0 dB. Rounding can push the power slightly below zero,
    // so it is clamped before the root, and the floor of 1e-10 gives -200 dB, the same as for
    // empty input.
    const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames);
    return 20 * std::log10(std::max(amplitude, 1e-10));
}

}  // namespace kolmir::audio::testing
