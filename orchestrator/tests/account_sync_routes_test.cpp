// Sign-in, entities and the transcript queue end to end: the real service over HTTP, talking to
// the real stand-in backend.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backend_stand_in.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "running_service.h"
#include "sync_engine.h"

namespace kolmir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackendStandIn;
using testing::HttpResult;
using testing::TempDir;

Json segments(int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) {
        list.push_back({{"channel", i % 2},
                        {"speaker", i % 2 ? "me" : "team"},
                        {"text", "line " + std::to_string(i)},
                        {"ts_start", i * 1.5},
                        {"ts_end", i * 1.5 + 1.0},
                        {"confidence", 0.9}});
    }
    return list;
}

Json synthetic(const std::string& start, int n_segments = 2) {
    return {{"entity_id", "ent-1"},
            {"captured_start", start},
            {"captured_end", start + "-end"},
            {"segments", segments(n_segments)}};
}

class AccountAndSyncRoutes : public ::testing::Test {
  protected:
    void SetUp() override {
        settings.set("KOLMIR_DATA_DIR", (dir.path() / "data").string());
        settings.set("KOLMIR_SERVER_URL", backend.url() + "/");
        settings.set("KOLMIR_BACKEND_TIMEOUT_S", "1");
        service = std::make_unique<testing::RunningService>(settings);
    }
    LocalApiService& api() { return service->api(); }
    HttpResult get(const std::string& target) { return testing::http_get(service->port(), target); }
    HttpResult post(const std::string& target, const Json& body) {
        return testing::http_post(service->port(), target, body.dump());
    }
    HttpResult sign_in() {
        return post("/auth/login",
                    {{"email", "Demo@Kolmir.dev"}, {"password", BackendStandIn::DEMO_PASSWORD}});
    }

    TempDir dir;
    BackendStandIn backend{dir.path()};
    Settings settings;
    std::unique_ptr<testing::RunningService> service;
};

TEST_F(AccountAndSyncRoutes, SignInStoresTheSessionButNeverThePassword) {
    const auto res = sign_in();
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["ok"], true);
    EXPECT_EQ(res.json()["user"]["email"], BackendStandIn::DEMO_EMAIL);

    const std::string stored = testing::read_file(dir.path() / "data/session.json");
    const Json session = Json::parse(stored);
    EXPECT_TRUE(session["token"].is_string());
    EXPECT_EQ(session["email"], "Demo@Kolmir.dev");  // exactly as typed
    EXPECT_EQ(stored.find(BackendStandIn::DEMO_PASSWORD), std::string::npos);
    EXPECT_EQ(get("/auth/state").json()["logged_in"], true);
}

TEST_F(AccountAndSyncRoutes, SignInFailuresKeepTheBackendStatusAndStoreNothing) {
    const std::string html = "<html>" + std::string(250, 'z') + "</html>";
    struct Case {
        const char* name;
        std::optional<Json> fault;
        Json body;
        unsigned status;
        std::string detail_prefix;
    };
    const Case cases[] = {
        {"wrong password",
         std::nullopt,
         {{"email", BackendStandIn::DEMO_EMAIL}, {"password", "wrong"}},
         401,
         "401 invalid_credentials: Invalid e-mail or password"},
        {"HTML error page",
         Json{{"path", "/auth/login"},
              {"kind", "status"},
              {"status", 500},
              {"body", html},
              {"content_type", "text/html"}},
         {{"email", "a@b.c"}, {"password", "x"}},
         500,
         "500: " + html.substr(0, 200)},
        {"201 is not a sign-in",
         Json{{"path", "/auth/login"},
              {"kind", "status"},
              {"status", 201},
              {"body", {{"token", "t"}}}},
         {{"email", "a@b.c"}, {"password", "x"}},
         201,
         "201: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault)
            backend.add_fault(*c.fault);
        const auto res = post("/auth/login", c.body);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.json()["detail"].get<std::string>().rfind(c.detail_prefix, 0), 0u)
            << res.body;
        EXPECT_FALSE(fs::exists(dir.path() / "data/session.json"));
    }
    // A stopped backend is a bad gateway with a network error.
    backend.stop();
    const auto res = sign_in();
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.json()["detail"].get<std::string>().rfind("network error: ", 0), 0u);
    // And a body that lacks a field never reaches the backend.
    EXPECT_EQ(post("/auth/login", {{"email", "a@b.c"}}).status, 422);
}

