// scripts/demo-stack.sh, the run command's stack, with the programs of this build: which
// stand-ins it starts, what the app it starts is given, and that Ctrl+C or the app's end stops
// everything. Headless (the app is the orchestrator alone), on free ports, with a private home.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "kolmir/json.h"
#include "kolmir/test_support.h"

namespace kolmir::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc != nullptr ? ::readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)),
                               std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) {
            out.push_back(pid);
        }
    }
    if (proc != nullptr) {
        ::closedir(proc);
    }
    return out;
}

std::string command_line(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// The environment of a running process.
std::map<std::string, std::string> environment_of(pid_t pid) {
    std::map<std::string, std::string> env;
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string entry; std::getline(in, entry, '\0');) {
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    return env;
}

// Every descendant this test process still has (orphans come to it: it is their subreaper),
// reaped or killed, by their command lines.
std::vector<std::string> leftovers() {
    // Orphans that ended already (the stop's guard and its sleep, killed by the stack) are reaped
    // as they come; only what is still running after a moment counts.
    eventually(
        [] {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return children_of(::getpid()).empty();
        },
        3s);
    std::vector<std::string> found;
    for (pid_t pid : children_of(::getpid())) {
        found.push_back(command_line(pid));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return found;
}

class DemoStack : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        fs::create_directories(home());
        fs::create_directories(dir.path() / "tmp");
    }
    void TearDown() override {
        stack.reset();
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }

    fs::path home() const { return dir.path() / "home"; }
    fs::path config_json() const { return home() / ".local/share/KOLMIR/config.json"; }
    std::string output() const { return read_file(dir.path() / "out.txt"); }

    // Runs the stack like a job in a terminal (its own process group) with the settings `env`
    // on top of a private, headless environment.
    void start(const std::vector<std::pair<std::string, std::string>>& env,
               const std::vector<std::string>& args = {}) {
        std::vector<std::pair<std::string, std::string>> all{
            {"HOME", home().string()},
            {"TMPDIR", (dir.path() / "tmp").string()},
            {"KOLMIR_DEMO_BACKEND_PORT", "0"},
            {"KOLMIR_ORCHESTRATOR_PORT", std::to_string(orchestrator_port)},
            {"KOLMIR_DEV_DEMO_PASSWORD", "demo password for the stack test"},
        };
        all.insert(all.end(), env.begin(), env.end());
        Child::Options o;
        o.argv = {"/bin/bash", KOLMIR_TEST_DEMO_STACK, KOLMIR_TEST_BUILD_DIR};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = make_env(all, {"DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "KOLMIR_SERVER_URL",
                               "DEEPGRAM_API_KEY", "KOLMIR_AUDIO_DEVICE", "KOLMIR_SIM_MAC",
                               "KOLMIR_DATA_DIR", "SSL_CERT_FILE", "KOLMIR_PLATFORM",
                               "KOLMIR_REAL_AUDIO", "PULSE_SERVER"});
        o.stdout_path = dir.path() / "out.txt";
        o.stderr_path = dir.path() / "out.txt";
        o.own_process_group = true;
        stack = std::make_unique<Child>(o);
    }

    // Waits for an output line matching `pattern`; returns its first group (or the match).
    std::string wait_for_output(const std::string& pattern, std::chrono::seconds timeout = 120s) {
        const std::regex re(pattern);
        std::smatch m;
        std::string text;
        const bool seen = eventually(
            [&] {
                text = output();
                return std::regex_search(text, m, re) || !stack->running();
            },
            timeout);
        if (!seen || m.empty()) {
            ADD_FAILURE() << "no line matching " << pattern << " in:\n" << text;
            return {};
        }
        return m.size() > 1 ? m[1].str() : m[0].str();
    }

    TempDir dir;
    std::uint16_t orchestrator_port = free_port();
    std::unique_ptr<Child> stack;

    void bring_up_and_stop(const std::string& platform);
};

