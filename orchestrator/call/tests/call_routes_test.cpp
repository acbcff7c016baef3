// The call routes in the local API, over the scripted devices: the refusals and the idle status,
// and an event stream opened with no call running that the shutdown ends (it must not hold up
// the request drain).
#include <gtest/gtest.h>

#include <thread>

#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "running_service.h"
#include "scripted_backend.h"

namespace kolmir {
namespace {

using namespace std::chrono_literals;
using audio::testing::constant_feed;
using audio::testing::ScriptedDevice;
using audio::testing::ScriptedMachine;

class CallRoutesTest : public ::testing::Test {
  protected:
    CallRoutesTest() {
        settings.set("KOLMIR_DATA_DIR", (dir.path() / "data").string());
        settings.set("KOLMIR_USAGE_LOG_DIR", (dir.path() / "usage").string());
        settings.set("KOLMIR_SERVER_URL", "http://127.0.0.1:9");
        ScriptedDevice device;
        device.name = "Call Input";
        device.feed = constant_feed({0.1f, 0.1f}, 100ms);
        machine->add_device(device);
        LocalApiService::Options options;
        options.audio_backend = machine->factory();
        service = std::make_unique<testing::RunningService>(settings, nullptr, options);
        port = service->port();
    }

    testing::TempDir dir;
    Settings settings;
    std::shared_ptr<ScriptedMachine> machine = ScriptedMachine::create();
    std::unique_ptr<testing::RunningService> service;
    std::uint16_t port = 0;
};

TEST_F(CallRoutesTest, Refusals) {
    struct Case {
        const char* target;
        std::string body;
        unsigned status;
        const char* detail;
    };
    const Case cases[] = {
        {"/call/start", R"({"entity_id": "e-1"})", 401, "not logged in"},
        {"/call/stop", "", 400, "no active session"},
        {"/call/stop", R"({"anything": 1})", 400, "no active session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto res = testing::http_post(port, c.target, c.body);
        EXPECT_EQ(res.status, c.status) << res.body;
        EXPECT_EQ(res.json().value("detail", ""), c.detail) << res.body;
    }
    EXPECT_EQ(machine->streams_opened(), 0u);  // nothing was opened for the signed-out start
    // No call: a page that loads now shows "Start call".
    const auto status = testing::http_get(port, "/call/status");
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(status.json(), (Json{{"active", false}}));
}

TEST_F(CallRoutesTest, IdleEventStreamEndsAtShutdown) {
    testing::HttpResult stream;
    std::thread reader([&] { stream = testing::http_get(port, "/call/stream"); });
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(service->stop());  // every request, the stream too, finished in time
    reader.join();
    EXPECT_EQ(stream.status, 200u);
    EXPECT_EQ(stream.header("content-type"), "text/event-stream");
    EXPECT_EQ(stream.body, "");
}

}  // namespace
}  // namespace kolmir
