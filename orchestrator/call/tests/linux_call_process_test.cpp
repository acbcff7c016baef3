// The real orchestrator process on the Linux desktop's path (KOLMIR_PLATFORM=linux) during a
// call on a private PulseAudio server, with the scripted speech stand-in and the stand-in
// backend: the microphone is open only during the call, a switch of the default output keeps
// the speech connection, a server restart is healed within the same call, an orchestrator
// killed outright leaves nothing behind in the server, and the page's stream carries the live
// levels of the pair and the alert of a silent microphone.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "backend_stand_in.h"
#include "kolmir/test_support.h"
#include "live_stream_check.h"
#include "pulse_test_server.h"
#include "stt_stand_in.h"
#include "transcript_buffer.h"

namespace kolmir::call {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audio::testing::PulseTestServer;
using kolmir::testing::BackendStandIn;
using kolmir::testing::Child;
using kolmir::testing::eventually;
using kolmir::testing::http_get;
using kolmir::testing::http_post;
using kolmir::testing::HttpResult;
using kolmir::testing::read_file;
using kolmir::testing::TempDir;
using stt::testing::SttStandIn;

// Every connection hears a final every half second of audio.
SttStandIn::Options steady_finals() {
    Json results = Json::array();
    for (int i = 1; i <= 240; ++i) {
        results.push_back(Json{{"at", i * 0.5},
                               {"channel", i % 2},
                               {"transcript", "word " + std::to_string(i)},
                               {"is_final", true},
                               {"start", i * 0.5 - 0.4},
                               {"duration", 0.3},
                               {"confidence", 0.9}});
    }
    SttStandIn::Options options;
    options.script = Json{{"results", results}};
    return options;
}

int ours(const Json& list) {
    int n = 0;
    for (const auto& item : list)
        n += item["properties"].value("application.name", "") == "KOLMIR";
    return n;
}

class LinuxCallProcessTest : public ::testing::Test {
  protected:
    LinuxCallProcessTest() : backend(dir.path()), stt(dir.path(), steady_finals()) {
        fs::create_directories(data);
        server = std::make_unique<PulseTestServer>(dir.path());
        server->add_output("speakers", "Speakers");
        server->add_output("headset", "Headset");
        server->add_microphone("mic", "Microphone", 660);
        server->set_default_output("speakers");
        server->set_default_input("mic");
        server->play("speakers", 440);
        server->play("headset", 880);
    }

    std::unique_ptr<Child> start_orchestrator() {
        port = kolmir::testing::free_port();
        std::vector<std::pair<std::string, std::string>> env = {
            {"HOME", (dir / "home").string()},
            {"KOLMIR_DATA_DIR", data.string()},
            {"KOLMIR_SERVER_URL", backend.url()},
            {"KOLMIR_ORCHESTRATOR_PORT", std::to_string(port)},
            {"KOLMIR_USAGE_LOG_DIR", (dir / "usage").string()},
            {"DEEPGRAM_API_KEY", SttStandIn::API_KEY},
            {"KOLMIR_DEEPGRAM_URL", stt.url()},
            {"SSL_CERT_FILE", stt.ca_bundle().string()},
            {"KOLMIR_PLATFORM", "linux"},
        };
        for (const auto& e : server->env())
            env.push_back(e);
        Child::Options options;
        options.argv = {ORCHESTRATOR_EXE};
        options.env = kolmir::testing::make_env(
            env, {"XDG_DATA_HOME", "KOLMIR_LIFELINE_FD", "KOLMIR_AUDIO_DEVICE"});
        options.stdout_path = dir / ("orchestrator-" + std::to_string(++launches) + ".txt");
        options.stderr_path = options.stdout_path;
        auto child = std::make_unique<Child>(options);
        EXPECT_TRUE(eventually(
            [&] {
                try {
                    return kolmir::testing::wait_for_port(port, 100ms) &&
                           http_get(port, "/auth/state").status == 200;
                } catch (const std::exception&) {
                    return false;
                }
            },
            30s))
            << logs();
        return child;
    }
    std::string logs() {
        std::string all;
        for (int i = 1; i <= launches; ++i)
            all += read_file(dir / ("orchestrator-" + std::to_string(i) + ".txt"));
        return all;
    }
    void start_call() {
        const Json credentials{{"email", BackendStandIn::DEMO_EMAIL},
                               {"password", BackendStandIn::DEMO_PASSWORD}};
        ASSERT_EQ(http_post(port, "/auth/login", credentials.dump()).status, 200u);
        const HttpResult started =
            http_post(port, "/call/start", Json{{"entity_id", "entity-linux"}}.dump());
        ASSERT_EQ(started.status, 200u) << started.body << logs();
    }
    std::size_t journaled() {
        TranscriptBuffer buffer(data / "buffer.db");
        std::size_t n = 0;
        for (const auto& call : buffer.journaled_calls())
            n += call.segments.size();
        return n;
    }
    std::size_t speech_connections() { return stt.connections()["connections"].size(); }

