// The /admin routes of the real kolmir-backend-dev process: who may use them, the request log,
// reset, and every kind of injected fault as a client sees it.
#include <algorithm>
#include <future>
#include <thread>

#include "backend_process.h"

namespace kolmir::backend_dev::testing {
namespace {

using namespace std::chrono_literals;
namespace kt = kolmir::testing;
using Outcome = RawAnswer::Outcome;

// Checks the admin side of a running backend over HTTP: the token gate, the request log, reset,
// and injected faults. A test starts the process, plants rules with add_fault() or admin(), sends
// traffic with call() or raw_call(), and then reads the server's own account back from
// /admin/faults, /admin/requests or submissions(). call() throws when the connection is dropped,
// so cases without an answer use raw_call(), which reports closed and timed out as outcomes.
// Requests use up rules, so the order of calls is part of what is checked. CLIENT_TIMEOUT must
// stay below the 1500 ms delays used with it, or the expected timeouts become answers.
constexpr auto CLIENT_TIMEOUT = 1000ms;

// Two calls with the same key build equal JSON, so the server takes the second as a repeat and not
// as a conflict. The entity "ent_1" is not created by these tests, so they also rely on ingest
// accepting an id that the store does not hold.
Json payload(const std::string& idem_key) {
    return Json{{"entity_id", "ent_1"},
                {"captured_start", "2024-05-01T10:00:00Z"},
                {"captured_end", "2024-05-01T10:30:00Z"},
                {"source_device", "Call Input"},
                {"idem_key", idem_key},
                {"segments", Json::array({Json{{"channel", 1},
                                               {"speaker", "me"},
                                               {"text", "hi"},
                                               {"ts_start", 0.0},
                                               {"ts_end", 1.0},
                                               {"confidence", 0.5}}})}};
}

// The third argument turns exceptions off, so malformed text gives a discarded value to test for
// instead of ending the test with a throw.
bool parses_as_json(const std::string& text) {
    return !Json::parse(text, nullptr, false).is_discarded();
}

// ---------------------------------------------------------------------------------------------
// Access

using BackendDevAdmin = BackendDevTest;

// Both gate tests walk this table through the helper below. A new admin route needs a row here to
// be covered, and a POST route also needs a body in the helper.
const std::pair<const char*, const char*> ADMIN_ROUTES[] = {
    {"GET", "/admin/faults"},      {"POST", "/admin/faults"}, {"POST", "/admin/random"},
    {"GET", "/admin/submissions"}, {"GET", "/admin/requests"}, {"POST", "/admin/reset"},
};

// Sends the headers exactly as given and expects each route to answer 403. The bodies are valid
// requests with visible effects, so a caller can look afterwards for traces of a request that was
// carried out despite the refusal.
void expect_all_admin_routes_refused(
    std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [method, path] : ADMIN_ROUTES) {
        SCOPED_TRACE(std::string(method) + " " + path);
        kt::HttpCall c{.method = method, .target = path, .headers = headers};
        // The last branch serves any POST path other than faults and random, which today means
        // /admin/reset. Another POST route added to the table would get the wipe body unless it
        // has a branch of its own.
        if (std::string(method) == "POST") {
            c.body = std::string(path) == "/admin/faults"
                         ? R"({"path": "/health", "kind": "drop", "count": 100})"
                     : std::string(path) == "/admin/random"
                         ? R"({"probability": 1, "kinds": ["drop"]})"
                         : R"({"wipe_data": true, "wipe_sessions": true})";
        }
        const auto res = kt::http_call(port, c);
        // A missing admin token and a wrong one both give 403 here, while the entity routes answer
        // 401 for a missing bearer token.
        EXPECT_EQ(res.status, 403) << res.body;
        EXPECT_EQ(res.json()["error"]["code"], "forbidden");
    }
}

TEST_F(BackendDevAdmin, RefusedWithoutTheRightTokenAndChangesNothing) {
    start();
    const std::string token = login();
    ASSERT_EQ(call("POST", "/entities", R"({"name": "Kept", "type": "team"})", token).status, 201);
    // The fourth and fifth sets are the right token with one character added at the end and with
    // its first character cut off, so comparing only a prefix or a suffix would be caught. The
    // last set carries the right token in the wrong header, which must not count.
    const std::vector<std::vector<std::pair<std::string, std::string>>> header_sets = {
        {},
        {{"X-Admin-Token", ""}},
        {{"X-Admin-Token", "wrong"}},
        {{"X-Admin-Token", std::string(TEST_ADMIN_TOKEN) + "x"}},
        {{"X-Admin-Token", std::string(TEST_ADMIN_TOKEN).substr(1)}},
        {{"Authorization", std::string("Bearer ") + TEST_ADMIN_TOKEN}},
    };
    // Six header sets against six routes make 36 refused requests, all sent before the state is
    // looked at.
    for (const auto& headers : header_sets) expect_all_admin_routes_refused(port, headers);
    // The refused rule, random mode and wipe did not happen.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", "/health").status, 200);
    EXPECT_EQ(call("GET", "/entities", std::nullopt, token).json().size(), 1u);
    // Comparing the whole object covers both parts at once: an empty rule list, and null for
    // random mode, which is how the server reports it as off.
    EXPECT_EQ(admin("GET", "/admin/faults").json(),
              (Json{{"rules", Json::array()}, {"random", nullptr}}));
}

// Without a configured token the admin routes are closed to everyone, including a caller who sends
// the token the other tests use, while the ordinary routes keep working.
TEST_F(BackendDevAdmin, OffWhenNoAdminTokenIsConfigured) {
    start({.unset = {"KOLMIR_DEV_ADMIN_TOKEN"}});
    expect_all_admin_routes_refused(port, {{"X-Admin-Token", TEST_ADMIN_TOKEN}});
    // The empty header matters most here: if the unset setting were treated as an empty token, an
    // empty header would equal it and open the routes.
    expect_all_admin_routes_refused(port, {{"X-Admin-Token", ""}});
    expect_all_admin_routes_refused(port, {});
    EXPECT_EQ(call("GET", "/health").status, 200);
}

// ---------------------------------------------------------------------------------------------
// Request log and reset

TEST_F(BackendDevAdmin, RequestLogShowsHeadersAndBodiesButNoPasswords) {
    start();
    const std::string token = login();
    // Sent without a token on purpose, so that a request refused with 401 is in the log too, as
    // entry 1.
    call("GET", "/entities");
    call("POST", "/entities", R"({"name": "E", "type": "feature"})", token);
    admin("GET", "/admin/faults");  // admin calls are not logged
    // Planting the rule is itself an admin call, so it adds no entry. The log ends up with login,
    // the refused GET, the POST and the dropped GET, which makes four.
    add_fault({{"path", "/entities"}, {"kind", "drop"}});
    // The dropped connection reaches call() as an exception. The request had arrived all the same,
    // so it must appear in the log.
    EXPECT_THROW(call("GET", "/entities", std::nullopt, token), std::exception);

    const Json log = admin("GET", "/admin/requests").json()["requests"];
    // Stops the test on a wrong size, because the checks below index entries 0 to 3.
    ASSERT_EQ(log.size(), 4u) << log.dump(2);
    EXPECT_EQ(log[0]["path"], "/auth/login");
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_FALSE(log[0]["authorization_present"]);
    EXPECT_EQ(log[0]["body"].get<std::string>().find(TEST_DEMO_PASSWORD), std::string::npos);
    // The logged login body still parses and keeps the e-mail, so the password is taken out of the
    // body rather than the whole body being left out.
    EXPECT_EQ(Json::parse(log[0]["body"].get<std::string>())["email"], "demo@kolmir.dev");
    EXPECT_EQ(log[0]["status"], 200);

    EXPECT_EQ(log[1]["path"], "/entities");
    EXPECT_FALSE(log[1]["authorization_present"]);
    EXPECT_TRUE(log[1]["authorization"].is_null());
    EXPECT_EQ(log[1]["status"], 401);

    EXPECT_EQ(log[2]["method"], "POST");
    EXPECT_TRUE(log[2]["authorization_present"]);
    EXPECT_EQ(log[2]["authorization"], "Bearer " + token);
    EXPECT_EQ(log[2]["content_type"], "application/json");
    // Compared as text, spaces included: the body is logged as it was sent and not parsed and
    // written out again.
    EXPECT_EQ(log[2]["body"], R"({"name": "E", "type": "feature"})");
    EXPECT_EQ(log[2]["status"], 201);
    EXPECT_TRUE(log[2]["fault"].is_null());

    EXPECT_EQ(log[3]["fault"], "drop");
    EXPECT_TRUE(log[3]["status"].is_null());  // no answer was written

    // The filter value is percent-encoded, so %2Fauth%2Flogin has to be decoded to /auth/login
    // before it can match a logged path.
    const Json only = admin("GET", "/admin/requests?path=%2Fauth%2Flogin").json()["requests"];
    ASSERT_EQ(only.size(), 1u);
    // An entry keeps its sequence number when the list is filtered; the numbers are not given out
    // anew for each reply.
    EXPECT_EQ(only[0]["seq"], log[0]["seq"]);
}

// Fills each kind of state first, then resets in three steps: without a body, with wipe_data, with
// wipe_sessions. After each step it checks both what went and what had to stay.
TEST_F(BackendDevAdmin, ResetClearsFaultsAndLogAndWipesOnlyWhatItIsAskedTo) {
    start();
    const std::string token = login();
    ASSERT_EQ(call("POST", "/entities", R"({"name": "E", "type": "feature"})", token).status, 201);
    ASSERT_EQ(call("POST", "/ingest", payload("k-reset").dump(), token).status, 200);
    // None of the five hits is used before the reset, so a rule that survived it would turn the
    // later /health check into a 503.
    add_fault({{"path", "/health"}, {"kind", "status"}, {"status", 503}, {"count", 5}});
    // Random mode is on at full probability but limited to /x, a path this test never requests, so
    // it gives the reset something to clear without disturbing the other calls.
    ASSERT_EQ(
        admin("POST", "/admin/random", R"({"probability": 1, "kinds": ["drop"], "paths": ["/x"]})")
            .status,
        200);

    ASSERT_EQ(admin("POST", "/admin/reset").status, 200);
    EXPECT_EQ(admin("GET", "/admin/faults").json(),
              (Json{{"rules", Json::array()}, {"random", nullptr}}));
    // The log is empty even though the reset was the latest request but one, since admin calls are
    // not logged.
    EXPECT_EQ(admin("GET", "/admin/requests").json()["requests"], Json::array());
    EXPECT_EQ(call("GET", "/health").status, 200);
    EXPECT_EQ(submissions().size(), 1u);
    EXPECT_EQ(call("GET", "/entities", std::nullopt, token).json().size(), 1u);

    ASSERT_EQ(admin("POST", "/admin/reset", R"({"wipe_data": true})").status, 200);
    EXPECT_EQ(submissions(), Json::array());
    // The token still gets an answer here, so wiping data leaves sessions alone.
    EXPECT_EQ(call("GET", "/entities", std::nullopt, token).json(), Json::array());

    ASSERT_EQ(admin("POST", "/admin/reset", R"({"wipe_sessions": true})").status, 200);
    // The same token worked a moment ago, so the 401 comes from the session wipe.
    EXPECT_EQ(call("GET", "/entities", std::nullopt, token).status, 401);

    // A value of the wrong type, an unknown member, a body that is not an object, and broken JSON.
    // Refusing unknown members means that a misspelt switch such as "wipe" is reported instead of
    // quietly wiping nothing.
    for (const std::string bad : {R"({"wipe_data": "yes"})", R"({"wipe": true})", "[]", "{"}) {
        EXPECT_EQ(admin("POST", "/admin/reset", bad).status, 422) << bad;
    }
}

TEST_F(BackendDevAdmin, UnusableFaultDescriptionsAreRefused) {
    start();
    // In order: an unknown kind, a delay without its length, a missing path, a path under /admin,
    // and the unknown member "delay" where the rule format has "delay_ms".
    for (const std::string bad : {
             R"({"path": "/ingest", "kind": "explode"})",
             R"({"path": "/ingest", "kind": "delay"})",
             R"({"kind": "drop"})",
             R"({"path": "/admin/reset", "kind": "drop"})",
             R"({"path": "/ingest", "kind": "drop", "delay": 10})",
         }) {
        const auto res = admin("POST", "/admin/faults", bad);
        EXPECT_EQ(res.status, 422) << bad << " -> " << res.body;
        EXPECT_EQ(res.json()["error"]["code"], "validation_error");
    }
    EXPECT_EQ(admin("POST", "/admin/random", R"({"probability": 2})").status, 422);
    // Read after the refusals to show that no rejected description left a rule behind.
    EXPECT_EQ(admin("GET", "/admin/faults").json()["rules"], Json::array());
}

// ---------------------------------------------------------------------------------------------
// Faults as a client sees them

using BackendDevFaults = BackendDevTest;

TEST_F(BackendDevFaults, StatusFaultsAnswerTheGivenStatusBodyAndType) {
    start();
    const std::string html = "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1>" +
                             std::string(300, '.') + "</body></html>";
    // The rule in a case holds just what differs; the loop adds the path and the kind.
    struct Case {
        const char* name;
        Json rule;
        unsigned status;
        std::string content_type;
        std::string body;
    };
    // Expected bodies are compared as exact text, so they are written in the server's compact
    // form. A body given as a string is sent as it is, while an object is serialised. The first
    // case needs the j delimiter because its text contains a closing parenthesis followed by a
    // quote, which would end a plain raw string.
    const Case cases[] = {
        {"default error object",
         {{"status", 503}},
         503,
         "application/json",
         R"j({"error":{"code":"injected_fault","message":"injected failure (503)"}})j"},
        {"given error object",
         {{"status", 401},
          {"body", {{"error", {{"code", "expired"}, {"message", "Session over"}}}}}},
         401,
         "application/json",
         R"({"error":{"code":"expired","message":"Session over"}})"},
        {"other JSON",
         {{"status", 400}, {"body", {{"detail", "bad"}, {"n", 1}}}},
         400,
         "application/json",
         R"({"detail":"bad","n":1})"},
        {"error member that is a string",
         {{"status", 409}, {"body", {{"error", "nope"}}}},
         409,
         "application/json",
         R"({"error":"nope"})"},
        {"HTML page",
         {{"status", 502}, {"body", html}, {"content_type", "text/html"}},
         502,
         "text/html",
         html},
        {"success status the client must refuse",
         {{"status", 201}, {"body", {{"token", "t"}, {"user", {{"id", "u"}}}}}},
         201,
         "application/json",
         R"({"token":"t","user":{"id":"u"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json rule = c.rule;
        // The login route needs no token, so a request with good credentials would normally get
        // 200, and what comes back instead can be put down to the rule.
        rule["path"] = "/auth/login";
        rule["kind"] = "status";
        // No count is given, so the rule is good for one request. Each case therefore uses up its
        // own rule before the next one is added.
        add_fault(rule);
        const auto res =
            call("POST", "/auth/login",
                 Json{{"email", "demo@kolmir.dev"}, {"password", TEST_DEMO_PASSWORD}}.dump());
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.header("content-type"), c.content_type);
        EXPECT_EQ(res.body, c.body);
    }
    // The rules were used up: sign-in works again.
    EXPECT_FALSE(login().empty());
}

TEST_F(BackendDevFaults, RulesHitTheNextNRequestsOfTheirPathAndMethodInOrder) {
    start();
    const std::string token = login();
    // The method is given in lower case to check that it is normalised; it reads back as "GET"
    // below.
    add_fault({{"path", "/entities"}, {"method", "get"}, {"kind", "status"}, {"status", 503},
               {"count", 2}});
    add_fault({{"path", "/entities"}, {"kind", "status"}, {"status", 500}});
    const Json rules = admin("GET", "/admin/faults").json()["rules"];
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0]["remaining"], 2);
    EXPECT_EQ(rules[0]["method"], "GET");

    // POST is not GET: the first rule passes it by, the second (any method) takes it.
    EXPECT_EQ(call("POST", "/entities", R"({"name": "A", "type": "t"})", token).status, 500);
    // The second rule had the default count of 1 and is removed as soon as it is used. The GET
    // rule, though added earlier, is still waiting.
    EXPECT_EQ(admin("GET", "/admin/faults").json()["rules"].size(), 1u);
    EXPECT_EQ(call("GET", "/health").status, 200);  // other paths are untouched
    EXPECT_EQ(call("GET", "/entities", std::nullopt, token).status, 503);
    // The count goes from 2 to 1 with the first GET; the second GET removes the rule, and the
    // third gets the real answer. Reading the rules uses none of them up.
    EXPECT_EQ(admin("GET", "/admin/faults").json()["rules"][0]["remaining"], 1);
    EXPECT_EQ(call("GET", "/entities", std::nullopt, token).status, 503);
    EXPECT_EQ(call("GET", "/entities", std::nullopt, token).status, 200);
    EXPECT_EQ(admin("GET", "/admin/faults").json()["rules"], Json::array());
}

