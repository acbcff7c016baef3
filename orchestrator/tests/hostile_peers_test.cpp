// The real service, end to end, against hostile input and a hostile backend: nesting that
// would overflow the stack, replies of hundreds of megabytes or without end, refusals that are
// not UTF-8, a token that would write headers, replies dripped for ever, and a backend that
// never answers while the page keeps polling.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>

#include "kolmir/hostile_peer.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "kolmir/text.h"
#include "running_service.h"

namespace kolmir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostilePeer;
using testing::HttpResult;
using testing::TempDir;
using Connection = HostilePeer::Connection;
using Received = HostilePeer::Received;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1024 * 1024;
const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

std::string synthetic_body(const std::string& start, const std::string& segments) {
    return R"({"entity_id": "ent-1", "captured_start": ")" + start +
           R"(", "captured_end": "end", "segments": )" + segments + "}";
}

std::string detail_of(const HttpResult& res) {
    const auto body = parse_json(res.body);
    if (!body || !body->is_object() || !(*body)["detail"].is_string())
        return "(no detail)";
    return (*body)["detail"].get<std::string>();
}

class HostilePeers : public ::testing::Test {
  protected:
    void start(const std::string& backend_url, const char* timeout_s = "2") {
        settings.set("KOLMIR_DATA_DIR", data_dir().string());
        settings.set("KOLMIR_SERVER_URL", backend_url);
        settings.set("KOLMIR_BACKEND_TIMEOUT_S", timeout_s);
        service = std::make_unique<testing::RunningService>(settings);
    }
    fs::path data_dir() const { return dir.path() / "data"; }
    HttpResult get(const std::string& target) { return testing::http_get(service->port(), target); }
    HttpResult post(const std::string& target, const std::string& body) {
        return testing::http_post(service->port(), target, body);
    }
    void expect_alive() { EXPECT_EQ(get("/health").status, 200u) << "the service died"; }

    TempDir dir;
    Settings settings;
    std::unique_ptr<testing::RunningService> service;
};

