// The real kolmir-stt-dev program on free loopback ports: what it refuses at the handshake, its
// admin routes, and the modes and faults switched while it runs.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "kolmir/test_support.h"
#include "stt/wss_client.h"
#include "stt_stand_in.h"

namespace kolmir::stt_dev {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kolmir::stt::WssClient;
using kolmir::stt::WssConnectOptions;
using kolmir::stt::WssMessage;
using kolmir::stt::testing::run_on_loop;
using kolmir::stt::testing::SttStandIn;
using kolmir::testing::Child;
using kolmir::testing::http_call;
using kolmir::testing::HttpCall;
using kolmir::testing::make_env;
using kolmir::testing::read_file;
using kolmir::testing::TempDir;

const std::string GOOD_QUERY =
    "model=nova-3&encoding=linear16&sample_rate=16000&channels=2&multichannel=true"
    "&interim_results=true&smart_format=true&punctuate=true&endpointing=300";
const std::string TOKEN = std::string("Token ") + SttStandIn::API_KEY;

class SttDevTest : public ::testing::Test {
  protected:
    SttDevTest() : service(dir.path(), {}) {
        setenv("SSL_CERT_FILE", service.ca_bundle().c_str(), 1);
    }
    ~SttDevTest() override { unsetenv("SSL_CERT_FILE"); }

    WssConnectOptions options(const std::string& target, const std::string& authorization) {
        WssConnectOptions o;
        o.url = "wss://127.0.0.1:" + std::to_string(service.port()) + target;
        if (!authorization.empty())
            o.headers = {{"Authorization", authorization}};
        return o;
    }
    // Connects, sends one audio message, and returns the first message that comes back.
    std::string first_answer(const std::string& audio) {
        WssClient client(loop.get_executor());
        std::string answer;
        run_on_loop(loop, [&]() -> asio::awaitable<void> {
            co_await client.connect(options("/v1/listen?" + GOOD_QUERY, TOKEN));
            co_await client.write_binary(audio);
            const WssMessage message = co_await client.read();
            answer = message.data;
            co_await client.close(2s);
        });
        return answer;
    }
    Json last_connection() { return service.connections()["connections"].back(); }

    TempDir dir;
    SttStandIn service;
    asio::io_context loop;
};

TEST_F(SttDevTest, TheHandshakeIsChecked) {
    const std::string reordered = "encoding=linear16&model=nova-3" + GOOD_QUERY.substr(30);
    struct Case {
        std::string target;
        std::string authorization;
        const char* error;  // nullptr: accepted
        std::string handshake;
    };
    const Case cases[] = {
        {"/v1/listen?" + GOOD_QUERY, TOKEN, nullptr, "accepted"},
        {"/v1/listen?" + GOOD_QUERY, "", "HTTP 401", "rejected: HTTP 401 (no Authorization)"},
        {"/v1/listen?" + GOOD_QUERY, "Token wrong", "HTTP 401", "rejected: HTTP 401 (wrong key)"},
        {"/v1/listen?" + GOOD_QUERY, std::string("Bearer ") + SttStandIn::API_KEY, "HTTP 401",
         "rejected: HTTP 401 (wrong key)"},
        {"/v1/listen?model=nova-3", TOKEN, "HTTP 400", "rejected: HTTP 400 (query model=nova-3)"},
        {"/v1/listen?" + reordered, TOKEN, "HTTP 400",
         "rejected: HTTP 400 (query " + reordered + ")"},
        {"/v1/listen?" + GOOD_QUERY + "&extra=1", TOKEN, "HTTP 400",
         "rejected: HTTP 400 (query " + GOOD_QUERY + "&extra=1)"},
        {"/v2/listen?" + GOOD_QUERY, TOKEN, "HTTP 404", "rejected: HTTP 404 (path /v2/listen)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " / " + c.authorization);
        WssClient client(loop.get_executor());
        std::string error;
        run_on_loop(loop, [&]() -> asio::awaitable<void> {
            try {
                co_await client.connect(options(c.target, c.authorization));
            } catch (const std::exception& e) {
                error = e.what();
            }
            co_await client.close(2s);
        });
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "");
        }
        EXPECT_EQ(last_connection()["handshake"], c.handshake);
    }
}