TEST_F(BackendDevFaults, NotJsonAnswers200WithABodyThatDoesNotParse) {
    start();
    const std::string token = login();
    // Two rules on one path are taken in the order they were added: the first GET gets the
    // built-in body and type, the second the ones given here.
    add_fault({{"path", "/entities"}, {"kind", "not_json"}});
    add_fault({{"path", "/entities"}, {"kind", "not_json"}, {"body", "OK then"},
               {"content_type", "text/plain"}});
    const auto first = call("GET", "/entities", std::nullopt, token);
    EXPECT_EQ(first.status, 200);
    EXPECT_FALSE(parses_as_json(first.body)) << first.body;
    EXPECT_EQ(first.header("content-type"), "text/html; charset=utf-8");
    const auto second = call("GET", "/entities", std::nullopt, token);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "OK then");
    EXPECT_EQ(second.header("content-type"), "text/plain");
}

TEST_F(BackendDevFaults, DelayedAnswersOutlastAShortClientTimeOut) {
    start();
    const std::string token = login();
    // The count of 2 covers the impatient and the patient call, leaving nothing for the third. A
    // request uses up a hit even when its client stops waiting.
    add_fault({{"path", "/entities"}, {"kind", "delay"}, {"delay_ms", 1500}, {"count", 2}});
    const auto impatient = raw_call(port, "GET", "/entities", "",
                                    {{"Authorization", "Bearer " + token}}, CLIENT_TIMEOUT);
    EXPECT_EQ(impatient.outcome, Outcome::timed_out) << outcome_name(impatient.outcome);

    const auto patient = raw_call(port, "GET", "/entities", "",
                                  {{"Authorization", "Bearer " + token}}, 10s);
    ASSERT_EQ(patient.outcome, Outcome::answered);
    // A little under the 1500 ms delay, so small differences between the two processes' timing do
    // not fail the test.
    EXPECT_GE(patient.elapsed, 1400ms);
    EXPECT_EQ(patient.status, 200);  // the route's own answer, late
    EXPECT_EQ(Json::parse(patient.body), Json::array());

    const auto prompt = raw_call(port, "GET", "/entities", "",
                                 {{"Authorization", "Bearer " + token}}, 10s);
    // If a hit were left over, this call would take at least 1500 ms.
    EXPECT_LT(prompt.elapsed, 1000ms);
}