// Bodies nested deeply inside a field, and a backend reply nested 100,000 deep: each is refused
// as malformed JSON, and the service lives on (unbounded, each one overflowed the stack).
TEST_F(HostilePeers, DeepNestingIsRefusedAsMalformedJson) {
    HostilePeer backend([](const Received&, Connection& c) {
        c.send(HostilePeer::answer(200, "application/json", HostilePeer::nested_arrays(100000)));
    });
    start(backend.url());
    struct Case {
        const char* name;
        std::string target;
        std::optional<std::string> body;  // none: GET
        unsigned status;
        std::string detail;  // for the 502
    };
    const Case cases[] = {
        {"sign-in with an e-mail nested 60,000 deep", "/auth/login",
         R"({"email": )" + HostilePeer::nested_arrays(60000) + R"(, "password": "x"})", 422, ""},
        {"a synthetic segment holding 40,000 nested arrays", "/dev/ingest-synthetic",
         synthetic_body("s1", R"([{"text": )" + HostilePeer::nested_arrays(40000) + "}]"), 422, ""},
        {"an entity name nested 60,000 deep", "/entities",
         R"({"name": )" + HostilePeer::nested_arrays(60000) + R"(, "type": "team"})", 422, ""},
        {"a backend reply nested 100,000 deep", "/entities", std::nullopt, 502,
         "network error: malformed reply: JSON nested deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult res = c.body ? post(c.target, *c.body) : get(c.target);
        EXPECT_EQ(res.status, c.status) << res.body.substr(0, 300);
        if (!c.detail.empty()) {
            EXPECT_EQ(detail_of(res), c.detail);
        }
        expect_alive();
    }
    // The refused bodies never reached the backend, and nothing was queued.
    EXPECT_EQ(backend.received().size(), 1u);
    EXPECT_EQ(get("/sync/status").json()["counts"]["queued"], 0);
}

// A body of a million wrong items is refused naming the first few, not each one (unbounded,
// the answer listed every item: 97 MB for a 2 MB request, and five times that while built).
TEST_F(HostilePeers, AMillionWrongItemsAreRefusedWithAShortAnswer) {
    start("http://127.0.0.1:9");
    std::string items = "[0";
    for (int i = 1; i < 1000000; ++i)
        items += ",0";
    items += "]";
    const HttpResult res = post("/dev/ingest-synthetic", synthetic_body("s1", items));
    ASSERT_EQ(res.status, 422u);
    const Json problems = res.json()["detail"];
    ASSERT_EQ(problems.size(), 10u);
    EXPECT_EQ(problems[9]["loc"], Json::array({"body", "segments", 9}));
    EXPECT_LT(res.body.size(), 2000u);
}

// Replies far beyond the cap cost at most the cap (unbounded: 865 MB at peak for a 200 MB
// entity list, 1.66 GB for a sign-in reply, about 1 GB a second for an endless one).
TEST_F(HostilePeers, OversizedRepliesAreBadGatewaysAndCostOnlyTheCap) {
    enum Mode { announced, until_close, endless_chunks };
    std::atomic<Mode> mode{announced};
    HostilePeer backend([&mode](const Received&, Connection& c) {
        const std::string block(64 * 1024, 'x');
        switch (mode.load()) {
            case announced:
                c.send(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: 200000000\r\n\r\n");
                for (int i = 0; i < 3052 && c.send(block); ++i) {
                }
                break;
            case until_close:
                c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n");
                for (int i = 0; i < 3052 && c.send(block); ++i) {
                }
                break;
            case endless_chunks:
                c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                while (c.send("10000\r\n" + block + "\r\n")) {
                }
                break;
        }
    });
    start(backend.url(), "10");
    struct Case {
        const char* name;
        Mode mode;
        std::string target;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {"a 200 MB entity list", announced, "/entities", std::nullopt},
        {"a 200 MB sign-in reply without a length", until_close, "/auth/login",
         R"({"email": "a@b.c", "password": "x"})"},
        {"an endless chunked entity list", endless_chunks, "/entities", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mode = c.mode;
        testing::reset_peak_resident();
        const std::size_t before = testing::peak_resident_bytes();
        const HttpResult res = c.body ? post(c.target, *c.body) : get(c.target);
        const std::size_t growth = testing::peak_resident_bytes() - before;
        EXPECT_EQ(res.status, 502u);
        EXPECT_EQ(detail_of(res), "network error: reply too large (over 4194304 bytes)");
        EXPECT_LT(growth, 64 * MiB);
        expect_alive();
    }
    EXPECT_FALSE(fs::exists(data_dir() / "session.json"));
}

// A proxy's refusal in Latin-1: the row is stored, the answer and every later read carry the
// text as valid UTF-8 (unfixed, the route answered 500 and /sync/status and /sync/retry answered
// 500 on every call, across restarts, until the row synced).
TEST_F(HostilePeers, RefusalsThatAreNotUtf8KeepTheQueueReadable) {
    HostilePeer backend([](const Received& r, Connection& c) {
        if (r.target == "/auth/login") {
            c.send(HostilePeer::answer(401, "text/plain", "\xFF\xFE<html>refus\xE9</html>"));
        } else {
            c.send(HostilePeer::answer(503, "text/html",
                                       "<html>Proxy-Fehler: Zeit\xFC"
                                       "berschreitung</html>"));
        }
    });
    const std::string stored_error =
        "503: <html>Proxy-Fehler: Zeit" + REPLACEMENT + "berschreitung</html>";
    start(backend.url());

    const HttpResult ingest =
        post("/dev/ingest-synthetic", synthetic_body("s1", R"([{"text": "hallo"}])"));
    ASSERT_EQ(ingest.status, 200u) << ingest.body;
    const Json id = ingest.json()["buffered_submission_id"];
    EXPECT_EQ(ingest.json()["sync"]["errors"],
              Json::array({"submission " + id.dump() + ": " + stored_error}));

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "as stored" : "after a restart");
        const HttpResult status = get("/sync/status");
        ASSERT_EQ(status.status, 200u) << status.body;
        EXPECT_EQ(status.json()["submissions"][0]["last_error"], stored_error);
        const HttpResult retry = post("/sync/retry", "");
        ASSERT_EQ(retry.status, 200u) << retry.body;
        EXPECT_EQ(retry.json()["result"]["errors"][0],
                  "submission " + id.dump() + ": " + stored_error);
        service.reset();
        start(backend.url());
    }
    // A sign-in refused with a body starting \xFF keeps the backend's status.
    const HttpResult login = post("/auth/login", R"({"email": "a@b.c", "password": "x"})");
    EXPECT_EQ(login.status, 401u);
    EXPECT_EQ(detail_of(login),
              "401: " + REPLACEMENT + REPLACEMENT + "<html>refus" + REPLACEMENT + "</html>");
}

// A sign-in reply whose token would add a header to every later request is refused, and such a
// token is never stored nor sent (unfixed, the next request carried "X-Injected: yes").
TEST_F(HostilePeers, ATokenThatCouldWriteHeadersIsRefusedAndNeverSent) {
    HostilePeer backend([](const Received& r, Connection& c) {
        if (r.target == "/auth/login") {
            const Json reply = {{"token", "T-1\r\nX-Injected: yes"},
                                {"user", {{"email", "a@b.c"}}}};
            c.send(HostilePeer::answer(200, "application/json", json_text(reply)));
        } else {
            c.send(HostilePeer::answer(200, "application/json", "[]"));
        }
    });
    start(backend.url());

    const HttpResult login = post("/auth/login", R"({"email": "a@b.c", "password": "x"})");
    EXPECT_EQ(login.status, 502u);
    EXPECT_EQ(detail_of(login),
              "network error: malformed sign-in reply: the token holds control characters");
    EXPECT_FALSE(fs::exists(data_dir() / "session.json"));
    EXPECT_EQ(get("/auth/state").json()["logged_in"], false);

    ASSERT_EQ(get("/entities").status, 200u);
    ASSERT_EQ(backend.received().size(), 2u);
    const std::string head = backend.received()[1].head;
    EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;

    // Such a token stored by an older build is refused before anything is sent.
    testing::write_file(data_dir() / "session.json",
                        json_text(Json{{"token", "T-1\r\nX-Injected: yes"}, {"email", "a@b.c"}}));
    const HttpResult entities = get("/entities");
    EXPECT_EQ(entities.status, 502u);
    EXPECT_EQ(detail_of(entities),
              "network error: header Authorization holds characters a header field cannot carry");
    EXPECT_EQ(backend.received().size(), 2u);
}

// Every backend request ends within the time-out, whatever the backend does meanwhile
// (unfixed, a reply dripped at two bytes a second held the route as long as the backend liked).
TEST_F(HostilePeers, EveryBackendRequestEndsWithinTheTimeOut) {
    enum Mode { dripped, silent, header_then_silence };
    std::atomic<Mode> mode{dripped};
    HostilePeer backend([&mode](const Received&, Connection& c) {
        switch (mode.load()) {
            case dripped:  // 20 bytes over 10 s: never a stall of two seconds
                c.send(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: 20\r\n\r\n");
                for (int i = 0; i < 10 && c.pause(1s); ++i)
                    c.send("[]");
                break;
            case silent:
                c.hold();
                break;
            case header_then_silence:
                c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
                c.hold();
                break;
        }
    });
    start(backend.url(), "2");
    struct Case {
        const char* name;
        Mode mode;
        std::string target;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {"an entity list dripped at two bytes a second", dripped, "/entities", std::nullopt},
        {"a silent backend on sign-in", silent, "/auth/login",
         R"({"email": "a@b.c", "password": "x"})"},
        {"a silent backend on upload", silent, "/dev/ingest-synthetic", synthetic_body("s1", "[]")},
        {"a sign-in reply that stops after its header", header_then_silence, "/auth/login",
         R"({"email": "a@b.c", "password": "x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mode = c.mode;
        const auto begin = Clock::now();
        const HttpResult res = c.body ? post(c.target, *c.body) : get(c.target);
        const auto elapsed = Clock::now() - begin;
        const std::string detail = c.target == "/dev/ingest-synthetic"
                                       ? res.json()["sync"]["errors"][0].get<std::string>()
                                       : detail_of(res);
        EXPECT_NE(detail.find("network error: Timeout was reached"), std::string::npos) << detail;
        // The time-out is two seconds; generous for a loaded machine, far below the faults' 10 s.
        EXPECT_LT(elapsed, 6s);
    }
}

// Sixteen backend calls stuck on a backend that never answers: the local routes the page polls
// still answer (unfixed, they waited behind the stuck calls for the whole time-out).
TEST_F(HostilePeers, LocalRoutesAnswerWhileSixteenBackendCallsHang) {
    HostilePeer backend([](const Received&, Connection& c) { c.hold(); });
    start(backend.url(), "30");
    std::vector<std::future<HttpResult>> stuck;
    for (int i = 0; i < 16; ++i) {
        stuck.push_back(std::async(std::launch::async, [this, i] {
            return i % 2 ? get("/entities") : post("/entities", R"({"name": "n", "type": "team"})");
        }));
    }
    // As many run at once as the remote pool has threads; the rest wait for one.
    ASSERT_TRUE(testing::eventually([&] { return backend.replies_running() == 8; }, 10s));

    for (const char* target : {"/health", "/sync/status", "/auth/state", "/config"}) {
        SCOPED_TRACE(target);
        const auto begin = Clock::now();
        EXPECT_EQ(get(target).status, 200u);
        EXPECT_LT(Clock::now() - begin, 2s);  // generous: they answer in milliseconds
    }
    EXPECT_EQ(backend.replies_running(), 8u);

    backend.release();
    for (auto& call : stuck) {
        const HttpResult res = call.get();
        EXPECT_EQ(res.status, 502u) << res.body;
    }
}

}  // namespace
}  // namespace kolmir