TEST_F(AccountAndSyncRoutes, ASignInReplyWithoutTokenLeavesTheUserSignedOut) {
    backend.add_fault({{"path", "/auth/login"},
                       {"kind", "status"},
                       {"status", 200},
                       {"body", {{"user", {{"id", 1}}}}}});
    const auto res = post("/auth/login", {{"email", "a@b.c"}, {"password", "x"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.json(), (Json{{"ok", true}, {"user", {{"id", 1}}}}));
    EXPECT_EQ(get("/auth/state").json(),
              (Json{{"logged_in", false}, {"user", {{"id", 1}}}, {"email", "a@b.c"}}));
}

TEST_F(AccountAndSyncRoutes, EntitiesAreRelayedWithTheStoredToken) {
    // Signed out: no credentials go out and the backend's refusal comes back with its status.
    auto refused = get("/entities");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.json()["detail"].get<std::string>().rfind("401 unauthorized: ", 0), 0u);
    EXPECT_EQ(backend.requests("/entities").back()["authorization_present"], false);

    ASSERT_EQ(sign_in().status, 200);
    auto created =
        post("/entities", {{"name", "Checkout"}, {"type", "project"}, {"description", nullptr}});
    EXPECT_EQ(created.status, 200);  // the backend's 201 becomes our success
    EXPECT_EQ(created.json()["entity"]["name"], "Checkout");
    EXPECT_EQ(Json::parse(backend.requests("/entities").back()["body"].get<std::string>()),
              (Json{{"name", "Checkout"}, {"type", "project"}}));
    auto listed = get("/entities");
    EXPECT_EQ(listed.status, 200);
    ASSERT_EQ(listed.json().size(), 1u);
    EXPECT_EQ(listed.json()[0]["id"], created.json()["entity"]["id"]);

    EXPECT_EQ(post("/entities", {{"name", "x"}, {"type", 3}}).status, 422);
    backend.stop();
    EXPECT_EQ(get("/entities").status, 502);
}

TEST_F(AccountAndSyncRoutes, TranscriptsQueuedWhileSignedOutGoUpAtSignIn) {
    for (const char* start : {"t1", "t2"}) {
        const auto res = post("/dev/ingest-synthetic", synthetic(start));
        ASSERT_EQ(res.status, 200) << res.body;
        const Json sync = res.json()["sync"];
        EXPECT_EQ(sync["synced"], 0);
        EXPECT_EQ(sync["errors"][0].get<std::string>().rfind("submission ", 0), 0u);
    }
    ASSERT_EQ(sign_in().status, 200);
    const Json status = get("/sync/status").json();
    EXPECT_EQ(status["counts"], (Json{{"queued", 0}, {"synced", 2}, {"failed", 0}}));
    EXPECT_EQ(backend.submissions().size(), 2u);
    // Signed out, the placeholder submitter stood in for the e-mail.
    for (const auto& row : api().buffer().all()) {
        EXPECT_EQ(row.submitter_email, PLACEHOLDER_SUBMITTER);
    }
}

TEST_F(AccountAndSyncRoutes, SyncStatusListsRowsNewestFirstWithSegmentCounts) {
    EXPECT_EQ(get("/sync/status").json(),
              (Json{{"counts", {{"queued", 0}, {"synced", 0}, {"failed", 0}}},
                    {"submissions", Json::array()}}));
    ASSERT_EQ(sign_in().status, 200);
    post("/dev/ingest-synthetic", synthetic("a", 3));
    backend.add_fault({{"path", "/ingest"},
                       {"kind", "status"},
                       {"status", 409},
                       {"body", {{"error", {{"code", "busy"}, {"message", "later"}}}}}});
    post("/dev/ingest-synthetic", synthetic("b", 1));

    const Json status = get("/sync/status").json();
    const Json rows = status["submissions"];
    ASSERT_EQ(rows.size(), 2u);
    const std::vector<std::string> members = {"id",       "entity_id",      "status",
                                              "attempts", "captured_start", "captured_end",
                                              "segments", "submission_id",  "last_error"};
    std::vector<std::string> names;
    for (const auto& [name, value] : rows[0].items())
        names.push_back(name);
    EXPECT_EQ(names, members);
    EXPECT_EQ(rows[0]["captured_start"], "b");
    EXPECT_EQ(rows[0]["status"], "queued");
    EXPECT_EQ(rows[0]["segments"], 1);
    EXPECT_EQ(rows[0]["submission_id"], nullptr);
    EXPECT_EQ(rows[0]["last_error"], "409 busy: later");
    EXPECT_EQ(rows[1]["captured_start"], "a");
    EXPECT_EQ(rows[1]["status"], "synced");
    EXPECT_EQ(rows[1]["segments"], 3);
    EXPECT_EQ(rows[1]["submission_id"], backend.submissions()[0]["submission_id"]);
    EXPECT_EQ(rows[1]["last_error"], nullptr);
    EXPECT_EQ(status["counts"], (Json{{"queued", 1}, {"synced", 1}, {"failed", 0}}));
}

TEST_F(AccountAndSyncRoutes, RetryBringsBackARowThatFailedEightTimes) {
    ASSERT_EQ(sign_in().status, 200);
    backend.add_fault({{"path", "/ingest"}, {"kind", "status"}, {"status", 503}, {"count", 8}});
    auto first = post("/dev/ingest-synthetic", synthetic("r"));
    const auto id = first.json()["buffered_submission_id"];
    for (int i = 2; i <= 7; ++i) {
        const Json result = post("/sync/retry", Json::object()).json()["result"];
        EXPECT_EQ(result["still_queued"], 1) << i;
    }
    // The eighth failure counts the row as failed, no longer as queued, in the same result.
    const Json eighth = post("/sync/retry", Json::object()).json()["result"];
    EXPECT_EQ(eighth["still_queued"], 0);
    EXPECT_EQ(eighth["failed"], 1);
    ASSERT_EQ(eighth["errors"].size(), 1u);
    EXPECT_EQ(eighth["errors"][0].get<std::string>().rfind("submission " + id.dump() + ": 503 ", 0),
              0u);

    const auto retried = post("/sync/retry", Json::object());
    EXPECT_EQ(retried.json(), (Json{{"ok", true},
                                    {"result",
                                     {{"attempted", 1},
                                      {"synced", 1},
                                      {"still_queued", 0},
                                      {"failed", 0},
                                      {"errors", Json::array()}}}}));
    const auto row = api().buffer().get(id.get<std::int64_t>());
    EXPECT_EQ(row->status, "synced");
    EXPECT_EQ(row->attempts, 8);
}

// A backend that is down stops the pass at its first upload; an error answer (here 422) is
// about its own row only and the pass goes on.
TEST_F(AccountAndSyncRoutes, ABackendDownStopsThePassAnErrorAnswerDoesNot) {
    ASSERT_EQ(sign_in().status, 200);
    backend.stop();
    std::vector<std::int64_t> ids;
    for (const char* start : {"x1", "x2", "x3"}) {
        const Json answer = post("/dev/ingest-synthetic", synthetic(start)).json();
        ids.push_back(answer["buffered_submission_id"]);
        const Json down = answer["sync"];
        EXPECT_EQ(down["attempted"], 1);  // the oldest row only
        EXPECT_EQ(down["still_queued"], ids.size());
        ASSERT_EQ(down["errors"].size(), 1u);
        EXPECT_EQ(down["errors"][0].get<std::string>().rfind(
                      "submission " + std::to_string(ids[0]) + ": network error: ", 0),
                  0u)
            << down;
    }
    EXPECT_EQ(api().buffer().get(ids[0])->attempts, 3);
    EXPECT_EQ(api().buffer().get(ids[1])->attempts, 0);
    EXPECT_EQ(api().buffer().get(ids[2])->attempts, 0);

    backend.start();
    backend.add_fault({{"path", "/ingest"}, {"kind", "status"}, {"status", 422}});
    const Json mixed = post("/sync/retry", Json::object()).json()["result"];
    EXPECT_EQ(mixed["attempted"], 3);
    EXPECT_EQ(mixed["synced"], 2);
    EXPECT_EQ(mixed["still_queued"], 1);
    EXPECT_EQ(mixed["errors"].size(), 1u);
    EXPECT_EQ(api().buffer().get(ids[0])->attempts, 4);
}

TEST_F(AccountAndSyncRoutes, TheSameSyntheticBodyTwiceIsOneRowAndOneSubmission) {
    ASSERT_EQ(sign_in().status, 200);
    const auto first = post("/dev/ingest-synthetic", synthetic("same"));
    const auto second = post("/dev/ingest-synthetic", synthetic("same", 5));
    EXPECT_EQ(first.json()["buffered_submission_id"], second.json()["buffered_submission_id"]);
    EXPECT_EQ(first.json()["sync"]["synced"], 1);
    EXPECT_EQ(second.json()["sync"]["attempted"], 0);  // already synced: not sent again
    EXPECT_EQ(api().buffer().all().size(), 1u);
    const Json stored = backend.submissions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["times_seen"], 1);
    EXPECT_EQ(stored[0]["segments"], 2);
    // Signed in, the stored e-mail is the submitter.
    EXPECT_EQ(api().buffer().all()[0].submitter_email, "Demo@Kolmir.dev");
}