TEST_F(SttDevTest, AdminRoutesNeedTheTokenAndNameMistakes) {
    HttpCall call{.method = "GET", .target = "/admin/connections"};
    EXPECT_EQ(http_call(service.admin_port(), call).status, 403u);
    call.headers = {{"X-Admin-Token", "wrong"}};
    EXPECT_EQ(http_call(service.admin_port(), call).status, 403u);

    auto bad = service.admin("POST", "/admin/faults", R"({"drop_after_s": "soon"})");
    EXPECT_EQ(bad.status, 422u);
    EXPECT_EQ(bad.json()["error"], "\"drop_after_s\" must be seconds from 0 to 3600");
    EXPECT_EQ(service.admin("POST", "/admin/faults", "not json").status, 422u);
    EXPECT_EQ(service.admin("POST", "/admin/mode", R"({"mode": "loud"})").status, 422u);
    EXPECT_EQ(service.admin("POST", "/admin/script", R"({"results": [{"at": 0}]})").status, 422u);
    EXPECT_EQ(service.admin("GET", "/admin/nothing").status, 404u);

    service.set_faults(Json{{"drop_after_s", 2}});
    EXPECT_EQ(service.admin("GET", "/admin/faults").json()["faults"]["drop_after_s"], 2.0);
}

TEST_F(SttDevTest, ModesAndScriptsSwitchForNewConnections) {
    ASSERT_EQ(service.admin("POST", "/admin/mode", R"({"mode": "immediate"})").status, 200u);
    const Json immediate = Json::parse(first_answer(std::string(6400, '\0')));
    EXPECT_EQ(immediate["channel"]["alternatives"][0]["transcript"], "chunk 1");
    EXPECT_EQ(last_connection()["mode"], "immediate");

    const auto set = service.admin("POST", "/admin/script",
                                   R"({"results": [{"at": 0.1, "transcript": "scripted"}]})");
    ASSERT_EQ(set.status, 200u);
    EXPECT_EQ(set.json(), Json::parse(R"({"mode": "scripted", "entries": 1})"));
    const Json scripted = Json::parse(first_answer(std::string(6400, '\0')));
    EXPECT_EQ(scripted["channel"]["alternatives"][0]["transcript"], "scripted");

    ASSERT_EQ(service.admin("POST", "/admin/reset", "{}").status, 200u);
    const Json log = service.connections();
    EXPECT_EQ(log["tcp_accepts"], 0);
    EXPECT_TRUE(log["connections"].empty());
}

TEST_F(SttDevTest, ALiveConnectionCanBeSilencedAndTheLogSaysSo) {
    WssClient client(loop.get_executor());
    std::string error;
    run_on_loop(loop, [&]() -> asio::awaitable<void> {
        auto o = options("/v1/listen?" + GOOD_QUERY, TOKEN);
        o.ping_interval = 200ms;
        co_await client.connect(o);
        co_await client.write_binary(std::string(6400, '\0'));
        co_await kolmir::stt::testing::wait_until(
            [&] { return last_connection()["bytes_received"] == 6400; }, 10s);
        EXPECT_EQ(service.admin("POST", "/admin/silence", "{}").json()["silenced"], 1);
        try {
            co_await client.read();
        } catch (const std::exception& e) {
            error = e.what();
        }
        co_await client.close(1s);
    });
    EXPECT_EQ(error, "connection lost: no pong within 200 ms");
    const bool noticed =
        kolmir::testing::eventually([&] { return !last_connection()["closed"].is_null(); }, 10s);
    EXPECT_TRUE(noticed);
    const Json seen = last_connection();
    EXPECT_EQ(seen["silent"], true);
    EXPECT_EQ(seen["closed"], "client went away while silent");
    EXPECT_EQ(seen["bytes_received"], 6400);
}

TEST(SttDevProgram, ABadCommandLineOrATakenPortEndsIt) {
    TempDir dir;
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"--mode", "loud"}, 1},
        {{"--mode", "scripted"}, 1},  // no script
        {{"--port", "99999"}, 1},
        {{"--frobnicate"}, 1},
    };
    for (const auto& [args, status] : cases) {
        Child::Options options;
        options.argv = {KOLMIR_STT_DEV_EXE};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.env = make_env({});
        options.stdout_path = dir / "out.txt";
        options.stderr_path = dir / "err.txt";
        Child child(options);
        EXPECT_EQ(child.wait(20s), status) << args.front();
        EXPECT_NE(read_file(dir / "err.txt").find("usage: kolmir-stt-dev"), std::string::npos);
    }

    SttStandIn first(dir.path(), {});
    Child::Options options;
    options.argv = {KOLMIR_STT_DEV_EXE, "--mode", "immediate", "--port",
                    std::to_string(first.port())};
    options.env = make_env({});
    options.stdout_path = dir / "out.txt";
    options.stderr_path = dir / "err.txt";
    Child second(options);
    EXPECT_EQ(second.wait(20s), 2);
    EXPECT_NE(read_file(dir / "err.txt").find("[stt-dev] FATAL: cannot listen on 127.0.0.1"),
              std::string::npos);
}

}  // namespace
}  // namespace kolmir::stt_dev
