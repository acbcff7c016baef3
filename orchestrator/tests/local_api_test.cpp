/*
 * Drives a real LocalApiService over loopback HTTP and checks status codes, headers and bodies,
 * together with the files the service leaves in its data directory. Each test prepares settings,
 * calls start(), and then sends requests to the port the fixture copied out of the running
 * service. Most go through the call(), get() and post() helpers; raw sockets take over where the
 * exact bytes or the connection's end matter. Through `api` a test can also reach the service's
 * own stores and queue, so state can be planted on one side and observed on the other. Settings
 * read at construction and extra routes must be in place before serving begins.
 */
#include "local_api.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>

#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "running_service.h"

namespace kolmir {
namespace {

namespace fs = std::filesystem;
using testing::HttpCall;
using testing::HttpResult;
using testing::TempDir;
using verb = boost::beast::http::verb;

// Members are destroyed in reverse order, so `service` stops and joins its server thread while
// `settings` and the temporary directory still exist. Moving `service` above them would let
// requests run against destroyed objects.
class LocalApiTest : public ::testing::Test {
  protected:
    // Must run before `api`, `port` or a request helper is used, since they are null or 0 until
    // then. The data directory is set first because the service is constructed inside
    // RunningService. `options.port` has no effect here: RunningService overwrites it with 0 so
    // that the system picks a free port.
    void start(const std::function<void(LocalApiService&)>& extra_routes = {},
               LocalApiService::Options options = {}) {
        settings.set("KOLMIR_DATA_DIR", data_dir().string());
        service = std::make_unique<testing::RunningService>(settings, extra_routes, options);
        api = &service->api();
        port = service->port();
    }
    fs::path data_dir() const { return dir.path() / "data"; }

    HttpResult call(HttpCall c) { return testing::http_call(port, c); }
    HttpResult get(const std::string& target) { return testing::http_get(port, target); }
    HttpResult post(const std::string& target, const std::string& body) {
        return testing::http_post(port, target, body);
    }