TEST_F(AccountAndSyncRoutes, SyntheticBodiesAreValidatedBeforeAnythingIsStored) {
    const Json bad_bodies[] = {
        {{"entity_id", "e"}, {"captured_start", "s"}, {"segments", Json::array()}},
        {{"entity_id", "e"}, {"captured_start", "s"}, {"captured_end", "e"}, {"segments", "x"}},
        {{"entity_id", "e"},
         {"captured_start", "s"},
         {"captured_end", "e"},
         {"segments", Json::array({1})}},
    };
    for (const auto& body : bad_bodies)
        EXPECT_EQ(post("/dev/ingest-synthetic", body).status, 422);
    EXPECT_TRUE(api().buffer().all().empty());

    auto explicit_submitter = synthetic("s");
    explicit_submitter["submitter_email"] = "someone@else.test";
    explicit_submitter["source_device"] = "USB mic";
    post("/dev/ingest-synthetic", explicit_submitter);
    EXPECT_EQ(api().buffer().all()[0].submitter_email, "someone@else.test");
    EXPECT_EQ(api().buffer().all()[0].source_device, "USB mic");
}

// The launch-time pass runs once the service serves, and only with a stored token.
TEST(StartupSync, RunsWhenSignedInAndDefersOtherwise) {
    TempDir dir;
    BackendStandIn backend(dir.path());
    Settings settings;
    settings.set("KOLMIR_DATA_DIR", (dir.path() / "data").string());
    settings.set("KOLMIR_SERVER_URL", backend.url());
    {
        TranscriptBuffer buffer(dir.path() / "data/buffer.db");
        NewTranscript t;
        t.entity_id = "e";
        t.captured_start = "queued-before-start";
        t.segments = segments(1);
        buffer.enqueue(t);
    }
    ::testing::internal::CaptureStdout();
    {
        testing::RunningService service(settings);
        EXPECT_EQ(testing::http_get(service.port(), "/health").json()["sync"]["queued"], 1);
    }
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "[orchestrator] startup: not logged in, deferring sync"),
              std::string::npos);
    EXPECT_TRUE(backend.requests("/ingest").empty());

    LocalStores(dir.path() / "data")
        .save_session(Json{{"token", backend.login_token()}, {"user", nullptr}, {"email", "e"}});
    ::testing::internal::CaptureStdout();
    {
        testing::RunningService service(settings);
        EXPECT_TRUE(testing::eventually(
            [&] {
                return testing::http_get(service.port(), "/health").json()["sync"]["synced"] == 1;
            },
            10s));
    }
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "[orchestrator] startup sync: attempted=1 synced=1 queued=0 failed=0"),
              std::string::npos);

    // A pass that fails outright is logged and the service starts all the same.
    {
        TranscriptBuffer buffer(dir.path() / "data/buffer.db");
        NewTranscript t;
        t.entity_id = "e";
        t.captured_start = "second";
        buffer.enqueue(t);
    }
    backend.add_fault({{"path", "/ingest"}, {"kind", "not_json"}});
    const std::size_t uploads_before = backend.requests("/ingest").size();
    ::testing::internal::CaptureStdout();
    {
        testing::RunningService service(settings);
        EXPECT_EQ(testing::http_get(service.port(), "/health").json()["sync"]["queued"], 1);
        // The pass runs beside the serving service: let it reach the backend before the stop
        // (the service's end then waits for it to finish).
        EXPECT_TRUE(testing::eventually(
            [&] { return backend.requests("/ingest").size() > uploads_before; }, 10s));
    }
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "[orchestrator] startup sync error (will retry later): "),
              std::string::npos);
}

