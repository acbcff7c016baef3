// The advisor against a loopback stand-in for the Messages API.
#include <gtest/gtest.h>

#include "advisor.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "loopback_server.h"

namespace kolmir::health {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::LoopbackServer;
using testing::Reply;

const char* SYSTEM_TEXT =
    "You are the in-app Setup & Health assistant for KOLMIR's desktop call-capture app. When the "
    "deterministic checker flags an environment issue, you write a short, calm explanation (2 "
    "sentences max) plus 1-3 numbered steps the user can take. Tone: a friendly senior IT support "
    "engineer. Never apologize or hedge. Never repeat the raw error verbatim. Speak directly to "
    "the user. Output plain text only — no markdown headers, no code blocks.";

Reply reply_with(const Json& content) {
    return answer(200, json_text(Json{{"id", "msg_1"}, {"type", "message"}, {"content", content}}),
                  "application/json");
}

class AdvisorTest : public ::testing::Test {
  protected:
    AdvisorTest() {
        settings.set("ANTHROPIC_API_KEY", "sk-ant-test-key");
        settings.set("ANTHROPIC_BASE_URL", server.url("/"));
    }
    std::optional<std::string> ask(std::chrono::milliseconds limit = 30s) {
        return advise(settings, "macos_helpers",
                      "system_profiler not found \u2014 diagnostics limited.", limit);
    }
    void set_reply(Reply r) {
        std::lock_guard lock(mutex);
        reply = std::move(r);
    }

    std::mutex mutex;
    Reply reply = answer(500, "");  // guarded by mutex
    LoopbackServer server{[this](const http::Request&) {
        std::lock_guard lock(mutex);
        return reply;
    }};
    Settings settings;
};

TEST_F(AdvisorTest, NoKeyMeansNoAdviceAndNoTraffic) {
    set_reply(reply_with(Json::array({Json{{"type", "text"}, {"text", "Do this."}}})));
    settings.unset("ANTHROPIC_API_KEY");
    EXPECT_EQ(ask(), std::nullopt);
    settings.set("ANTHROPIC_API_KEY", "");
    EXPECT_EQ(ask(), std::nullopt);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AdvisorTest, SendsOneMessagesRequestWithTheFixedParameters) {
    set_reply(reply_with(Json::array({Json{{"type", "text"}, {"text", "Install the tools."}}})));
    EXPECT_EQ(ask(), "Install the tools.");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/messages");
    EXPECT_EQ(seen.header("x-api-key"), "sk-ant-test-key");
    EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    const Json expected = {
        {"model", "claude-haiku-4-5-20251001"},
        {"max_tokens", 200},
        {"system", Json::array({Json{{"type", "text"},
                                     {"text", SYSTEM_TEXT},
                                     {"cache_control", Json{{"type", "ephemeral"}}}}})},
        {"messages",
         Json::array({Json{{"role", "user"},
                           {"content",
                            "Issue: macos_helpers\nDetail: system_profiler not found "
                            "\u2014 diagnostics limited.\n\nWrite recovery guidance."}}})},
    };
    EXPECT_EQ(parse_json(seen.body), expected);
}

TEST_F(AdvisorTest, TheReplysTextBlocks) {
    struct Case {
        const char* name;
        Json content;
        std::optional<std::string> advice;
    };
    const Json tool_use = {
        {"type", "tool_use"}, {"id", "t1"}, {"name", "x"}, {"input", Json::object()}};
    const std::vector<Case> cases = {
        {"white space only", Json::array({Json{{"type", "text"}, {"text", " \n\t "}}}),
         std::nullopt},
        {"two text blocks",
         Json::array({Json{{"type", "text"}, {"text", "First line."}},
                      Json{{"type", "text"}, {"text", "1. Second."}}}),
         "First line.\n1. Second."},
        {"a non-text block between",
         Json::array({Json{{"type", "text"}, {"text", "  Before."}}, tool_use,
                      Json{{"type", "text"}, {"text", "After.  \n"}}}),
         "Before.\nAfter."},
        {"no content", Json::array(), std::nullopt},
        {"content of the wrong shape", Json("text"), std::nullopt},
    };
    for (const auto& c : cases) {
        set_reply(reply_with(c.content));
        EXPECT_EQ(ask(), c.advice) << c.name;
    }
}

TEST_F(AdvisorTest, ErrorsAndTimeOutsGiveNoAdvice) {
    const Json text_content = Json::array({Json{{"type", "text"}, {"text", "Advice."}}});
    struct Case {
        const char* name;
        Reply reply;
    };
    Reply late = reply_with(text_content);
    late.delay = 3s;
    const std::vector<Case> cases = {
        {"error answer",
         answer(
             401,
             R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
             "application/json")},
        {"overloaded", answer(529, R"({"type":"error"})", "application/json")},
        {"an error status with a text body",
         [&] {
             Reply r = reply_with(text_content);
             r.response.status = 500;
             return r;
         }()},
        {"not JSON", answer(200, "<html>proxy</html>", "text/html")},
        {"too late", late},
    };
    for (const auto& c : cases) {
        set_reply(c.reply);
        EXPECT_EQ(ask(300ms), std::nullopt) << c.name;
    }
    settings.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(testing::free_port()));
    EXPECT_EQ(ask(), std::nullopt);
}

}  // namespace
}  // namespace kolmir::health