    TempDir dir;
    Settings settings;
    std::unique_ptr<testing::RunningService> service;
    // Borrowed from `service`, which owns the object; valid as long as `service` is.
    LocalApiService* api = nullptr;
    std::uint16_t port = 0;
};

TEST_F(LocalApiTest, HealthReportsServerUrlAndQueueCounts) {
    start();
    auto res = get("/health");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), "application/json");
    // Compared as text, not as parsed JSON, so key order and the absence of spaces are pinned as
    // well.
    EXPECT_EQ(
        res.body,
        R"({"ok":true,"server_url":"http://127.0.0.1:8000","sync":{"queued":0,"synced":0,"failed":0}})");

    NewTranscript t;
    t.entity_id = "e";
    // Enqueued directly, without HTTP, to show that /health counts the live queue on each request:
    // queued goes from 0 to 1 with no restart.
    api->buffer().enqueue(t);
    EXPECT_EQ(get("/health").json()["sync"], (Json{{"queued", 1}, {"synced", 0}, {"failed", 0}}));
}

TEST_F(LocalApiTest, ServerUrlIsReadOnceAtConstruction) {
    settings.set("KOLMIR_SERVER_URL", "http://backend.test:9000");
    start();
    // Changed while the service is already running. The answer below must still name backend.test,
    // so a new server URL takes effect with the next construction, not with the next request.
    settings.set("KOLMIR_SERVER_URL", "http://changed.test");
    EXPECT_EQ(get("/health").json()["server_url"], "http://backend.test:9000");
}

TEST_F(LocalApiTest, DataDirectoryIsCreatedAndHoldsTheStores) {
    start();
    // The queue's database exists as soon as the service is up, whereas config.json is checked
    // after a POST has given it something to hold.
    EXPECT_TRUE(fs::exists(data_dir() / "buffer.db"));
    ASSERT_EQ(post("/config", R"({"deepgram_api_key":"k"})").status, 200);
    EXPECT_TRUE(fs::exists(data_dir() / "config.json"));
    EXPECT_EQ(get("/config").json()["config_path"], (data_dir() / "config.json").string());
}

TEST_F(LocalApiTest, CrossOriginPolicyAdmitsExactlyTheTwoOrigins) {
    start();
    for (const std::string origin : {"app://localhost", "http://localhost:1420"}) {
        // The preflight a browser sends before a cross-origin JSON POST. The requested header list
        // must come back word for word, including the invented x-custom, so the service echoes it
        // instead of answering from a fixed list.
        auto pre = call({.method = "OPTIONS",
                         .target = "/config",
                         .headers = {{"Origin", origin},
                                     {"Access-Control-Request-Method", "POST"},
                                     {"Access-Control-Request-Headers", "content-type,x-custom"}}});
        EXPECT_EQ(pre.status, 200) << origin;
        EXPECT_EQ(pre.header("access-control-allow-origin"), origin);
        // Searched for each method separately, so the order and spacing of the list stay free.
        EXPECT_NE(pre.header("access-control-allow-methods").find("POST"), std::string::npos);
        EXPECT_NE(pre.header("access-control-allow-methods").find("GET"), std::string::npos);
        EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type,x-custom");

        // Passing the preflight is not enough: a browser withholds the real answer from the page
        // unless that answer names the origin too.
        auto actual = call({.target = "/health", .headers = {{"Origin", origin}}});
        EXPECT_EQ(actual.status, 200);
        EXPECT_EQ(actual.header("access-control-allow-origin"), origin);
    }
    // Without an Origin (local tools) requests work and carry no permission headers.
    EXPECT_FALSE(get("/health").has_header("access-control-allow-origin"));
}

TEST_F(LocalApiTest, ForeignOriginsAreRefusedAndChangeNothing) {
    start();
    // Gives the logout route something to destroy. The check after the loop relies on this file to
    // tell a refused request from one that was carried out and then answered with 403.
    api->stores().save_session(Json{{"token", "t"}});
    for (const std::string origin :
         {"https://evil.example", "http://localhost:1421", "null", "app://localhost.evil"}) {
        auto pre =
            call({.method = "OPTIONS",
                  .target = "/auth/logout",
                  .headers = {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}}});
        EXPECT_EQ(pre.status, 403) << origin;
        EXPECT_FALSE(pre.has_header("access-control-allow-origin"));

        // Browsers send a text/plain POST without a preflight, so refusing OPTIONS alone would
        // still let this one reach the handler. The origin therefore has to be checked on the
        // request itself.
        auto res = call({.method = "POST",
                         .target = "/auth/logout",
                         .body = "{}",
                         .headers = {{"Origin", origin}, {"Content-Type", "text/plain"}}});
        EXPECT_EQ(res.status, 403) << origin;
        EXPECT_NE(res.json()["detail"].get<std::string>().find("not allowed"), std::string::npos);
        EXPECT_FALSE(res.has_header("access-control-allow-origin"));
    }
    EXPECT_TRUE(fs::exists(data_dir() / "session.json"));
}

TEST_F(LocalApiTest, OnlyOurOwnHostNameIsServed) {
    start();
    const std::string p = std::to_string(port);
    struct Case {
        std::string host;
        unsigned status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + p, 200},    {"localhost:" + p, 200}, {"LOCALHOST:" + p, 200},
        {"evil.example:" + p, 403},  // a rebound DNS name
        {"127.0.0.1:1", 403},       {"127.0.0.1", 403},      {"", 403},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call({.target = "/health", .host = c.host}).status, c.status) << c.host;
    }
}

TEST_F(LocalApiTest, UnknownPathsAndMethodsAnswerWithDetail) {
    start();
    auto missing = get("/nope");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.json()["detail"].is_string());
    // /health exists but not for DELETE, hence 405; 404 is kept for paths that have no route at
    // all. Both carry a JSON `detail` string, so clients can read errors in one way.
    auto wrong = call({.method = "DELETE", .target = "/health"});
    EXPECT_EQ(wrong.status, 405);
    EXPECT_TRUE(wrong.json()["detail"].is_string());
    EXPECT_EQ(post("/health", "{}").status, 405);
    // The query string is not part of the path.
    EXPECT_EQ(get("/health?x=1").status, 200);
}