// Every way an upload can fail, and whether the server kept the transcript: the cases where it
// did are the ambiguous failures a retry with the same key must resolve without a duplicate.
TEST_F(BackendDevFaults, IngestFailuresWithAndWithoutTheTranscriptStored) {
    start();
    const std::string token = login();
    struct Case {
        const char* kind;
        int delay_ms;
        Outcome outcome;
        // Zero in the rows without an answer, where it is not compared.
        unsigned status;  // when answered
        // Looked up right after the client's call ends, before the retry.
        bool stored_when_client_gives_up;
        // True as well when the server gets to the request after the client has gone.
        bool stored_later;
    };
    // The "delay" row is the subtle one: the client leaves at 1000 ms and finds nothing stored,
    // yet the server goes on at 2000 ms and stores the transcript. With "drop" and 1500 ms the
    // client also times out, but nothing is ever stored.
    const Case cases[] = {
        {"status", 0, Outcome::answered, 503, false, false},
        {"not_json", 0, Outcome::answered, 200, false, false},
        {"drop", 0, Outcome::closed_without_answer, 0, false, false},
        {"drop", 1500, Outcome::timed_out, 0, false, false},
        {"delay", 2000, Outcome::timed_out, 0, false, true},
        {"process_then_status", 0, Outcome::answered, 500, true, true},
        {"process_then_delay", 1500, Outcome::timed_out, 0, true, true},
        {"process_then_drop", 0, Outcome::closed_without_answer, 0, true, true},
    };
    // Returns the rows and not a count, because the checks below also compare submission ids and
    // times_seen.
    const auto stored_with_key = [this](const std::string& key) {
        Json found = Json::array();
        for (const auto& row : submissions()) {
            if (row["idem_key"] == key) found.push_back(row);
        }
        return found;
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh key for each case, such as k-fault-3 for the third, keeps rows stored by earlier
        // cases out of the lookup.
        const std::string key = "k-fault-" + std::to_string(++n);
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.delay_ms) + " ms, " + key);
        Json rule{{"path", "/ingest"}, {"kind", c.kind}};
        if (c.delay_ms > 0) rule["delay_ms"] = c.delay_ms;
        // Only the plain status rule names its status. The process_then_status rule has none, and
        // its row expects 500 as the default.
        if (std::string(c.kind) == "status") rule["status"] = 503;
        add_fault(rule);

        const auto first = raw_call(port, "POST", "/ingest", payload(key).dump(),
                                    {{"Authorization", "Bearer " + token},
                                     {"Content-Type", "application/json"}},
                                    CLIENT_TIMEOUT);
        EXPECT_EQ(first.outcome, c.outcome) << outcome_name(first.outcome);
        if (c.outcome == Outcome::answered) {
            EXPECT_EQ(first.status, c.status);
            // The one row with status 200 is not_json, where the client sees success but cannot
            // read the body.
            if (c.status == 200) {
                EXPECT_FALSE(parses_as_json(first.body)) << first.body;
            }
        }
        EXPECT_EQ(stored_with_key(key).size(), c.stored_when_client_gives_up ? 1u : 0u);
        if (c.stored_later && !c.stored_when_client_gives_up) {
            // Waits for the late store before retrying. Otherwise the retry could arrive first,
            // and times_seen would depend on which of the two won.
            EXPECT_TRUE(kt::eventually([&] { return stored_with_key(key).size() == 1; }, 5s));
        }

        // The client's retry with the same key: one submission whatever happened before.
        const Json before = stored_with_key(key);
        const auto retry = call("POST", "/ingest", payload(key).dump(), token);
        ASSERT_EQ(retry.status, 200) << retry.body;
        const Json after = stored_with_key(key);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0]["submission_id"], retry.json()["submission_id"]);
        // One sighting if the retry was the first to be stored, two if the failed attempt had
        // already been kept.
        EXPECT_EQ(after[0]["times_seen"], before.empty() ? 1 : 2);
        if (!before.empty()) {
            EXPECT_EQ(before[0]["submission_id"], after[0]["submission_id"]);
        }
    }
}

