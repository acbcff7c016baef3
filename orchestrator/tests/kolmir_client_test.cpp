// The backend client against the real stand-in backend.
#include "kolmir_client.h"

#include <gtest/gtest.h>

#include "backend_stand_in.h"

namespace kolmir {
namespace {

using testing::BackendStandIn;
using testing::TempDir;

class KolmirClientTest : public ::testing::Test {
protected:
    // Declared before the backend because the backend is built from its path; members are
    // destroyed in reverse order, so the directory also outlives the backend.
    TempDir dir;
    BackendStandIn backend{dir.path()};

    // The refusal a call ends with; fails the test when it does not end with one.
    static KolmirAPIError refusal_of(const std::function<void()>& call) {
        // Only KolmirAPIError is caught here. An exception of another type leaves the helper and
        // fails the test by itself.
        try {
            call();
        } catch (const KolmirAPIError& e) {
            return e;
        }
        // ADD_FAILURE records the failure and carries on, since FAIL() cannot be used in a
        // function that returns a value. The empty error below only satisfies the return type, and
        // its missing status tends to fail the caller's checks too.
        ADD_FAILURE() << "expected a KolmirAPIError";
        return KolmirAPIError("", std::nullopt);
    }
};

// An error object gives "status code: message", and an absent part leaves its separators in place,
// as in "403 : denied". Other JSON is shown compactly after the status, and any other text is cut
// to 200 characters.
TEST_F(KolmirClientTest, RefusalMessagesFollowTheThreeRules) {
    // 326 characters in all, so the expected message keeps the 12 of the opening tags and 188 of
    // the x's.
    const std::string html = "<html><body>" + std::string(300, 'x') + "</body></html>";
    std::string umlauts;
    // At two bytes each, the 200 characters kept are 400 bytes; a cut at 200 bytes would keep only
    // 100 of them.
    for (int i = 0; i < 250; ++i) umlauts += "\xC3\xBC";  // 250 × "ü", 500 bytes
    struct Case {
        const char* name;
        int status;
        Json body;  // a string is sent as is
        std::string content_type;
        std::string expected;
    };
    const Case cases[] = {
        {"error object", 401, Json{{"error", {{"code", "bad_creds"}, {"message", "nope"}}}},
         "application/json", "401 bad_creds: nope"},
        {"error object without code", 403, Json{{"error", {{"message", "denied"}}}},
         "application/json", "403 : denied"},
        {"error object without message", 409, Json{{"error", {{"code", "dup"}}}},
         "application/json", "409 dup: "},
        {"error member that is a string", 500, Json{{"error", "boom"}}, "application/json",
         R"(500: {"error":"boom"})"},
        {"other JSON", 503, Json::array({1, 2}), "application/json", "503: [1,2]"},
        {"HTML page", 500, html, "text/html", "500: " + html.substr(0, 200)},
        {"text cut at 200 characters, not bytes", 502, umlauts, "text/plain",
         "502: " + umlauts.substr(0, 400)},
    };
    KolmirClient client(backend.url(), backend.login_token());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each fault has to be used up by the single request that follows, or the next case would
        // meet the previous answer.
        backend.add_fault({{"path", "/entities"},
                           {"kind", "status"},
                           {"status", c.status},
                           {"body", c.body},
                           {"content_type", c.content_type}});
        const auto e = refusal_of([&] { client.list_entities(); });
        EXPECT_EQ(std::string(e.what()), c.expected);
        EXPECT_EQ(e.status(), c.status);
    }
}

TEST_F(KolmirClientTest, TransportFailuresAreNetworkErrorsWithoutStatus) {
    struct Case {
        const char* name;
        // None means the backend is stopped instead of being given a fault.
        std::optional<Json> fault;
    };
    // The stopped server has to come last, because nothing starts it again for a later case.
    const Case cases[] = {
        {"connection dropped without an answer", Json{{"path", "/entities"}, {"kind", "drop"}}},
        {"answer later than the time-out",
         Json{{"path", "/entities"}, {"kind", "delay"}, {"delay_ms", 2500}}},
        {"server stopped", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) {
            backend.add_fault(*c.fault);
        } else {
            backend.stop();
        }
        // One second against the 2500 ms delay, so the client gives up well before the answer
        // arrives.
        KolmirClient client(backend.url(), "token", /*timeout_s=*/1.0);
        const auto e = refusal_of([&] { client.list_entities(); });
        // A search from the end limited to position 0 matches only a prefix; the wording after it
        // differs with the kind of failure.
        EXPECT_EQ(std::string(e.what()).rfind("network error: ", 0), 0u) << e.what();
        EXPECT_EQ(e.status(), std::nullopt);
    }
}

TEST_F(KolmirClientTest, LoginSucceedsOnlyWith200AndKeepsTheToken) {
    KolmirClient client(backend.url());
    const Json reply = client.login(BackendStandIn::DEMO_EMAIL, BackendStandIn::DEMO_PASSWORD);
    EXPECT_TRUE(reply["token"].is_string());
    EXPECT_EQ(reply["user"]["email"], BackendStandIn::DEMO_EMAIL);
    EXPECT_EQ(client.token(), reply["token"].get<std::string>());
    // The kept token authenticates the next request.
    EXPECT_TRUE(client.list_entities().is_array());

    // The body is a well-formed sign-in reply, so the status 201 alone must cause the refusal, and
    // the client must not keep the token "t".
    backend.add_fault({{"path", "/auth/login"},
                       {"kind", "status"},
                       {"status", 201},
                       {"body", {{"token", "t"}, {"user", {{"id", 1}}}}}});
    KolmirClient fresh(backend.url());
    const auto e = refusal_of([&] { fresh.login("a@b.c", "pw"); });
    EXPECT_EQ(e.status(), 201);
    EXPECT_EQ(fresh.token(), std::nullopt);

    const auto wrong = refusal_of([&] { fresh.login(BackendStandIn::DEMO_EMAIL, "wrong"); });
    EXPECT_EQ(wrong.status(), 401);
    EXPECT_EQ(std::string(wrong.what()), "401 invalid_credentials: Invalid e-mail or password");
}

TEST_F(KolmirClientTest, RequestsCarryJsonTypeAndTheBearerOnlyWithAToken) {
    const std::string token = backend.login_token();
    // Reset after obtaining the token, so that the log holds just the three requests below. The
    // token has to stay valid across the reset.
    backend.reset();
    KolmirClient anonymous(backend.url());
    EXPECT_EQ(refusal_of([&] { anonymous.list_entities(); }).status(), 401);
    // An empty token counts as none: no Authorization header is sent, rather than a bare "Bearer
    // ".
    KolmirClient empty_token(backend.url(), std::string());
    EXPECT_EQ(refusal_of([&] { empty_token.list_entities(); }).status(), 401);
    KolmirClient signed_in(backend.url(), token);
    signed_in.list_entities();

    const Json seen = backend.requests("/entities");
    // Fatal on a mismatch, because the checks below index the entries in the order the clients
    // called.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["authorization_present"], false);
    EXPECT_EQ(seen[1]["authorization_present"], false);
    EXPECT_EQ(seen[2]["authorization"], "Bearer " + token);
    for (const auto& r : seen) {
        EXPECT_EQ(r["method"], "GET");
        EXPECT_EQ(r["content_type"], "application/json");
    }
}

TEST_F(KolmirClientTest, EntityDescriptionIsSentOnlyWhenNotEmpty) {
    KolmirClient client(backend.url(), backend.login_token());
    backend.reset();
    const Json created = client.create_entity("Checkout", "project");  // 201 counts as success
    EXPECT_EQ(created["entity"]["name"], "Checkout");
    client.create_entity("Billing", "feature", "the invoices");

    // Taken before the final list_entities(), which goes to the same path and would otherwise add
    // a third entry.
    const Json seen = backend.requests("/entities");
    ASSERT_EQ(seen.size(), 2u);
    // Both sides are compared as parsed JSON, so key order and spacing don't matter, while an
    // extra empty description would fail.
    EXPECT_EQ(Json::parse(seen[0]["body"].get<std::string>()),
              (Json{{"name", "Checkout"}, {"type", "project"}}));
    EXPECT_EQ(Json::parse(seen[1]["body"].get<std::string>()),
              (Json{{"name", "Billing"}, {"type", "feature"}, {"description", "the invoices"}}));
    EXPECT_EQ(client.list_entities().size(), 2u);
}

TEST_F(KolmirClientTest, TrailingSlashesOfTheBaseUrlAreDropped) {
    KolmirClient client(backend.url() + "///");
    // If the slashes were kept, the sign-in below would ask for "////auth/login".
    EXPECT_EQ(client.base_url(), backend.url());
    client.login(BackendStandIn::DEMO_EMAIL, BackendStandIn::DEMO_PASSWORD);
    const Json seen = backend.requests("/auth/login");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["target"], "/auth/login");
}

// refusal_of() doesn't fit here, since the expected exception is not a KolmirAPIError.
TEST_F(KolmirClientTest, ASuccessWithoutJsonIsAnUnexpectedFailureNotARefusal) {
    KolmirClient client(backend.url(), backend.login_token());
    backend.add_fault({{"path", "/ingest"}, {"kind", "not_json"}});
    // Handlers are tried in order, so the refusal is caught first and cannot be mistaken for the
    // general runtime error.
    try {
        client.ingest(Json::object());
        FAIL() << "expected a failure";
    } catch (const KolmirAPIError&) {
        FAIL() << "a success status with a non-JSON body is not a backend refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not JSON"), std::string::npos);
    }
}

}  // namespace
}  // namespace kolmir