TEST_F(LocalApiTest, InvalidBodiesGet422WithOneEntryPerProblem) {
    start();
    struct Case {
        std::optional<std::string> body;
        Json loc;
        std::string type;
    };
    // The cases follow the stages of validation: no body, text that does not parse, JSON that is
    // not an object, and an object whose field has the wrong type. `loc` is the path to the
    // problem, so it gains the field name only in the last case.
    const Case cases[] = {
        {std::nullopt, Json::array({"body"}), "missing"},
        {"not json", Json::array({"body"}), "json_invalid"},
        {"[1,2]", Json::array({"body"}), "model_attributes_type"},
        {R"({"deepgram_api_key": 5})", Json::array({"body", "deepgram_api_key"}), "string_type"},
    };
    for (const auto& c : cases) {
        auto res = call({.method = "POST",
                         .target = "/config",
                         .body = c.body,
                         .headers = {{"Content-Type", "application/json"}}});
        ASSERT_EQ(res.status, 422) << c.body.value_or("<none>");
        const auto detail = res.json()["detail"];
        // Asserted, not expected, because the lines below index detail[0] and need a non-empty
        // array.
        ASSERT_TRUE(detail.is_array());
        ASSERT_EQ(detail.size(), 1u);
        EXPECT_EQ(detail[0]["loc"], c.loc);
        EXPECT_EQ(detail[0]["type"], c.type);
        EXPECT_TRUE(detail[0]["msg"].is_string());
    }
    // Validation comes before storage: none of the four refused bodies may have created the file.
    EXPECT_FALSE(fs::exists(data_dir() / "config.json"));
}

TEST_F(LocalApiTest, OversizedRequestsAreRefused) {
    start();
    // 16 * 1024 * 1024 is 16,777,216, so this body is one byte larger than 16 MiB. Its content is
    // not JSON either and would earn a 422 if it were parsed; 413 shows that the size is judged
    // first.
    auto big = post("/config", std::string(16 * 1024 * 1024 + 1, 'x'));
    EXPECT_EQ(big.status, 413);
    EXPECT_TRUE(big.json()["detail"].is_string());
    auto headers = call({.target = "/health", .headers = {{"X-Big", std::string(20000, 'h')}}});
    EXPECT_EQ(headers.status, 431);
    // The service is still fine afterwards.
    EXPECT_EQ(get("/health").status, 200);
}

TEST_F(LocalApiTest, ASilentClientIsDisconnectedAfterTheReadTimeout) {
    LocalApiService::Options options;
    options.read_timeout = std::chrono::seconds(1);
    start({}, options);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // The blank line that ends the header block is left out, so the server keeps waiting for the
    // rest of the request. The HTTP helpers send whole requests, which is why this test opens its
    // own socket.
    const std::string partial = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    boost::asio::write(socket, boost::asio::buffer(partial));
    // A limit for the test itself: if the server does not close, recv gives up after 20 seconds
    // with -1 instead of hanging. The expected close comes after about one second.
    timeval tv{20, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    // 0 means an orderly close with no byte sent before it; an error answer ahead of the close
    // would make this 1.
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, 0);
    EXPECT_EQ(n, 0) << "the server should have closed the half-sent request";
}

