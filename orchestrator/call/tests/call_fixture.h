#pragma once
// The real local API service, signed in, over a scripted "Call Input" device, the scripted
// speech-to-text stand-in and the simulated Mac (whose swift rebuilds the aggregate). With
// `mirror_aggregate`, the scripted device appears and vanishes with the simulated Mac's "Call
// Input": the swift run that rebuilds it waits until the device set matches before it returns,
// as a rebuild on a real Mac returns with the device there.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_test_support.h"
#include "kolmir/json.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "running_service.h"
#include "scripted_backend.h"
#include "sim_mac_fixture.h"
#include "stt_stand_in.h"

namespace kolmir::call::testing {

using audio::testing::ScriptedDevice;
using audio::testing::ScriptedFeed;
using audio::testing::ScriptedMachine;
using kolmir::testing::HttpResult;

inline constexpr const char* DEVICE = "Call Input";
inline constexpr const char* EMAIL = "me@example.com";

// A 3-channel device feed of constant blocks every 100 ms. With `stall_after`, the first stream
// opened on it stops delivering after that many blocks (the stream stays open, as a stalled
// device's does); later streams deliver normally.
ScriptedFeed paced_feed(std::optional<std::size_t> stall_after = std::nullopt);

// A scripted result: {"at", "channel", "transcript", "is_final", "start", "duration",
// "confidence"}; `at` may be "close" (sent when the client asks to close).
Json result(Json at, int channel, const std::string& transcript, bool is_final = true,
            double start = 0, double duration = 0, double confidence = 0.9);

class CallServiceFixture {
  public:
    struct Options {
        Json script = Json{{"results", Json::array()}};
        bool device_present = true;
        ScriptedFeed feed = paced_feed();
        bool signed_in = true;
        bool with_key = true;
        bool mirror_aggregate = false;
    };

    explicit CallServiceFixture(Options options);
    ~CallServiceFixture();

    HttpResult start(const std::string& entity_id = "ent-1");
    HttpResult stop();
    HttpResult post(const std::string& target, const std::string& body);
    std::uint16_t port() const { return service_->port(); }
    LocalApiService& api() { return service_->api(); }
    // Shuts the service down (as a signal does) and waits; true when every request finished.
    bool shutdown() { return service_->stop(); }

    // The stand-in's connection records, and those whose handshake was accepted.
    std::vector<Json> connections();
    std::vector<Json> accepted_connections();
    // Records of the usage ledger.
    std::vector<Json> ledger_records() const;
    // Rows of the transcript buffer's journal and submissions (read through a connection of
    // the test's own).
    std::size_t journal_rows() const;
    // The buffer's rows (newest first).
    std::vector<Submission> stored() { return api().buffer().all(); }
    // Swift runs of the aggregate rebuild so far.
    std::size_t rebuilds() const;
    // Removes the device from the scripted machine (and the simulated Mac's aggregate).
    void unplug();

    LogRecorder log;
    kolmir::testing::TempDir dir;
    Settings settings;
    std::shared_ptr<ScriptedMachine> machine = ScriptedMachine::create();
    std::unique_ptr<kolmir::testing::SimulatedMac> mac;
    std::unique_ptr<stt::testing::SttStandIn> stt;

  private:
    void mirror_loop();
    void sync_device_with_mac();

    Options options_;
    bool device_added_ = false;  // mirror thread (or the constructor before it starts)
    std::atomic<bool> quit_{false};
    std::thread mirror_;
    std::unique_ptr<kolmir::testing::RunningService> service_;
};

}  // namespace kolmir::call::testing