// Sets one column of one row as an older build or a damaged disk could have left it.
void damage_row(const fs::path& db_path, std::int64_t id, const std::string& column,
                const std::string& value) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "UPDATE submissions SET " + column + " = ?1 WHERE id = " + std::to_string(id);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// A row whose stored segments cannot be read never makes the queue fail for everyone: it is
// kept, listed, not sent, and its failed attempt says why; the rows around it sync. An error
// text with invalid bytes, as older builds stored it, still reads.
TEST(DamagedRows, NeverBlockTheStatusTheRetryOrTheStartUpSync) {
    TempDir dir;
    BackendStandIn backend(dir.path());
    Settings settings;
    settings.set("KOLMIR_DATA_DIR", (dir.path() / "data").string());
    settings.set("KOLMIR_SERVER_URL", backend.url());
    const fs::path db_path = dir.path() / "data/buffer.db";
    std::int64_t damaged = 0;
    std::int64_t old_error = 0;
    {
        TranscriptBuffer buffer(db_path);
        NewTranscript t;
        t.entity_id = "e";
        t.segments = segments(2);
        for (const char* start : {"first", "damaged", "last"}) {
            t.captured_start = start;
            const auto id = buffer.enqueue(t).id;
            if (std::string(start) == "damaged")
                damaged = id;
            if (std::string(start) == "first")
                old_error = id;
        }
    }
    damage_row(db_path, damaged, "segments_json",
               std::string(100000, '[') + std::string(100000, ']'));
    damage_row(db_path, old_error, "last_error",
               "503: Zeit\xFC"
               "berschreitung");

    // Signed out: no pass yet, and the list reads with the bad bytes replaced.
    {
        testing::RunningService service(settings);
        const auto status = testing::http_get(service.port(), "/sync/status");
        ASSERT_EQ(status.status, 200u) << status.body;
        const Json rows = status.json()["submissions"];
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[1]["segments"], 0);
        EXPECT_EQ(rows[2]["last_error"],
                  "503: Zeit\xEF\xBF\xBD"
                  "berschreitung");
    }

    // Signed in: the start-up pass sends the two sound rows and records why the third stays.
    LocalStores(dir.path() / "data")
        .save_session(Json{{"token", backend.login_token()}, {"user", nullptr}, {"email", "e"}});
    const std::string why =
        "stored transcript cannot be uploaded: the stored segments are not "
        "readable JSON (damaged, or nested deeper than 512 levels)";
    testing::RunningService service(settings);
    testing::HttpResult status;
    EXPECT_TRUE(testing::eventually(
        [&] {
            status = testing::http_get(service.port(), "/sync/status");
            return status.status == 200u && status.json()["counts"]["synced"] == 2;
        },
        10s))
        << status.body;
    EXPECT_EQ(backend.submissions().size(), 2u);
    const Json row = status.json()["submissions"][1];
    EXPECT_EQ(row["id"], damaged);
    EXPECT_EQ(row["status"], "queued");
    EXPECT_EQ(row["attempts"], 1);
    EXPECT_EQ(row["last_error"], why);
    EXPECT_EQ(status.json()["counts"], (Json{{"queued", 1}, {"synced", 2}, {"failed", 0}}));

    const auto retry = testing::http_post(service.port(), "/sync/retry", "");
    ASSERT_EQ(retry.status, 200u) << retry.body;
    EXPECT_EQ(retry.json()["result"]["errors"],
              Json::array({"submission " + std::to_string(damaged) + ": " + why}));
    EXPECT_EQ(retry.json()["result"]["attempted"], 1);
    EXPECT_EQ(backend.submissions().size(), 2u);
}

}  // namespace
}  // namespace kolmir