TEST_F(LocalApiTest, PostConfigStoresTrimmedKeyAppliesItAndKeepsOtherKeys) {
    start();
    // Written after start(), so the answers below also show that the file is read when a request
    // needs it and not just once at startup.
    testing::write_file(data_dir() / "config.json", R"({"KOLMIR_AUDIO_DEVICE":"My Mic"})");
    EXPECT_EQ(get("/config").json(), (Json{{"deepgram_set", false},
                                           {"config_path", (data_dir() / "config.json").string()},
                                           {"needs_setup", true}}));

    // The \n reaches the service as a JSON escape and becomes a real newline, so both spaces and
    // line breaks are trimmed: "  dg-secret \n" is stored as "dg-secret".
    auto res = post("/config", R"({"deepgram_api_key":"  dg-secret \n"})");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.json(), (Json{{"ok", true}, {"updated", Json::array({"DEEPGRAM_API_KEY"})}}));
    // The running process sees the key at once, through the same Settings object the service was
    // given, without a restart.
    EXPECT_EQ(settings.get("DEEPGRAM_API_KEY"), "dg-secret");
    EXPECT_EQ(Json::parse(testing::read_file(data_dir() / "config.json")),
              (Json{{"KOLMIR_AUDIO_DEVICE", "My Mic"}, {"DEEPGRAM_API_KEY", "dg-secret"}}));
    struct stat st {};
    ASSERT_EQ(::stat((data_dir() / "config.json").c_str(), &st), 0);
    // The mask drops the file-type bits. Owner-only access matters because the key is stored in
    // plain text, and it must hold even though the file existed before the POST.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto status = get("/config").json();
    EXPECT_EQ(status["deepgram_set"], true);
    EXPECT_EQ(status["needs_setup"], false);
    // The status route reports that a key is set but must not reveal it.
    EXPECT_EQ(get("/config").body.find("dg-secret"), std::string::npos);
}

TEST_F(LocalApiTest, PostConfigWithoutAUsableKeyIs400AndWritesNothing) {
    start();
    testing::write_file(data_dir() / "config.json", R"({"KOLMIR_AUDIO_DEVICE":"x"})");
    // A null, blank or absent key counts as "not given" and yields 400, unlike the number 5 in the
    // validation test, which is a type error and yields 422. Unknown fields are ignored, so
    // {"other":"x"} is treated like {}.
    for (const std::string body :
         {R"({"deepgram_api_key":"   "})", R"({})", R"({"deepgram_api_key":null})",
          R"({"deepgram_api_key":""})", R"({"other":"x"})"}) {
        auto res = post("/config", body);
        EXPECT_EQ(res.status, 400) << body;
        EXPECT_EQ(res.json(), (Json{{"detail", "no keys provided"}}));
    }
    // Compared as raw text: even rewriting the same values with different spacing would fail.
    EXPECT_EQ(testing::read_file(data_dir() / "config.json"), R"({"KOLMIR_AUDIO_DEVICE":"x"})");
}

TEST_F(LocalApiTest, AnUnreadableConfigIsReplacedByTheSavedKeysOnly) {
    start();
    // Damaged content must not block saving a key. Nothing can be merged from it, so the new file
    // holds the posted key alone.
    testing::write_file(data_dir() / "config.json", "{not json");
    EXPECT_EQ(post("/config", R"({"deepgram_api_key":"k"})").status, 200);
    EXPECT_EQ(Json::parse(testing::read_file(data_dir() / "config.json")),
              (Json{{"DEEPGRAM_API_KEY", "k"}}));
}

TEST_F(LocalApiTest, DeepgramKeyFromTheInheritedEnvironmentCounts) {
    // Set before start() and absent from config.json, so `deepgram_set` has to consult the
    // settings and not just the file.
    settings.set("DEEPGRAM_API_KEY", "from-env");
    start();
    EXPECT_FALSE(fs::exists(data_dir() / "config.json"));
    EXPECT_EQ(get("/config").json()["deepgram_set"], true);
}

