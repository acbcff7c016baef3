// GET /audio/devices and POST /audio/device against the scripted device set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "running_service.h"
#include "scripted_backend.h"

namespace kolmir {
namespace {

namespace fs = std::filesystem;
using audio::testing::ScriptedDevice;
using audio::testing::ScriptedMachine;

ScriptedDevice device(std::string name, int channels, double rate = 48000) {
    ScriptedDevice d;
    d.name = std::move(name);
    d.in_channels = channels;
    d.sample_rate = rate;
    return d;
}

class AudioRoutesTest : public ::testing::Test {
  protected:
    void start() {
        settings.set("KOLMIR_DATA_DIR", (dir.path() / "data").string());
        LocalApiService::Options options;
        options.audio_backend = machine->factory();
        service = std::make_unique<testing::RunningService>(settings, nullptr, options);
        port = service->port();
    }
    fs::path config_path() const { return dir.path() / "data" / "config.json"; }
    testing::HttpResult choose(const std::string& body) {
        return testing::http_post(port, "/audio/device", body);
    }

    testing::TempDir dir;
    Settings settings;
    std::shared_ptr<ScriptedMachine> machine = ScriptedMachine::create();
    std::unique_ptr<testing::RunningService> service;
    std::uint16_t port = 0;
};

TEST_F(AudioRoutesTest, DeviceListWithTheConfiguredName) {
    machine->add_device(device("Speakers", 0));
    machine->add_device(device("Mono Mic", 1, 44100));
    machine->add_device(device("Call Input", 3));
    start();
    auto res = testing::http_get(port, "/audio/devices");
    ASSERT_EQ(res.status, 200u);
    EXPECT_EQ(res.json(), Json::parse(R"({"devices": [
        {"index": 1, "name": "Mono Mic", "channels": 1, "sample_rate": 44100,
         "compatible": false, "ideal": false},
        {"index": 2, "name": "Call Input", "channels": 3, "sample_rate": 48000,
         "compatible": true, "ideal": true}], "selected": "Call Input"})"));

    settings.set("KOLMIR_AUDIO_DEVICE", "Not Listed Anywhere");
    EXPECT_EQ(testing::http_get(port, "/audio/devices").json()["selected"], "Not Listed Anywhere");
}

TEST_F(AudioRoutesTest, AudioLayerThatCannotComeUpIsReportedAndTriedAgain) {
    machine->add_device(device("Call Input", 3));
    machine->fail_initialize("PortAudio could not start");
    start();
    auto res = testing::http_get(port, "/audio/devices");
    ASSERT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, R"({"devices":[],"selected":null,"error":"PortAudio could not start"})");
    machine->fail_initialize(std::nullopt);
    res = testing::http_get(port, "/audio/devices");
    EXPECT_EQ(res.json()["devices"].size(), 1u);
}

TEST_F(AudioRoutesTest, ChoosingADeviceSavesTheTrimmedNameAndAppliesIt) {
    machine->add_device(device("Mono Mic", 1));
    machine->add_device(device("Call Input", 3));
    machine->add_device(device("USB Headset Pro", 2));
    start();
    testing::write_file(config_path(), R"({"DEEPGRAM_API_KEY": "kept"})");

    auto res = choose(R"({"device_name": "  headset  "})");  // matched by substring
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(res.body, R"({"ok":true,"device_name":"headset"})");
    EXPECT_EQ(settings.get("KOLMIR_AUDIO_DEVICE"), "headset");
    EXPECT_EQ(Json::parse(testing::read_file(config_path())),
              Json::parse(R"({"DEEPGRAM_API_KEY": "kept", "KOLMIR_AUDIO_DEVICE": "headset"})"));
    struct stat st {};
    ASSERT_EQ(stat(config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::http_get(port, "/audio/devices").json()["selected"], "headset");
}

TEST_F(AudioRoutesTest, RefusalsLeaveTheSettingAndTheFileAlone) {
    machine->add_device(device("Mono Mic", 1));
    machine->add_device(device("Call Input", 3));
    start();
    struct Case {
        std::string body;
        unsigned status;
        std::string detail_prefix;  // empty: a 422 list
    };
    const Case cases[] = {
        {R"({"device_name": "  "})", 400, "device_name is empty"},
        {R"({"device_name": ""})", 400, "device_name is empty"},
        {R"({"device_name": "Studio Desk"})", 400,
         "device not found: Audio input device 'Studio Desk' not found. Open the Setup & Health "
         "panel in KOLMIR to pick from available devices, or set KOLMIR_AUDIO_DEVICE env var. "
         "Visible 2+ channel inputs: 'Call Input'"},
        {R"({"device_name": "Mono Mic"})", 400, "device not found: Audio input device 'Mono Mic'"},
        {R"({})", 422, ""},
        {R"({"device_name": 3})", 422, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto res = choose(c.body);
        EXPECT_EQ(res.status, c.status) << res.body;
        if (c.detail_prefix.empty()) {
            EXPECT_TRUE(res.json()["detail"].is_array());
        } else {
            const std::string detail = res.json()["detail"];
            EXPECT_EQ(detail.rfind(c.detail_prefix, 0), 0u) << detail;
        }
    }
    EXPECT_FALSE(settings.get("KOLMIR_AUDIO_DEVICE"));
    EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(AudioRoutesTest, DeviceCreatedAfterTheLastRefreshIsNotAcceptedUntilTheNextOne) {
    machine->add_device(device("Microphone", 2));
    start();
    ASSERT_EQ(testing::http_get(port, "/audio/devices").json()["devices"].size(), 1u);
    machine->add_device(device("Call Input", 3));  // e.g. an aggregate device rebuilt just now
    EXPECT_EQ(testing::http_get(port, "/audio/devices").json()["devices"].size(), 1u);
    auto res = choose(R"({"device_name": "Call Input"})");
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.json()["detail"].get<std::string>().rfind("device not found: ", 0), 0u);

    service->api().audio().refresh_devices();  // what the next call start does
    EXPECT_EQ(testing::http_get(port, "/audio/devices").json()["devices"].size(), 2u);
    EXPECT_EQ(choose(R"({"device_name": "Call Input"})").status, 200u);
}

}  // namespace
}  // namespace kolmir
