/*
 * Tests the pieces that carry a call from the page to the shell and its answer back. An IpcRouter
 * checks window, origin and command against its capabilities, then runs the handler with a reply
 * that settles the call as success or failure. Router tests collect what comes back in an Answer,
 * mostly through call(); the app tests do so with the capabilities from build_description and the
 * handlers from add_app_commands. origin_of and parse_bridge_message are tested alone, without a
 * router.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_description.h"
#include "commands.h"
#include "fixture_assets.h"
#include "ipc.h"

namespace kolmir::shell {
namespace {

// Collects what a call answered.
struct Answer {
    // A list rather than a single value, so that a second delivery would show up.
    std::vector<IpcOutcome> outcomes;
    // The reply points back at this Answer, which therefore has to stay in place and outlive any
    // delivery.
    IpcReply reply() {
        return IpcReply([this](IpcOutcome o) { outcomes.push_back(std::move(o)); });
    }
};

// Makes a call that must be settled by the time invoke returns, with exactly one outcome. A
// handler that keeps its reply for later does not fit here, because the Answer is local. If
// nothing came back the count check fails, and the caller still gets a failure to read instead of
// the front of an empty list.
IpcOutcome call(const IpcRouter& router, IpcRequest request) {
    Answer answer;
    router.invoke(request, answer.reply());
    EXPECT_EQ(answer.outcomes.size(), 1u);
    return answer.outcomes.empty() ? IpcOutcome::failure("no answer") : answer.outcomes.front();
}

struct RefusalCase {
    const char* label;
    IpcRequest request;
    std::optional<std::string> error;  // nothing: answered with "pong"
};

class IpcRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(IpcRefusals, FollowTheGrantsAndHandlers) {
    // Grants and handlers overlap in ping alone. A command without a grant is refused as not
    // allowed whether it has a handler or not, while a granted one without a handler is reported
    // as not found.
    IpcRouter router(
        {IpcCapability{"main", {"app://localhost"}, {"ping", "granted_without_handler"}}});
    router.add_handler("ping",
                       [](const Json&, const IpcReply& r) { r(IpcOutcome::success("pong")); });
    router.add_handler("handler_without_grant",
                       [](const Json&, const IpcReply& r) { r(IpcOutcome::success(1)); });

    const IpcOutcome got = call(router, GetParam().request);
    if (GetParam().error) {
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, *GetParam().error);
    } else {
        EXPECT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.value, "pong");
    }
}

// A request lists window, origin, command and arguments in that order. The last three cases differ
// from the first in origin or window alone, so either one is enough to refuse a command that is
// otherwise granted. The empty origin is also what origin_of gives for about:blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, IpcRefusals,
    ::testing::Values(
        RefusalCase{"granted", {"main", "app://localhost", "ping", {}}, std::nullopt},
        RefusalCase{
            "unknown", {"main", "app://localhost", "nope", {}}, "Command nope not allowed by ACL"},
        RefusalCase{"handled_not_granted",
                    {"main", "app://localhost", "handler_without_grant", {}},
                    "Command handler_without_grant not allowed by ACL"},
        RefusalCase{"granted_not_handled",
                    {"main", "app://localhost", "granted_without_handler", {}},
                    "Command granted_without_handler not found"},
        RefusalCase{"other_origin",
                    {"main", "https://example.com", "ping", {}},
                    "Command ping not allowed by ACL"},
        RefusalCase{"no_origin", {"main", "", "ping", {}}, "Command ping not allowed by ACL"},
        RefusalCase{"other_window",
                    {"second", "app://localhost", "ping", {}},
                    "Command ping not allowed by ACL"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(IpcReplies, AHandlerThatThrowsRejectsWithItsMessage) {
    IpcRouter router({IpcCapability{"main", {"app://localhost"}, {"boom"}}});
    // The handler leaves its reply unanswered as well as throwing. call() accepts a single
    // outcome, so the exception's message must settle the call and the dropped reply must add
    // nothing.
    router.add_handler("boom",
                       [](const Json&, const IpcReply&) { throw std::runtime_error("it broke"); });
    const IpcOutcome got = call(router, {"main", "app://localhost", "boom", {}});
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, "it broke");
}

TEST(IpcReplies, ALaterAnswerIsDeliveredOnceAndOnlyOnce) {
    IpcRouter router({IpcCapability{"main", {"app://localhost"}, {"later"}}});
    std::optional<IpcReply> kept;
    // Copying the reply out of the handler keeps the call open: while the copy lives, returning
    // without an answer does not count as dropping it, so no outcome has arrived after invoke.
    router.add_handler("later", [&](const Json&, const IpcReply& r) { kept = r; });
    Answer answer;
    router.invoke({"main", "app://localhost", "later", {}}, answer.reply());
    EXPECT_TRUE(answer.outcomes.empty());
    ASSERT_TRUE(kept);
    (*kept)(IpcOutcome::success(7));
    (*kept)(IpcOutcome::success(8));
    // The first use delivered 7 and settled the call, so the 8 sent after it is ignored.
    ASSERT_EQ(answer.outcomes.size(), 1u);
    EXPECT_EQ(answer.outcomes[0].value, 7);
}

TEST(IpcReplies, ADroppedReplyStillSettlesTheCall) {
    IpcRouter router({IpcCapability{"main", {"app://localhost"}, {"forgetful"}}});
    // Neither answers nor keeps a copy, so the last reply disappears within call() and that alone
    // must produce the failure.
    router.add_handler("forgetful", [](const Json&, const IpcReply&) {});
    const IpcOutcome got = call(router, {"main", "app://localhost", "forgetful", {}});
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, "command ended without an answer");
}

// The application's own table: what the window's page may call and what it gets.
TEST(AppCommands, AnswerTheHeldPidOrNull) {
    const AppDescription d = build_description(fixture_dist_files(), false);
    OrchestratorState state;
    IpcRouter router(d.capabilities);
    // Handlers are added once, before any pid is stored. The second request below sees the new
    // pid, so the handler looks at the state when called and not when it is added.
    add_app_commands(router, d.identity, state);
    const auto ask = [&](const char* command) {
        return call(router, {"main", "app://localhost", command, {}});
    };

    IpcOutcome got = ask("orchestrator_pid");  // before the setup step
    ASSERT_TRUE(got.ok);
    EXPECT_TRUE(got.value.is_null());

    // The value is 2^32 - 1, which would come back as -1 if it passed through a signed 32-bit
    // integer.
    state.store(ChildHandle{4294967295u});  // the full unsigned 32-bit range survives as a number
    got = ask("orchestrator_pid");
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.value, Json(4294967295u));

    EXPECT_EQ(ask("app.name").value, "KOLMIR");
    EXPECT_EQ(ask("app.version").value, "0.1.0");
    EXPECT_EQ(ask("app.identifier").value, "com.halvet.kolmir");
    EXPECT_EQ(ask("plugin:shell|execute").error, "Command plugin:shell|execute not allowed by ACL");
}

TEST(AppCommands, AreGrantedToThePageOriginOfTheBuild) {
    for (const bool dev : {false, true}) {
        const AppDescription d = build_description(fixture_dist_files(), dev);
        OrchestratorState state;
        IpcRouter router(d.capabilities);
        add_app_commands(router, d.identity, state);
        const auto ask_from = [&](const char* origin) {
            return call(router, {"main", origin, "orchestrator_pid", {}}).ok;
        };
        EXPECT_EQ(ask_from("app://localhost"), !dev);
        EXPECT_EQ(ask_from("http://localhost:1420"), dev);
        EXPECT_EQ(d.window.url,
                  dev ? "http://localhost:1420/index.html" : "app://localhost/index.html");
    }
}

// The page reaches the shell only through these grants; nothing in them can switch on the
// automation mode (or anything else about the shell): that takes the command-line flag.
TEST(AppCommands, ThePageIsGrantedNothingBeyondTheAppSaveAndOpenerCommands) {
    const AppDescription d = build_description(fixture_dist_files(), false);
    // Stops before the index below if the list is empty, and rules out a second capability that
    // could widen the grants.
    ASSERT_EQ(d.capabilities.size(), 1u);
    EXPECT_EQ(d.capabilities[0].window, "main");
    // As a set, the comparison ignores order but fails for a command added or removed, so a change
    // to the grants needs a matching change here.
    const std::set<std::string> granted(d.capabilities[0].commands.begin(),
                                        d.capabilities[0].commands.end());
    EXPECT_EQ(granted, (std::set<std::string>{"orchestrator_pid", "opener.open_url",
                                              "opener.reveal_item_in_dir", "app.name",
                                              "app.version", "app.identifier", "app.save_text"}));
}

struct OriginCase {
    std::string uri;
    std::string origin;
};

class OriginOf : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginOf, KeepsSchemeHostAndPort) {
    EXPECT_EQ(origin_of(GetParam().uri), GetParam().origin);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OriginOf,
    ::testing::Values(OriginCase{"app://localhost/index.html", "app://localhost"},
                      OriginCase{"app://localhost", "app://localhost"},
                      OriginCase{"APP://LocalHost/x?y#z", "app://localhost"},
                      OriginCase{"http://localhost:1420/index.html", "http://localhost:1420"},
                      OriginCase{"http://user:pw@localhost:1420/", "http://localhost:1420"},
                      OriginCase{"https://example.com?q=app://localhost", "https://example.com"},
                      OriginCase{"about:blank", ""}, OriginCase{"file:///etc/passwd", ""},
                      OriginCase{"", ""}));

struct MessageCase {
    const char* json;
    // Empty means the message must be refused, and args is then not compared.
    std::optional<std::string> command;
    Json args;
};

class BridgeMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(BridgeMessages, AreParsedOrRefused) {
    // The text is parsed as JSON first, so the refusals concern the shape of a valid JSON value
    // and not its syntax.
    const auto parsed = parse_bridge_message(Json::parse(GetParam().json));
    if (!GetParam().command) {
        EXPECT_FALSE(parsed);
        return;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->command, *GetParam().command);
    EXPECT_EQ(parsed->args, GetParam().args);
}

// Missing and null args both become an empty object, so the command sees an object either way. An
// array as args, a cmd that is not a string, a missing cmd, and a message that is itself a string
// or null are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeMessages,
    ::testing::Values(
        MessageCase{R"({"cmd":"orchestrator_pid","args":{}})", "orchestrator_pid", Json::object()},
        MessageCase{R"({"cmd":"x"})", "x", Json::object()},
        MessageCase{R"({"cmd":"x","args":null})", "x", Json::object()},
        MessageCase{R"({"cmd":"x","args":{"url":"https://a"}})", "x", Json{{"url", "https://a"}}},
        MessageCase{R"({"cmd":"x","args":[1]})", std::nullopt, {}},
        MessageCase{R"({"cmd":5})", std::nullopt, {}}, MessageCase{R"({})", std::nullopt, {}},
        MessageCase{R"("orchestrator_pid")", std::nullopt, {}},
        MessageCase{R"(null)", std::nullopt, {}}));

}  // namespace
}  // namespace kolmir::shell