TEST_F(LocalApiTest, AuthStateReflectsTheStoredSession) {
    start();
    struct Case {
        std::optional<std::string> file;
        Json expected;
    };
    const Json user = {{"id", 7}, {"name", "Ana"}};
    const Case cases[] = {
        {std::nullopt, {{"logged_in", false}, {"user", nullptr}, {"email", nullptr}}},
        {"garbage", {{"logged_in", false}, {"user", nullptr}, {"email", nullptr}}},
        {R"({"token":"","user":{"id":7,"name":"Ana"},"email":"a@b.c"})",
         {{"logged_in", false}, {"user", user}, {"email", "a@b.c"}}},
        {R"({"token":null,"user":null,"email":"a@b.c"})",
         {{"logged_in", false}, {"user", nullptr}, {"email", "a@b.c"}}},
        {R"({"token":"tok","user":{"id":7,"name":"Ana"},"email":"a@b.c"})",
         {{"logged_in", true}, {"user", user}, {"email", "a@b.c"}}},
    };
    for (const auto& c : cases) {
        // Clears the previous case so that std::nullopt really means a missing file. Removing a
        // file that is not there is no error, which the first round depends on.
        fs::remove(data_dir() / "session.json");
        if (c.file)
            testing::write_file(data_dir() / "session.json", *c.file);
        EXPECT_EQ(get("/auth/state").json(), c.expected) << c.file.value_or("<missing>");
    }
}

