// Setup & Health on the Linux desktop: the five checks over what the sound server reports, against
// a private PulseAudio server, no server, and a server that accepts and never answers; and the
// route serving them when the platform is Linux.
#include "linux_checks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "kolmir/settings.h"
#include "pulse_test_server.h"
#include "running_service.h"

namespace kolmir::health {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Json row(const HealthReport& report, const std::string& name) {
    for (const auto& c : report.checks) {
        if (c.name == name)
            return to_json(c);
    }
    return nullptr;
}

audio::SoundServerState healthy() {
    audio::SoundServerState s;
    s.server_name = "pulseaudio";
    s.server_version = "16.1";
    s.default_output = "alsa_output.pci.analog-stereo";
    s.default_input = "alsa_input.pci.analog-stereo";
    s.outputs = {{0, "alsa_output.pci.analog-stereo", "Built-in Audio Analog Stereo",
                  "alsa_output.pci.analog-stereo.monitor"}};
    s.inputs = {{0, "alsa_output.pci.analog-stereo.monitor",
                 "Monitor of Built-in Audio Analog Stereo", 2, 48000, true},
                {1, "alsa_input.pci.analog-stereo", "Built-in Audio Analog Stereo", 2, 48000,
                 false}};
    return s;
}

TEST(LinuxChecks, EachRowFollowsWhatTheServerReports) {
    const Json no_mic_remedy = "Connect a microphone or headset, then Re-check.";
    const Json no_output_remedy = "Connect speakers or headphones, then Re-check.";
    struct Case {
        const char* label;
        std::optional<audio::SoundServerState> server;
        Json sound_server, microphone, call_audio;  // status and detail of each row
    };
    auto monitor_as_input = healthy();
    monitor_as_input.default_input = "alsa_output.pci.analog-stereo.monitor";
    auto no_input = healthy();
    no_input.default_input = "";
    auto no_output = healthy();
    no_output.default_output = "";
    auto gone_output = healthy();
    gone_output.default_output = "bluez_output.headset";  // named, but not among the outputs
    const Json ok_server = {"ok", "pulseaudio 16.1."};
    const Json ok_mic = {"ok", "Using Built-in Audio Analog Stereo."};
    const Json ok_call = {"ok", "Captured from Built-in Audio Analog Stereo."};
    const Json no_mic = {"error", "No microphone found."};
    const Json no_call = {"error", "No output device found \u2014 call audio can't be captured."};
    const Case cases[] = {
        {"healthy", healthy(), ok_server, ok_mic, ok_call},
        {"no server",
         std::nullopt,
         {"error", "No sound server answered \u2014 start PipeWire or PulseAudio, then Re-check."},
         no_mic,
         no_call},
        {"the default input is a monitor", monitor_as_input, ok_server, no_mic, ok_call},
        {"no default input", no_input, ok_server, no_mic, ok_call},
        {"no default output", no_output, ok_server, ok_mic, no_call},
        {"the default output is not listed", gone_output, ok_server, ok_mic, no_call},
    };
    Settings settings;
    settings.set("DEEPGRAM_API_KEY", "k");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const HealthReport report = build_linux_report(settings, c.server);
        std::vector<std::string> names;
        for (const auto& check : report.checks)
            names.push_back(check.name);
        EXPECT_EQ(names, (std::vector<std::string>{"orchestrator", "key_deepgram_api_key",
                                                   "sound_server", "microphone", "call_audio"}));
        const auto status_detail = [&](const std::string& name) {
            const Json r = row(report, name);
            return Json{r["status"], r["detail"]};
        };
        EXPECT_EQ(status_detail("sound_server"), c.sound_server);
        EXPECT_EQ(status_detail("microphone"), c.microphone);
        EXPECT_EQ(status_detail("call_audio"), c.call_audio);
        EXPECT_EQ(row(report, "sound_server")["label"], "Sound server");
        EXPECT_EQ(row(report, "microphone")["label"], "Microphone");
        EXPECT_EQ(row(report, "call_audio")["label"], "Call audio");
        for (const char* name : {"sound_server", "microphone", "call_audio"})
            EXPECT_EQ(row(report, name)["auto_fixable"], false) << name;
        EXPECT_EQ(row(report, "sound_server")["remedy"], nullptr);
        EXPECT_EQ(row(report, "microphone")["remedy"],
                  c.microphone[0] == "ok" ? Json(nullptr) : no_mic_remedy);
        EXPECT_EQ(row(report, "call_audio")["remedy"],
                  c.call_audio[0] == "ok" ? Json(nullptr) : no_output_remedy);
        const bool all_ok = c.sound_server[0] == "ok" && c.microphone[0] == "ok" &&
                            c.call_audio[0] == "ok";
        EXPECT_EQ(report.overall, all_ok ? "ok" : "error");
        EXPECT_FALSE(report.first_run);
    }
    // Without a key: first run, and the key row as on every platform.
    Settings no_key;
    const HealthReport first = build_linux_report(no_key, healthy());
    EXPECT_TRUE(first.first_run);
    EXPECT_EQ(first.overall, "error");
    EXPECT_EQ(row(first, "key_deepgram_api_key")["status"], "error");
}

