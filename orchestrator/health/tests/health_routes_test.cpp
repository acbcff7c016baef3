// The four Setup & Health routes through the real local API service and the simulated Mac.
#include <gtest/gtest.h>

#include "kolmir/settings.h"
#include "loopback_server.h"
#include "running_service.h"
#include "sim_mac_fixture.h"

namespace kolmir {
namespace {

namespace fs = std::filesystem;
using testing::SimulatedMac;

// One simulated Mac for the whole program: the swift command is found once per process, so its
// folder must outlive every test. Each test starts from a fresh state.
class HealthRoutesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { mac = new SimulatedMac(); }
    static void TearDownTestSuite() {
        delete mac;
        mac = nullptr;
    }
    void SetUp() override {
        mac->set_state(sim::fresh_mac());
        fs::remove(mac->state_path().string() + ".events");
        for (const auto& name : mac->tmp_files())
            fs::remove_all(mac->tmp() / name);
        mac->configure(settings);
        settings.set("KOLMIR_DATA_DIR", (dir.path() / "data").string());
    }
    void start() {
        service = std::make_unique<testing::RunningService>(settings);
        port = service->port();
    }
    testing::HttpResult get(const std::string& target) { return testing::http_get(port, target); }
    testing::HttpResult post(const std::string& target, const std::string& body) {
        return testing::http_post(port, target, body);
    }
    Json checks_by_name() {
        Json by_name = Json::object();
        for (const auto& c : get("/health/full").json().at("checks"))
            by_name[c.at("name")] = c;
        return by_name;
    }

    static SimulatedMac* mac;
    testing::TempDir dir;
    Settings settings;
    std::unique_ptr<testing::RunningService> service;
    std::uint16_t port = 0;
};

SimulatedMac* HealthRoutesTest::mac = nullptr;

TEST_F(HealthRoutesTest, FullReportThenFixesThenTheFixedReport) {
    start();
    auto res = get("/health/full");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), "application/json");
    Json report = res.json();
    EXPECT_EQ(report.at("overall"), "error");
    EXPECT_EQ(report.at("first_run"), true);
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"overall", "first_run", "checks"}));
    ASSERT_EQ(report.at("checks").size(), 6u);
    for (const auto& c : report.at("checks")) {
        std::vector<std::string> check_keys;
        for (const auto& [key, value] : c.items())
            check_keys.push_back(key);
        EXPECT_EQ(check_keys, (std::vector<std::string>{"name", "label", "status", "detail",
                                                        "auto_fixable", "remedy"}));
    }

    res = post("/health/fix", R"({"action": "create_multi_output"})");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(
        res.body,
        R"({"ok":true,"message":"Created 'Call Output' (combining MacBook Air Speakers + BlackHole 2ch).","requires_recheck":true,"manual_steps":null})");
    res = post("/health/fix", R"({"action": "set_system_output"})");
    EXPECT_EQ(res.json().at("message"), "System output switched to Call Output.");
    ASSERT_EQ(post("/config", R"({"deepgram_api_key": "dg-key"})").status, 200);

    report = get("/health/full").json();
    EXPECT_EQ(report.at("overall"), "ok");
    EXPECT_EQ(report.at("first_run"), false);
    EXPECT_EQ(report.at("checks")[4].at("detail"), "Detected: Call Output");
    EXPECT_EQ(report.at("checks")[5].at("detail"), "Routed to Call Output.");
}

TEST_F(HealthRoutesTest, FixRefusesUnknownActionsAndBadBodies) {
    start();
    auto res = post("/health/fix", R"({"action": "Create_Multi_Output"})");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"detail":"unknown action: Create_Multi_Output"})");
    for (const char* body : {R"({})", R"({"action": 3})", "not json"}) {
        EXPECT_EQ(post("/health/fix", body).status, 422) << body;
    }
    EXPECT_EQ(get("/health/fix").status, 405);
    res = post("/health/fix", R"({"action": "open_audio_midi"})");
    EXPECT_EQ(
        res.body,
        R"({"ok":true,"message":"Opened Audio MIDI Setup.","requires_recheck":true,"manual_steps":null})");
    EXPECT_TRUE(mac->events("swift", "run").empty());
}

TEST_F(HealthRoutesTest, AScriptPastItsLimitEndsInTheGeneric500WithItsFileGone) {
    settings.set("KOLMIR_HEALTH_TIME_SCALE", "0.02");  // 20 s becomes 0.4 s
    mac->update([](sim::SimState& s) { s.failures.hang = {"swift"}; });
    start();
    const auto res = post("/health/fix", R"({"action": "set_system_output"})");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.header("content-type").rfind("text/plain", 0), 0u);
    const auto runs = mac->events("swift", "run");
    ASSERT_EQ(runs.size(), 1u);
    const fs::path script = runs[0].at("args")[0].get<std::string>();
    EXPECT_EQ(script.parent_path(), mac->tmp());
    EXPECT_EQ(script.extension(), ".swift");
    EXPECT_FALSE(fs::exists(script));
    EXPECT_TRUE(mac->tmp_files().empty());
}

TEST_F(HealthRoutesTest, InstallAnswersWithTheInstallResult) {
    const std::string body = sim::package_bytes({});
    testing::LoopbackServer source([&](const http::Request&) {
        return testing::answer(200, body, "application/octet-stream");
    });
    settings.set("KOLMIR_BLACKHOLE_PKG_URL", source.url("/pkg"));
    start();
    const auto res = post("/health/install-blackhole", "");
    ASSERT_EQ(res.status, 200);
    const Json result = res.json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "message", "pkg_path", "walkthrough"}));
    EXPECT_EQ(result.at("ok"), true);
    EXPECT_EQ(result.at("pkg_path"), (mac->tmp() / "BlackHole2ch_installer.pkg").string());
    EXPECT_EQ(result.at("walkthrough").size(), 5u);
}

TEST_F(HealthRoutesTest, AdviseValidatesItsBodyAndAnswersEmptyWithoutAKey) {
    testing::LoopbackServer api([](const http::Request&) {
        return testing::answer(
            200, R"({"content":[{"type":"text","text":"Install the Command Line Tools."}]})",
            "application/json");
    });
    settings.set("ANTHROPIC_BASE_URL", api.url(""));
    start();
    auto res = post("/health/advise", R"({"issue_name": "macos_helpers", "detail": "x"})");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"advice":""})");
    EXPECT_TRUE(api.requests().empty());

    settings.set("ANTHROPIC_API_KEY", "sk-test");
    EXPECT_EQ(post("/health/advise", R"({"issue_name": "macos_helpers"})").status, 422);
    EXPECT_TRUE(api.requests().empty());
    res = post("/health/advise", R"({"issue_name": "macos_helpers", "detail": "x"})");
    EXPECT_EQ(res.body, R"({"advice":"Install the Command Line Tools."})");
}

}  // namespace
}  // namespace kolmir