TEST_F(LocalApiTest, LogoutDeletesTheSessionAndIsRepeatable) {
    start();
    api->stores().save_session(Json{{"token", "t"}, {"user", nullptr}, {"email", "a@b.c"}});
    struct stat st {};
    ASSERT_EQ(::stat((data_dir() / "session.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(get("/auth/state").json()["logged_in"], true);
    // The second round finds no session file and must give the same answer, so a client can repeat
    // a logout whose reply it lost. The request has no body, and the route accepts that.
    for (int i = 0; i < 2; ++i) {
        auto res = call({.method = "POST", .target = "/auth/logout"});
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.json(), (Json{{"ok", true}}));
    }
    EXPECT_FALSE(fs::exists(data_dir() / "session.json"));
    EXPECT_EQ(get("/auth/state").json()["logged_in"], false);
}

TEST_F(LocalApiTest, AnUnexpectedFailureIsAPlainText500) {
    // Routes have to be added through this callback because it runs before the service binds and
    // serves.
    start([](LocalApiService& a) {
        a.on_worker(verb::get, "/test/throw",
                    [](const http::Request&) -> http::Response { throw std::runtime_error("x"); });
    });
    auto res = get("/test/throw");
    EXPECT_EQ(res.status, 500);
    // rfind with position 0 is a prefix test, so a charset may follow the type. The body check
    // below it keeps the exception's own text, "x", out of the answer.
    EXPECT_EQ(res.header("content-type").rfind("text/plain", 0), 0u);
    EXPECT_EQ(res.body, "Internal Server Error");
    EXPECT_EQ(get("/health").status, 200);
}

// A worker route that is blocked must not hold up routes on the event loop: the blocked handler
// is only released once the loop route has answered.
TEST_F(LocalApiTest, ABlockedWorkerRouteDoesNotHoldUpTheEventLoop) {
    std::promise<void> release;
    auto released = release.get_future().share();
    start([released](LocalApiService& a) {
        a.on_worker(verb::get, "/test/block", [released](const http::Request&) {
            // The bound keeps a failing run from hanging. If this handler did hold up the loop, it
            // would give up after 20 seconds with a 500, and the final status check would report
            // it.
            if (released.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                return http::Response::text(500, "never released");
            }
            return http::Response::json(200, Json{{"released", true}});
        });
        a.on_loop(verb::get, "/test/loop",
                  [](const http::Request&) -> boost::asio::awaitable<http::Response> {
                      co_return http::Response::json(200, Json{{"loop", true}});
                  });
    });
    auto blocked = std::async(std::launch::async, [this] { return get("/test/block"); });
    // Gives the first request time to reach its handler, so that the loop route is asked while a
    // worker is really occupied.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(get("/test/loop").json(), (Json{{"loop", true}}));
    release.set_value();
    EXPECT_EQ(blocked.get().status, 200);
}

TEST_F(LocalApiTest, StreamedAnswersCarryThePermissionHeaders) {
    start([](LocalApiService& a) {
        a.on_loop(verb::get, "/test/stream",
                  [](const http::Request&) -> boost::asio::awaitable<http::Response> {
                      http::Response res;
                      res.content_type = "text/event-stream";
                      // The lambda captures nothing, so its coroutine does not depend on the
                      // closure object outliving each suspension. A capture added here would need
                      // that lifetime to be ensured.
                      res.stream = [](http::StreamWriter& out) -> boost::asio::awaitable<void> {
                          co_await out.write("data: one\n\n");
                          co_await out.write("data: two\n\n");
                      };
                      co_return res;
                  });
    });
    auto res = call({.target = "/test/stream", .headers = {{"Origin", "app://localhost"}}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), "text/event-stream");
    EXPECT_EQ(res.header("access-control-allow-origin"), "app://localhost");
    EXPECT_EQ(res.body, "data: one\n\ndata: two\n\n");
}

// HEAD answers say what the answer would be and carry no body, so a client reusing the
// connection reads the next answer where it begins (unfixed, the JSON body followed the HEAD
// answer and was read as the start of the next one).
TEST_F(LocalApiTest, HeadAnswersCarryNoBodyAndTheConnectionStaysUsable) {
    start();
    namespace bhttp = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // All three requests go out in one write, so the answers arrive back to back and a stray byte
    // after one of them would corrupt the next. "Connection: close" on the last makes the server
    // end the connection, which the end-of-file check needs.
    const std::string requests = "HEAD /health HTTP/1.1\r\n" + host + "\r\n" +
                                 "HEAD /nowhere HTTP/1.1\r\n" + host + "\r\n" +
                                 "GET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(requests));

    // Shared by all the reads, because a read may pull in bytes of the following answer. A fresh
    // buffer per answer would lose them.
    boost::beast::flat_buffer buffer;
    // /health has a GET route but none for HEAD, hence 405; /nowhere has no route, hence 404.
    // Neither error may close the connection, or the GET would go unanswered.
    for (const unsigned status : {405u, 404u}) {
        bhttp::response_parser<bhttp::string_body> head_answer;
        head_answer.skip(true);  // what a client does for HEAD: no body follows
        bhttp::read(socket, buffer, head_answer);
        EXPECT_EQ(head_answer.get().result_int(), status);
        EXPECT_TRUE(head_answer.get().keep_alive());
    }
    bhttp::response_parser<bhttp::string_body> get_answer;
    bhttp::read(socket, buffer, get_answer);
    EXPECT_EQ(get_answer.get().result_int(), 200u);
    EXPECT_EQ(parse_json(get_answer.get().body()).value_or(Json())["ok"], true);
    // Nothing follows the last answer.
    boost::system::error_code ec;
    char extra = 0;
    boost::asio::read(socket, boost::asio::buffer(&extra, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
    EXPECT_EQ(buffer.size(), 0u);
}

TEST_F(LocalApiTest, ShutdownLetsARunningRequestFinishThenStopsAccepting) {
    start([](LocalApiService& a) {
        a.on_worker(verb::get, "/test/slow", [](const http::Request&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return http::Response::json(200, Json{{"done", true}});
        });
    });
    auto slow = std::async(std::launch::async, [this] { return get("/test/slow"); });
    // Shutdown has to arrive while the handler is running: it starts about 100 ms into a 500 ms
    // sleep, leaving roughly 400 ms for the service to wait out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto stopping = std::async(std::launch::async, [this] { return service->stop(); });
    EXPECT_EQ(slow.get().json(), (Json{{"done", true}}));
    // True means no request was cut off. Waiting here also ends the other thread's stop() before
    // the fixture calls it again on destruction, where it finds nothing left to join.
    EXPECT_TRUE(stopping.get());
    EXPECT_THROW(get("/health"), std::exception);
}

}  // namespace
}  // namespace kolmir