// A listening socket that accepts and never says a word: the server that hangs.
class SilentSocket {
  public:
    explicit SilentSocket(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 8) != 0) {
            throw std::runtime_error("cannot listen on " + path.string());
        }
    }
    ~SilentSocket() { ::close(fd_); }

  private:
    int fd_ = -1;
};

TEST(LinuxChecks, ARealServerNoServerAndAHangingServer) {
    kolmir::testing::TempDir dir;
    audio::testing::PulseTestServer server(dir.path());
    server.add_output("speakers", "Speakers");
    server.add_microphone("mic", "Desk Microphone", 660);
    server.set_default_output("speakers");
    server.set_default_input("mic");
    const Json info = Json::parse(server.pactl({"-f", "json", "info"}));

    Settings settings;
    settings.set("DEEPGRAM_API_KEY", "k");
    settings.set("PULSE_SERVER", server.address());
    HealthReport report = linux_full_check(settings, audio::SOUND_SERVER_LIMIT);
    EXPECT_EQ(report.overall, "ok");
    EXPECT_EQ(row(report, "sound_server")["detail"],
              info["server_name"].get<std::string>() + " " +
                  info["server_version"].get<std::string>() + ".");
    EXPECT_EQ(row(report, "microphone")["detail"], "Using Desk Microphone.");
    EXPECT_EQ(row(report, "call_audio")["detail"], "Captured from Speakers.");

    // The microphone unplugged: the default input falls back to a monitor.
    server.pactl({"unload-module", "module-virtual-source"});
    report = linux_full_check(settings, audio::SOUND_SERVER_LIMIT);
    EXPECT_EQ(row(report, "microphone")["status"], "error");
    EXPECT_EQ(row(report, "call_audio")["status"], "ok");

    const auto bounded = [&](const std::string& address) {
        settings.set("PULSE_SERVER", address);
        const auto started = std::chrono::steady_clock::now();
        const HealthReport r = linux_full_check(settings, audio::SOUND_SERVER_LIMIT);
        EXPECT_LE(std::chrono::steady_clock::now() - started, 2s) << address;
        for (const char* name : {"sound_server", "microphone", "call_audio"})
            EXPECT_EQ(row(r, name)["status"], "error") << address << " " << name;
    };
    bounded("unix:" + (dir.path() / "nobody-here").string());
    SilentSocket silent(dir.path() / "silent");
    bounded("unix:" + (dir.path() / "silent").string());
}

// The route serves the five checks when the platform is Linux, and the six of the macOS path
// when it is macos, whatever system runs it.
TEST(LinuxChecks, TheReportRouteFollowsThePlatformSetting) {
    kolmir::testing::TempDir dir;
    audio::testing::PulseTestServer server(dir.path());
    server.add_output("speakers", "Speakers");
    server.set_default_output("speakers");
    for (const auto& [platform, count] : {std::pair{"linux", 5u}, std::pair{"macos", 6u}}) {
        Settings settings;
        settings.set("KOLMIR_DATA_DIR", (dir.path() / platform).string());
        settings.set("KOLMIR_PLATFORM", platform);
        settings.set("PULSE_SERVER", server.address());
        settings.set("PATH", (dir.path() / "empty-bin").string());
        kolmir::testing::RunningService service(settings);
        const auto res = kolmir::testing::http_get(service.port(), "/health/full");
        ASSERT_EQ(res.status, 200u) << res.body;
        const Json checks = res.json()["checks"];
        EXPECT_EQ(checks.size(), count) << platform << ": " << checks.dump(2);
        EXPECT_EQ(checks[2]["name"], platform == std::string("linux") ? "sound_server"
                                                                       : "macos_helpers");
    }
}

}  // namespace
}  // namespace kolmir::health