// Which stand-ins a run needs, from the environment and config.json (where a non-empty value
// wins, as in the orchestrator): the build targets it names.
TEST_F(DemoStack, EachStandInIsLeftOutWhenItsRealCounterpartIsConfigured) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> env;
        std::string config;  // config.json, or none
        std::set<std::string> targets;
        bool macos_path = true;  // KOLMIR_PLATFORM=macos in the environment
    };
    const std::set<std::string> all{"orchestrator", "kolmir-backend-dev", "kolmir-stt-dev",
                                    "kolmir-audio-feed", "kolmir-sim-mac"};
    const auto without = [&](std::initializer_list<const char*> names) {
        std::set<std::string> out = all;
        for (const char* n : names)
            out.erase(n);
        return out;
    };
    const Case cases[] = {
        {"nothing configured", {}, "", all},
        {"backend in the environment",
         {{"KOLMIR_SERVER_URL", "https://b.example"}},
         "",
         without({"kolmir-backend-dev"})},
        {"backend in config.json",
         {},
         R"({"KOLMIR_SERVER_URL": "https://b.example"})",
         without({"kolmir-backend-dev"})},
        {"key in the environment", {{"DEEPGRAM_API_KEY", "k"}}, "", without({"kolmir-stt-dev"})},
        {"key in config.json", {}, R"({"DEEPGRAM_API_KEY": "k"})", without({"kolmir-stt-dev"})},
        {"audio device in the environment",
         {{"KOLMIR_AUDIO_DEVICE", "USB Mic"}},
         "",
         without({"kolmir-audio-feed", "kolmir-sim-mac"})},
        {"audio device in config.json",
         {},
         R"({"KOLMIR_AUDIO_DEVICE": "USB Mic"})",
         without({"kolmir-audio-feed", "kolmir-sim-mac"})},
        {"empty values count as unset",
         {{"DEEPGRAM_API_KEY", ""}},
         R"({"KOLMIR_SERVER_URL": "", "KOLMIR_AUDIO_DEVICE": 5})",
         all},
        {"config.json that is not JSON", {}, "{", all},
        {"simulated Mac switched off", {{"KOLMIR_SIM_MAC", "0"}}, "", without({"kolmir-sim-mac"})},
        {"a graphical session runs the staged app",
         {{"DISPLAY", ":99"}},
         "",
         [&] {
             std::set<std::string> s = without({"orchestrator"});
             s.insert("stage");
             return s;
         }()},
        {"the user's own sound server", {{"KOLMIR_REAL_AUDIO", "1"}}, "",
         without({"kolmir-audio-feed", "kolmir-sim-mac"})},
        {"the Linux path (the default here): its sound server needs nothing built",
         {},
         "",
         without({"kolmir-audio-feed", "kolmir-sim-mac"}),
         false},
        {"the macOS path chosen in config.json",
         {},
         R"({"KOLMIR_PLATFORM": "macos"})",
         all,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ignored;
        fs::remove(config_json(), ignored);
        if (!c.config.empty()) {
            fs::create_directories(config_json().parent_path());
            write_file(config_json(), c.config);
        }
        Child::Options o;
        o.argv = {"/bin/bash", KOLMIR_TEST_DEMO_STACK, "--targets"};
        std::vector<std::pair<std::string, std::string>> env{{"HOME", home().string()}};
        if (c.macos_path)
            env.emplace_back("KOLMIR_PLATFORM", "macos");
        env.insert(env.end(), c.env.begin(), c.env.end());
        o.env = make_env(env, {"DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "KOLMIR_SERVER_URL",
                               "DEEPGRAM_API_KEY", "KOLMIR_AUDIO_DEVICE", "KOLMIR_SIM_MAC",
                               "KOLMIR_PLATFORM", "KOLMIR_REAL_AUDIO"});
        o.stdout_path = dir.path() / "targets.txt";
        Child targets(o);
        ASSERT_EQ(targets.wait(30s), 0);
        std::set<std::string> got;
        std::istringstream lines(read_file(dir.path() / "targets.txt"));
        for (std::string line; std::getline(lines, line);) {
            got.insert(line);
        }
        EXPECT_EQ(got, c.targets);
    }
}

// The whole road on loopback, then Ctrl+C in the terminal: SIGINT to the whole process group. On
// the Linux path (the default here) the audio is a private sound server; on the macOS path a JACK
// device and the simulated Mac.
TEST_F(DemoStack, BringsUpEveryStandInForTheAppAndCtrlCStopsEverything) {
    for (const std::string platform : {"linux", "macos"}) {
        SCOPED_TRACE(platform);
        ASSERT_NO_FATAL_FAILURE(bring_up_and_stop(platform));
        stack.reset();
        fs::remove(dir.path() / "out.txt");
    }
}

