// A backend out of reach (one that accepts and never answers, or a closed port) never holds up
// End call, "Retry now" or the start: a sync pass stops at the first upload that got no answer,
// and the start-up pass runs beside the serving service.
#include <gtest/gtest.h>

#include "kolmir/hostile_peer.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "running_service.h"

namespace kolmir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostilePeer;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

NewTranscript transcript(const std::string& start) {
    NewTranscript t;
    t.entity_id = "ent-1";
    t.submitter_email = "e@kolmir.dev";
    t.captured_start = start;
    t.captured_end = start + "-end";
    t.segments = Json::array({{{"channel", 0}, {"speaker", "team"}, {"text", "hello"}}});
    return t;
}

std::string synthetic_body(const std::string& start) {
    return Json{{"entity_id", "ent-1"},
                {"captured_start", start},
                {"captured_end", start + "-end"},
                {"segments", Json::array()}}
        .dump();
}

std::vector<std::int64_t> attempts_of(TranscriptBuffer& buffer,
                                      const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> out;
    for (const auto id : ids)
        out.push_back(buffer.get(id)->attempts);
    return out;
}

// With three calls queued, storing a fourth (as End call does) and "Retry now" each make one
// attempt, on the oldest row, and answer within about one time-out (3 s here; unfixed, every
// row waited out its own: 12 s). The other rows keep their state and attempt counts.
TEST(UnreachableBackend, APassStopsAtTheFirstUploadThatGotNoAnswer) {
    HostilePeer silent([](const HostilePeer::Received&, HostilePeer::Connection& c) { c.hold(); });
    struct Case {
        const char* name;
        std::string url;
        const char* error;  // what the one error says after "network error: "
    };
    const Case cases[] = {
        {"accepts and never answers", silent.url(), "Timeout was reached"},
        {"refuses connections", "http://127.0.0.1:" + std::to_string(testing::free_port()),
         "Couldn't connect to server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Settings settings;
        settings.set("KOLMIR_DATA_DIR", (dir.path() / "data").string());
        settings.set("KOLMIR_SERVER_URL", c.url);
        settings.set("KOLMIR_BACKEND_TIMEOUT_S", "3");
        testing::RunningService service(settings);
        TranscriptBuffer& buffer = service.api().buffer();
        std::vector<std::int64_t> ids;
        for (const char* start : {"q1", "q2", "q3"})
            ids.push_back(buffer.enqueue(transcript(start)).id);
        const std::size_t held_before = silent.received().size();

        struct Pass {
            const char* target;
            std::string body;
            const char* result;  // where the answer holds the pass's result
        };
        const Pass passes[] = {{"/dev/ingest-synthetic", synthetic_body("new"), "sync"},
                               {"/sync/retry", "", "result"}};
        for (std::size_t i = 0; i < std::size(passes); ++i) {
            const auto& p = passes[i];
            SCOPED_TRACE(p.target);
            const auto begin = Clock::now();
            const auto res = testing::http_post(service.port(), p.target, p.body);
            EXPECT_LT(Clock::now() - begin, 6s);
            ASSERT_EQ(res.status, 200u) << res.body;
            const Json result = res.json()[p.result];
            EXPECT_EQ(result["attempted"], 1);
            EXPECT_EQ(result["synced"], 0);
            EXPECT_EQ(result["still_queued"], 4);  // untried rows are still queued
            EXPECT_EQ(result["failed"], 0);
            ASSERT_EQ(result["errors"].size(), 1u) << result;
            const std::string error = result["errors"][0];
            EXPECT_EQ(error.rfind("submission " + std::to_string(ids[0]) + ": network error: " +
                                      c.error,
                                  0),
                      0u)
                << error;
            const auto i_attempts = static_cast<std::int64_t>(i + 1);
            EXPECT_EQ(attempts_of(buffer, ids), (std::vector<std::int64_t>{i_attempts, 0, 0}));
            EXPECT_FALSE(buffer.get(ids[1])->last_error.has_value());
        }
        if (c.url == silent.url()) {
            EXPECT_EQ(silent.received().size() - held_before, 2u);  // one upload per pass
        }
        silent.release();  // lets the held connections go before the next case
    }
}

// An answer, even a server error, is about its own row only: the pass goes on after it.
TEST(UnreachableBackend, AnErrorAnswerCountsAgainstItsRowAndThePassGoesOn) {
    std::atomic<int> uploads{0};
    HostilePeer backend([&uploads](const HostilePeer::Received&, HostilePeer::Connection& c) {
        const bool first = uploads++ == 0;
        c.send(first ? HostilePeer::answer(500, "application/json",
                                           R"({"error": {"code": "boom", "message": "down"}})")
                     : HostilePeer::answer(200, "application/json", R"({"submission_id": "s"})"));
    });
    TempDir dir;
    Settings settings;
    settings.set("KOLMIR_DATA_DIR", (dir.path() / "data").string());
    settings.set("KOLMIR_SERVER_URL", backend.url());
    testing::RunningService service(settings);
    TranscriptBuffer& buffer = service.api().buffer();
    std::vector<std::int64_t> ids;
    for (const char* start : {"q1", "q2", "q3"})
        ids.push_back(buffer.enqueue(transcript(start)).id);

    const auto res = testing::http_post(service.port(), "/sync/retry", "");
    ASSERT_EQ(res.status, 200u) << res.body;
    const Json result = res.json()["result"];
    EXPECT_EQ(result["attempted"], 3);
    EXPECT_EQ(result["synced"], 2);
    EXPECT_EQ(result["still_queued"], 1);
    EXPECT_EQ(result["errors"],
              Json::array({"submission " + std::to_string(ids[0]) + ": 500 boom: down"}));
    EXPECT_EQ(attempts_of(buffer, ids), (std::vector<std::int64_t>{1, 0, 0}));
    EXPECT_EQ(buffer.get(ids[2])->status, "synced");
}

// Signed in with calls pending and a backend that never answers: the service answers at once
// (unfixed, the start-up pass held the start for a time-out per row, 30 s here), and a stop
// while the pass waits ends the service within its grace period; the pass, left to finish on its
// own, records its one attempt and touches nothing else.
TEST(UnreachableBackend, TheStartIsNotHeldAndAStopWhileThePassWaitsIsClean) {
    HostilePeer silent([](const HostilePeer::Received&, HostilePeer::Connection& c) { c.hold(); });
    TempDir dir;
    const fs::path data = dir.path() / "data";
    std::vector<std::int64_t> ids;
    {
        TranscriptBuffer buffer(data / "buffer.db");
        for (const char* start : {"q1", "q2", "q3"})
            ids.push_back(buffer.enqueue(transcript(start)).id);
    }
    LocalStores(data).save_session(Json{{"token", "t"}, {"user", nullptr}, {"email", "e"}});
    Settings settings;
    settings.set("KOLMIR_DATA_DIR", data.string());
    settings.set("KOLMIR_SERVER_URL", silent.url());
    settings.set("KOLMIR_BACKEND_TIMEOUT_S", "10");
    LocalApiService::Options options;
    options.shutdown_grace = 300ms;

    const auto begin = Clock::now();
    auto service = std::make_unique<testing::RunningService>(settings, nullptr, options);
    const auto health = testing::http_get(service->port(), "/health");
    EXPECT_LT(Clock::now() - begin, 5s);  // in milliseconds in practice; the time-out is 10 s
    ASSERT_EQ(health.status, 200u);
    EXPECT_EQ(health.json()["sync"]["queued"], 3);
    // The pass runs meanwhile: its first upload waits on the backend.
    ASSERT_TRUE(testing::eventually([&] { return silent.received().size() == 1; }, 5s));

    const auto stop_begin = Clock::now();
    EXPECT_FALSE(service->stop());  // the pass was still running: abandoned, not awaited
    EXPECT_LT(Clock::now() - stop_begin, 3s);
    silent.release();  // the held upload ends now (no answer) rather than at its time-out
    service.reset();   // waits for the pass to end; nothing of it may outlive the service

    TranscriptBuffer buffer(data / "buffer.db");
    EXPECT_EQ(attempts_of(buffer, ids), (std::vector<std::int64_t>{1, 0, 0}));
    EXPECT_EQ(silent.received().size(), 1u);
}

}  // namespace
}  // namespace kolmir