    TempDir dir;
    fs::path data = dir / "data";
    BackendStandIn backend;
    SttStandIn stt;
    std::unique_ptr<PulseTestServer> server;
    std::uint16_t port = 0;
    int launches = 0;
};

TEST_F(LinuxCallProcessTest, TheMicrophoneIsOpenOnlyDuringTheCallAndASwitchKeepsItsConnection) {
    const auto modules_before = server->modules();
    auto orchestrator = start_orchestrator();
    // The report and the device list read the server without opening anything.
    const Json report = http_get(port, "/health/full").json();
    EXPECT_EQ(report["checks"][2]["name"], "sound_server") << report.dump(2);
    const Json devices = http_get(port, "/audio/devices").json();
    EXPECT_EQ(devices["devices"][0]["name"], "Call Input") << devices.dump(2);
    EXPECT_EQ(ours(server->list("source-outputs")), 0);

    ASSERT_NO_FATAL_FAILURE(start_call());
    ASSERT_TRUE(eventually([&] { return journaled() >= 2; }, 30s)) << logs();
    EXPECT_EQ(ours(server->list("source-outputs")), 2);
    ASSERT_EQ(speech_connections(), 1u);

    // A headset becomes the default output: the call follows it on the same speech connection.
    server->set_default_output("headset");
    const std::size_t before = journaled();
    ASSERT_TRUE(eventually([&] { return journaled() >= before + 4; }, 30s)) << logs();
    EXPECT_NE(logs().find("[audio] call audio: captured from Headset"), std::string::npos)
        << logs();
    EXPECT_EQ(speech_connections(), 1u) << logs();

    const HttpResult stopped = http_post(port, "/call/stop", "");
    EXPECT_EQ(stopped.status, 200u) << stopped.body;
    EXPECT_TRUE(eventually([&] { return ours(server->list("source-outputs")) == 0; }, 5s));

    // Killed outright during a call: the server drops everything of ours with the connection.
    ASSERT_NO_FATAL_FAILURE(start_call());
    ASSERT_TRUE(eventually([&] { return ours(server->list("source-outputs")) == 2; }, 10s));
    orchestrator->signal(SIGKILL);
    ASSERT_TRUE(orchestrator->wait(10s).has_value());
    EXPECT_TRUE(eventually(
        [&] {
            return ours(server->list("source-outputs")) == 0 &&
                   ours(server->list("clients")) == 0;
        },
        5s));
    EXPECT_EQ(server->modules(), modules_before);
}

TEST_F(LinuxCallProcessTest, ASoundServerRestartIsHealedWithinTheSameCall) {
    auto orchestrator = start_orchestrator();
    ASSERT_NO_FATAL_FAILURE(start_call());
    ASSERT_TRUE(eventually([&] { return journaled() >= 2; }, 30s)) << logs();

    server->kill();
    std::this_thread::sleep_for(2s);
    server->restart();
    // A new pipeline on the server that came back (after the call's back-off).
    const std::size_t before = journaled();
    ASSERT_TRUE(eventually([&] { return journaled() >= before + 4; }, 40s)) << logs();
    EXPECT_NE(logs().find("[audio] sound server connection lost"), std::string::npos) << logs();

    const HttpResult stopped = http_post(port, "/call/stop", "");
    ASSERT_EQ(stopped.status, 200u) << stopped.body << logs();
    orchestrator->signal(SIGTERM);
    EXPECT_EQ(orchestrator->wait(10s).value_or(-1), 0) << logs();
    // One call, one transcript, with the finals from before and after the restart.
    TranscriptBuffer buffer(data / "buffer.db");
    const auto rows = buffer.all();
    ASSERT_EQ(rows.size(), 1u) << logs();
    EXPECT_GE(rows[0].segments.size(), before + 4);
    EXPECT_EQ(rows[0].entity_id, "entity-linux");
}

TEST_F(LinuxCallProcessTest, LiveLevelsAndAMutedMicrophoneAlertReachThePageStream) {
    // The default input hears nothing until the test plays into it.
    server->add_microphone("quiet", "Muted Microphone", 0);
    server->set_default_input("quiet");
    auto orchestrator = start_orchestrator();
    EXPECT_EQ(http_get(port, "/call/status").json(), (Json{{"active", false}}));
    ASSERT_NO_FATAL_FAILURE(start_call());
    const Json status = http_get(port, "/call/status").json();
    EXPECT_EQ(status["active"], true) << status.dump();
    EXPECT_EQ(status["entity_id"], "entity-linux") << status.dump();
    EXPECT_TRUE(status["call_id"].is_number_integer() && status["started_at"].is_number_float())
        << status.dump();

    const auto run = testing::call_through_me_alert(
        port, [&] { return logs(); }, [&] { server->play("quiet_feed", 660); }, 15s);
    ASSERT_TRUE(run.alerted && run.cleared) << logs() << "\nthe stream began:\n"
                                            << run.stream.substr(0, 4000);
    EXPECT_EQ(run.stop_status, 200u);
    EXPECT_EQ(http_get(port, "/call/status").json(), (Json{{"active", false}}));

    // The tone player writes half of full scale: a sine's -9.0 dBFS.
    testing::expect_tone_then_silence_alert(run.stream, -9.0);
    // The transcript's events are there as before, unnamed.
    EXPECT_NE(run.stream.find("data: {\"speaker\": \"me\", \"text\": \"word 1\""),
              std::string::npos);
}

}  // namespace
}  // namespace kolmir::call
