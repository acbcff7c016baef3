// Nothing lost, nothing duplicated: a queue of transcripts drained by orchestrators that are
// killed with SIGKILL at random moments of their sync passes, against a backend that fails at
// random (refusals, time-outs, dropped connections, answers lost after the transcript was
// stored).
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <map>
#include <random>

#include "backend_stand_in.h"
#include "kolmir/test_support.h"
#include "local_stores.h"
#include "transcript_buffer.h"

namespace kolmir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackendStandIn;
using testing::Child;
using testing::TempDir;

TEST(SyncReliability, KilledOrchestratorsDrainTheQueueWithoutLossOrDuplicates) {
    TempDir dir;
    BackendStandIn backend(dir.path());
    const fs::path data = dir.path() / "data";
    constexpr int transcripts = 200;
    {
        TranscriptBuffer buffer(data / "buffer.db");
        for (int i = 0; i < transcripts; ++i) {
            NewTranscript t;
            t.entity_id = "ent-" + std::to_string(i % 7);
            t.submitter_email = BackendStandIn::DEMO_EMAIL;
            t.captured_start = "2025-06-01T10:" + std::to_string(i) + "Z";
            t.captured_end = "2025-06-01T11:" + std::to_string(i) + "Z";
            t.source_device = "reliability";
            t.segments = Json::array({{{"channel", 0}, {"text", "row " + std::to_string(i)}}});
            buffer.enqueue(t);
        }
    }
    LocalStores(data).save_session(
        Json{{"token", backend.login_token()}, {"user", nullptr}, {"email", "x"}});
    backend.random_faults({{"probability", 0.25},
                           {"seed", 20261214},
                           {"paths", {"/ingest"}},
                           {"kinds",
                            {"status", "drop", "delay", "not_json", "process_then_status",
                             "process_then_delay", "process_then_drop"}},
                           {"delay_ms", 1500}});

    const auto pending_rows = [&] {
        TranscriptBuffer buffer(data / "buffer.db");
        return buffer.pending().size();
    };
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> kill_after_ms(50, 2500);
    int runs = 0;
    while (pending_rows() > 0) {
        ASSERT_LT(++runs, 120) << "the queue does not drain";
        // Every start runs a sync pass once serving; it is killed wherever it happens to be.
        Child::Options options;
        options.argv = {ORCHESTRATOR_EXE};
        options.env = testing::make_env(
            {{"HOME", (dir.path() / "home").string()},
             {"KOLMIR_DATA_DIR", data.string()},
             {"KOLMIR_SERVER_URL", backend.url()},
             {"KOLMIR_BACKEND_TIMEOUT_S", "0.5"},
             {"KOLMIR_ORCHESTRATOR_PORT", std::to_string(testing::free_port())}},
            {"XDG_DATA_HOME"});
        options.stdout_path = dir.path() / "orchestrator-out.txt";
        options.stderr_path = dir.path() / "orchestrator-err.txt";
        Child orchestrator(options);
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(rng)));
        orchestrator.signal(SIGKILL);
        ASSERT_TRUE(orchestrator.wait(10s));
    }

    // Every row synced, carrying the id the backend gave its key; the backend holds exactly one
    // submission per key.
    std::map<std::string, std::string> server_ids;
    for (const auto& s : backend.submissions()) {
        const auto key = s["idem_key"].get<std::string>();
        EXPECT_EQ(server_ids.count(key), 0u) << "duplicate submission for " << key;
        server_ids[key] = s["submission_id"].get<std::string>();
    }
    TranscriptBuffer buffer(data / "buffer.db");
    const auto rows = buffer.all();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(transcripts));
    EXPECT_EQ(server_ids.size(), rows.size());
    for (const auto& row : rows) {
        EXPECT_EQ(row.status, "synced") << row.id;
        ASSERT_EQ(server_ids.count(row.idem_key), 1u) << row.id;
        EXPECT_EQ(row.submission_id, server_ids[row.idem_key]) << row.id;
    }
    // The run really went through failures and kills, or it proved nothing.
    const Json random = backend.admin("GET", "/admin/faults").json()["random"];
    EXPECT_GT(random["faults_injected"].get<int>(), 20);
    EXPECT_GT(runs, 2);
    std::cout << "drained in " << runs << " orchestrator runs; " << random["faults_injected"]
              << " faults over " << random["requests_seen"] << " uploads\n";
}

}  // namespace
}  // namespace kolmir