void DemoStack::bring_up_and_stop(const std::string& platform) {
    start(platform == "linux" ? std::vector<std::pair<std::string, std::string>>{}
                              : std::vector<std::pair<std::string, std::string>>{
                                    {"KOLMIR_PLATFORM", platform}});
    const std::string serving =
        wait_for_output(R"(\[orchestrator\] serving .* on http://127\.0\.0\.1:(\d+))");
    ASSERT_EQ(serving, std::to_string(orchestrator_port)) << output();
    const std::string password = wait_for_output(R"(sign in as demo@kolmir\.dev / ([^\n]+)\n)", 5s);
    EXPECT_EQ(password, "demo password for the stack test");

    // The printed sign-in works, and the demo account comes with entities to pick.
    const auto signed_in =
        http_post(orchestrator_port, "/auth/login",
                  Json{{"email", "demo@kolmir.dev"}, {"password", password}}.dump());
    ASSERT_EQ(signed_in.status, 200u) << signed_in.body;
    const auto entities = http_get(orchestrator_port, "/entities");
    ASSERT_EQ(entities.status, 200u) << entities.body;
    EXPECT_GE(entities.json().size(), 3u) << entities.body;

    // A healthy setup: the sound server (or the simulated Mac) is ready and the speech stand-in's
    // key is configured.
    const Json report = http_get(orchestrator_port, "/health/full").json();
    EXPECT_EQ(report["overall"], "ok") << report.dump(2);
    EXPECT_EQ(report["first_run"], false);
    EXPECT_EQ(report["checks"][2]["name"], platform == "linux" ? "sound_server" : "macos_helpers");
    // "Call Input" is the sound server's pair (or the JACK feed), through the orchestrator's own
    // device list.
    const std::string devices = http_get(orchestrator_port, "/audio/devices").body;
    EXPECT_NE(devices.find("\"Call Input\""), std::string::npos) << devices;

    // What the orchestrator was given: the speech stand-in's address and key, and a CA bundle of
    // the system's CAs followed by the stand-in's test CA.
    pid_t orchestrator = 0;
    for (pid_t pid : children_of(stack->pid())) {
        if (command_line(pid).find("orchestrator/orchestrator") != std::string::npos) {
            orchestrator = pid;
        }
    }
    ASSERT_NE(orchestrator, 0) << "the orchestrator is not the stack's child";
    auto env = environment_of(orchestrator);
    EXPECT_EQ(env["KOLMIR_PLATFORM"], platform);
    if (platform == "linux") {
        // The run's own server only, never the user's.
        EXPECT_TRUE(std::regex_match(env["PULSE_SERVER"],
                                     std::regex(R"(unix:.*/kolmir-run\.[^/]+/pulse/native)")))
            << env["PULSE_SERVER"];
        EXPECT_EQ(env.count("JACK_DEFAULT_SERVER"), 0u);
    } else {
        EXPECT_EQ(env.count("PULSE_SERVER"), 0u);
        EXPECT_FALSE(env["JACK_DEFAULT_SERVER"].empty());
    }
    EXPECT_TRUE(std::regex_match(env["KOLMIR_DEEPGRAM_URL"],
                                 std::regex(R"(wss://127\.0\.0\.1:\d+/v1/listen)")))
        << env["KOLMIR_DEEPGRAM_URL"];
    EXPECT_EQ(env["DEEPGRAM_API_KEY"].size(), 32u);
    const std::string bundle = read_file(env["SSL_CERT_FILE"]);
    const std::string system = read_file("/etc/ssl/certs/ca-certificates.crt");
    ASSERT_GT(bundle.size(), system.size());
    EXPECT_EQ(bundle.substr(0, system.size()), system);
    EXPECT_NE(bundle.find("BEGIN CERTIFICATE", system.size()), std::string::npos);
    // The key lives in the environment only, never in the user's settings file.
    EXPECT_FALSE(fs::exists(config_json()) &&
                 read_file(config_json()).find(env["DEEPGRAM_API_KEY"]) != std::string::npos);

    const auto pressed = Clock::now();
    stack->signal_group(SIGINT);
    const auto status = stack->wait(15s);
    const auto took = Clock::now() - pressed;
    ASSERT_TRUE(status.has_value()) << "the stack did not end:\n" << output();
    EXPECT_EQ(*status, 130) << output();
    EXPECT_LT(took, 10s);
    EXPECT_NE(output().find("[orchestrator] shutdown complete"), std::string::npos) << output();
    // The run's folder (the simulated Mac, the CA, the call's sound) is gone with it.
    for (const auto& entry : fs::directory_iterator(dir.path() / "tmp")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("kolmir-run.")) << entry.path();
    }
}

// Closing the app (here: an app that ends on its own) stops the stand-ins too; the app got the
// addresses of those that run, and its exit status is the stack's.
TEST_F(DemoStack, TheAppEndingStopsTheStandInsAndGivesItsStatus) {
    const fs::path seen = dir.path() / "app-env.txt";
    start({{"DEEPGRAM_API_KEY", "a real key"}, {"KOLMIR_AUDIO_DEVICE", "USB Mic"}},
          {"--", "/bin/sh", "-c", "env > '" + seen.string() + "'; exit 3"});
    ASSERT_EQ(stack->wait(60s), 3) << output();
    const std::string env = read_file(seen);
    EXPECT_TRUE(
        std::regex_search(env, std::regex(R"(\nKOLMIR_SERVER_URL=http://127\.0\.0\.1:\d+\n)")))
        << env;
    // The real key and device are the app's own; nothing of the speech stand-in is added.
    EXPECT_NE(env.find("\nDEEPGRAM_API_KEY=a real key\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("KOLMIR_DEEPGRAM_URL="), std::string::npos) << env;
    EXPECT_EQ(env.find("JACK_DEFAULT_SERVER="), std::string::npos) << env;
    EXPECT_EQ(env.find("KOLMIR_SIM_MAC_STATE="), std::string::npos) << env;
    EXPECT_EQ(env.find("PULSE_SERVER="), std::string::npos) << env;
    EXPECT_NE(output().find("[run] speech-to-text: the configured Deepgram key"),
              std::string::npos);
    EXPECT_NE(output().find("[run] audio: the configured device \"USB Mic\""), std::string::npos);
}

}  // namespace
}  // namespace kolmir::testing