TEST_F(BackendDevFaults, RandomModeReplaysTheSameFaultsForTheSameSeed) {
    start();
    const std::string random = R"({"probability": 0.5, "seed": 11, "kinds": ["status"],
                                   "paths": ["/health"], "status": 503})";
    // The statuses are kept in order, so two runs can be compared request by request and not
    // merely by their totals.
    const auto run = [&] {
        std::vector<unsigned> statuses;
        for (int i = 0; i < 40; ++i) statuses.push_back(call("GET", "/health").status);
        return statuses;
    };
    ASSERT_EQ(admin("POST", "/admin/random", random).status, 200);
    const auto first = run();
    // Paths outside the list are never hit.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(call("GET", "/entities").status, 401);
    const int hits = static_cast<int>(std::count(first.begin(), first.end(), 503u));
    EXPECT_EQ(std::count(first.begin(), first.end(), 200u) + hits, 40);
    // With probability 0.5 about 20 of 40 are expected; the wide limits only rule out a mode that
    // hits almost nothing or almost everything.
    EXPECT_GT(hits, 5);
    EXPECT_LT(hits, 35);
    const Json state = admin("GET", "/admin/faults").json()["random"];
    // The ten /entities requests were sent before this is read but are not counted, because their
    // path is not listed.
    EXPECT_EQ(state["requests_seen"], 40);
    EXPECT_EQ(state["faults_injected"], hits);

    ASSERT_EQ(admin("POST", "/admin/reset").status, 200);
    ASSERT_EQ(admin("POST", "/admin/random", random).status, 200);
    // Setting the same seed again after a reset starts the sequence from its beginning, so the
    // same requests fail.
    EXPECT_EQ(run(), first);

    // A probability of zero switches the mode off, and the reply shows it as null rather than as a
    // mode that never hits.
    ASSERT_EQ(admin("POST", "/admin/random", R"({"probability": 0})").json()["random"], nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(BackendDevFaults, RandomModePicksAmongItsKinds) {
    start();
    // With probability 1 each request is hit, and without a path list /health is included. The
    // fixed seed keeps the mix of kinds the same from run to run.
    ASSERT_EQ(admin("POST", "/admin/random",
                    R"({"probability": 1, "seed": 3, "kinds": ["drop", "status", "not_json"]})")
                  .status,
              200);
    int dropped = 0, errors = 0, not_json = 0;
    for (int i = 0; i < 30; ++i) {
        // raw_call() is needed because a drop, which is one of the expected results here, would
        // make call() throw.
        const auto answer = raw_call(port, "GET", "/health", "", {}, 5s);
        if (answer.outcome == Outcome::closed_without_answer) {
            ++dropped;
        } else if (answer.status == 503) {
            ++errors;
        } else if (answer.status == 200 && !parses_as_json(answer.body)) {
            ++not_json;
        }
    }
    // An ordinary health answer fits none of the three counters, so a single request that escaped
    // would make the sum fall short of 30.
    EXPECT_EQ(dropped + errors + not_json, 30);
    EXPECT_GT(dropped, 0);
    EXPECT_GT(errors, 0);
    EXPECT_GT(not_json, 0);
}

TEST_F(BackendDevFaults, ShutdownCutsALongDelayShort) {
    start();
    add_fault({{"path", "/health"}, {"kind", "delay"}, {"delay_ms", 60000}});
    // Runs on another thread because the call blocks until the server answers or closes, and the
    // test has to stop the server meanwhile.
    auto pending = std::async(std::launch::async, [this] {
        return raw_call(port, "GET", "/health", "", {}, 30s);
    });
    // The request is logged while its delay is still running. Waiting for the entry makes sure the
    // server is already holding the request when it is told to stop.
    ASSERT_TRUE(kt::eventually(
        [&] { return admin("GET", "/admin/requests").json()["requests"].size() == 1; }, 10s));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(stop(), 0) << output();
    // Ten seconds is well below the 60 s delay and the client's 30 s limit, so a server that
    // waited for either would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    const RawAnswer answer = pending.get();
    // The held request ends with a closed connection, not with a late answer and not with the
    // client's own timeout.
    EXPECT_EQ(answer.outcome, Outcome::closed_without_answer) << outcome_name(answer.outcome);
}

}  // namespace
}  // namespace kolmir::backend_dev::testing
