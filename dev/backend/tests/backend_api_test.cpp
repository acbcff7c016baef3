// The backend routes of the real kolmir-backend-dev process: start-up, sign-in, entities and
// idempotent ingest, and what survives a restart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <regex>
#include <set>
#include <thread>

#include "backend_process.h"

namespace kolmir::backend_dev::testing {
namespace {

using namespace std::chrono_literals;
namespace kt = kolmir::testing;

// Sends requests to a server process that the fixture starts and stops, and judges it by statuses,
// JSON bodies, exit codes and captured output. The usual path is login(), then call() with the
// token, then a look at GET /entities or submissions(), since a reply alone does not show what was
// stored. expect_error() holds the shape that refusals share. payload() builds a valid ingest
// body: equal arguments give a repeat, while another text under the same key gives a conflict.
// Tests of persistence stop and start the server on the same data directory, and one edits the
// database in between.
Json payload(const std::string& idem_key, const std::string& text = "hello") {
    return Json{{"entity_id", "ent_1"},
                {"captured_start", "2024-05-01T10:00:00Z"},
                {"captured_end", "2024-05-01T10:30:00Z"},
                {"source_device", "Call Input"},
                {"idem_key", idem_key},
                {"segments", Json::array({Json{{"channel", 0},
                                               {"speaker", "team"},
                                               {"text", text},
                                               {"ts_start", 0.5},
                                               {"ts_end", 1.25},
                                               {"confidence", 0.9876}}})}};
}

// Checks the status, the code and a message that is not empty. The ASSERT returns from this helper
// alone, so the calling test goes on after a malformed body.
void expect_error(const HttpResult& res, unsigned status, const std::string& code) {
    EXPECT_EQ(res.status, status) << res.body;
    // Parsed without exceptions, so a body that is not JSON shows up as a failed check with its
    // text and does not abort the test.
    const Json body = Json::parse(res.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error") && body["error"].is_object())
        << res.body;
    EXPECT_EQ(body["error"]["code"], code) << res.body;
    EXPECT_TRUE(body["error"]["message"].is_string() && !body["error"]["message"].empty())
        << res.body;
}

// ---------------------------------------------------------------------------------------------
// Start-up and shutdown

using BackendDevStartup = BackendDevTest;

// With no password configured the server makes one up. The test reads it from the start-up line
// and proves that it is the real one by signing in.
TEST_F(BackendDevStartup, GeneratedDemoPasswordIsPrintedOnceAndSignsIn) {
    start({.unset = {"KOLMIR_DEV_DEMO_PASSWORD"}});
    const std::string out = kt::read_file(dir.path() / "stdout.txt");
    std::smatch m;
    // The pattern takes the run of non-space characters before the closing parenthesis as the
    // password, so it depends on the exact wording of the start-up line.
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex(R"(demo sign-in: demo@kolmir\.dev / (\S+)\))")))
        << out;
    const std::string password = m[1];
    // A lower limit on the length, so the way the password is generated can change without
    // touching the test.
    EXPECT_GE(password.size(), 12u);
    auto ok = call("POST", "/auth/login",
                   Json{{"email", "demo@kolmir.dev"}, {"password", password}}.dump());
    EXPECT_EQ(ok.status, 200) << ok.body;
    // A fixed password from the setting would not be the generated one.
    expect_error(call("POST", "/auth/login",
                      Json{{"email", "demo@kolmir.dev"}, {"password", TEST_DEMO_PASSWORD}}.dump()),
                 401, "invalid_credentials");
    ASSERT_EQ(stop(), 0);
    // Printed in the start-up line and nowhere else.
    const std::string all = output();
    // The first and the last occurrence are at the same position exactly when there is just one.
    // The server has been stopped by now, so anything printed during sign-in or shutdown is
    // included.
    EXPECT_EQ(all.find(password), all.rfind(password)) << all;
}

TEST_F(BackendDevStartup, ConfiguredSecretsNeverReachTheOutput) {
    start();
    // The login, the bearer request and the admin request use each of the three secrets once,
    // which gives the server a chance to print them before the output is searched.
    const std::string token = login();
    call("GET", "/entities", std::nullopt, token);
    admin("GET", "/admin/faults");
    ASSERT_EQ(stop(), 0);
    const std::string all = output();
    // These two checks show that the output was really captured; without them an empty string
    // would pass the search for secrets.
    EXPECT_NE(all.find("listening on http://127.0.0.1:"), std::string::npos);
    EXPECT_NE(all.find("demo@kolmir.dev"), std::string::npos);
    for (const auto& secret :
         {std::string(TEST_DEMO_PASSWORD), std::string(TEST_ADMIN_TOKEN), token}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
    }
}

TEST_F(BackendDevStartup, StopsWithExitZeroOnSigtermAndSigint) {
    for (const int sig : {SIGTERM, SIGINT}) {
        start();
        // An answered request shows that the server is up and serving before the signal is sent.
        ASSERT_EQ(call("GET", "/health").status, 200);
        EXPECT_EQ(stop(sig), 0) << output();
    }
}

TEST_F(BackendDevStartup, DefaultDataDirectoryFollowsXdgDataHome) {
    const fs::path xdg = dir.path() / "xdg";
    // Leaves out the fixture's data directory so that the default applies. The test creates no
    // directories itself, so the server has to make the ones on the way to backend.db.
    start({.env = {{"XDG_DATA_HOME", xdg.string()}}, .with_data_dir = false});
    EXPECT_TRUE(fs::exists(xdg / "kolmir-backend-dev" / "backend.db"));
}

// Covers failures before the server begins to serve: exit code 2 for a port that is taken, 1 for
// bad arguments and for unusable account or seed files.
TEST_F(BackendDevStartup, RefusesBadStartsWithTheirExitCodes) {
    // A port in use: exit 2.
    const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one at bind(). A fixed number
    // could clash with something else on the machine.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket stays bound and listening until after the loop, which is what keeps the port busy
    // for the first case.
    ASSERT_EQ(::listen(busy, 4), 0);
    // Overwrites the address with the one really bound, which is how the chosen port becomes
    // known. It is in network byte order, hence ntohs() below.
    ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string busy_port = std::to_string(ntohs(address.sin_port));

    kt::write_file(dir.path() / "bad.json", "[{\"email\": \"x@y\"}]");
    // Differs from the built-in demo account only in letter case, so it must be refused as a
    // duplicate of it.
    kt::write_file(dir.path() / "dup.json",
                   R"([{"email": "DEMO@kolmir.dev", "password": "p", "name": "Again"}])");
    kt::write_file(dir.path() / "broken.json", "[{");
    kt::write_file(dir.path() / "seed-no-type.json", R"([{"name": "A"}])");
    kt::write_file(dir.path() / "seed-object.json", R"({"name": "A", "type": "team"})");
    kt::write_file(dir.path() / "seed-bad-description.json",
                   R"([{"name": "A", "type": "team", "description": 3}])");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    // Port 70000 is above 65535, the highest a TCP port can be. The file cases each change one
    // thing: missing, broken, lacking a member, an object instead of a list, or a member of the
    // wrong type.
    const Case cases[] = {
        {{"--port", busy_port}, 2},
        {{"--port", "70000"}, 1},
        {{"--bogus"}, 1},
        {{"--accounts", (dir.path() / "missing.json").string()}, 1},
        {{"--accounts", (dir.path() / "bad.json").string()}, 1},
        {{"--accounts", (dir.path() / "dup.json").string()}, 1},
        {{"--accounts", (dir.path() / "broken.json").string()}, 1},
        {{"--seed-entities", (dir.path() / "missing.json").string()}, 1},
        {{"--seed-entities", (dir.path() / "broken.json").string()}, 1},
        {{"--seed-entities", (dir.path() / "seed-no-type.json").string()}, 1},
        {{"--seed-entities", (dir.path() / "seed-object.json").string()}, 1},
        {{"--seed-entities", (dir.path() / "seed-bad-description.json").string()}, 1},
    };
    for (const auto& c : cases) {
        // The fixture always adds --port 0 first; a later --port wins.
        EXPECT_EQ(run_to_exit({.args = c.args}), c.exit_code) << c.args[0] << "\n" << output();
    }
    ::close(busy);
}

// ---------------------------------------------------------------------------------------------
// Sign-in

using BackendDevAuth = BackendDevTest;

TEST_F(BackendDevAuth, SignInAnswersTokenAndUserOrAnErrorObject) {
    // Accounts from the file are added to the demo account and do not replace it; the cases below
    // sign in with both.
    kt::write_file(dir.path() / "accounts.json",
                   R"([{"email": "ana@example.test", "password": "ana-pass", "name": "Ana"}])");
    start({.args = {"--accounts", (dir.path() / "accounts.json").string()}});
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        const char* code_or_email;  // the error code, or the signed-in e-mail
    };
    const std::string pw = TEST_DEMO_PASSWORD;
    // The first and third cases are used again by index after the loop, so a case inserted before
    // them or a change of order would break those checks.
    const Case cases[] = {
        {"demo", R"({"email": "demo@kolmir.dev", "password": ")" + pw + "\"}", 200,
         "demo@kolmir.dev"},
        {"e-mail case ignored", R"({"email": "Demo@Kolmir.DEV", "password": ")" + pw + "\"}", 200,
         "demo@kolmir.dev"},
        {"account from file", R"({"email": "ana@example.test", "password": "ana-pass"})", 200,
         "ana@example.test"},
        {"wrong password", R"({"email": "demo@kolmir.dev", "password": "nope"})", 401,
         "invalid_credentials"},
        {"other account's password", R"({"email": "demo@kolmir.dev", "password": "ana-pass"})", 401,
         "invalid_credentials"},
        {"unknown e-mail", R"({"email": "who@kolmir.dev", "password": ")" + pw + "\"}", 401,
         "invalid_credentials"},
        {"password missing", R"({"email": "demo@kolmir.dev"})", 422, "validation_error"},
        {"e-mail not a string", R"({"email": 7, "password": "x"})", 422, "validation_error"},
        {"not JSON", "email=demo", 422, "validation_error"},
        {"not an object", "[]", 422, "validation_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = call("POST", "/auth/login", c.body);
        if (c.status != 200) {
            expect_error(res, c.status, c.code_or_email);
            // A wrong password and an unknown e-mail get the same message and the same code, so
            // the reply does not reveal which e-mails have an account.
            if (c.status == 401) {
                EXPECT_EQ(res.json()["error"]["message"], "Invalid e-mail or password");
            }
            continue;
        }
        ASSERT_EQ(res.status, 200) << res.body;
        const Json body = res.json();
        EXPECT_TRUE(body["token"].is_string() && body["token"].get<std::string>().size() >= 32);
        EXPECT_EQ(body["user"]["email"], c.code_or_email);
        EXPECT_TRUE(body["user"]["id"].is_string());
        EXPECT_TRUE(body["user"]["name"].is_string());
        // The token it gave works.
        EXPECT_EQ(call("GET", "/entities", std::nullopt, body["token"]).status, 200);
    }
    const auto demo = call("POST", "/auth/login", cases[0].body).json()["user"];
    EXPECT_EQ(demo["name"], "Demo User");
    EXPECT_EQ(call("POST", "/auth/login", cases[2].body).json()["user"]["name"], "Ana");
}

TEST_F(BackendDevAuth, EverySignInGetsItsOwnToken) {
    start();
    const std::string a = login();
    const std::string b = login();
    EXPECT_NE(a, b);
    // The first token keeps working after the second sign-in, so a new session does not end an
    // earlier one.
    EXPECT_EQ(call("GET", "/entities", std::nullopt, a).status, 200);
    EXPECT_EQ(call("GET", "/entities", std::nullopt, b).status, 200);
}

TEST_F(BackendDevAuth, ProtectedRoutesRefuseMissingOrUnknownTokens) {
    start();
    const std::string token = login();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // Two of the cases carry a valid token and have only the scheme missing or wrong, so a server
    // that looked for the token anywhere in the header would let them through.
    const Case cases[] = {
        {"no header", {}},
        {"unknown token", {{"Authorization", "Bearer " + std::string(64, 'a')}}},
        {"token without scheme", {{"Authorization", token}}},
        {"other scheme", {{"Authorization", "Basic " + token}}},
        {"empty bearer", {{"Authorization", "Bearer "}}},
    };
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/entities"}, {"POST", "/entities"}, {"POST", "/ingest"}};
    for (const auto& c : cases) {
        for (const auto& [method, path] : routes) {
            SCOPED_TRACE(std::string(c.name) + " " + method + " " + path);
            kt::HttpCall request{.method = method, .target = path, .headers = c.headers};
            // The bodies are complete, so the refusal has to come from the token check and not
            // from validation, and a request that slipped through would leave something behind.
            if (std::string(method) == "POST") {
                request.body = std::string(path) == "/ingest"
                                   ? payload("k-unauth").dump()
                                   : Json{{"name", "n"}, {"type", "t"}}.dump();
            }
            expect_error(kt::http_call(port, request), 401, "unauthorized");
        }
    }
    // Nothing was created by the refused requests.
    EXPECT_EQ(call("GET", "/entities", std::nullopt, token).json(), Json::array());
    // The /ingest attempts carried a storable transcript, so an empty list shows that they were
    // stopped before the store.
    EXPECT_EQ(submissions(), Json::array());
    // The scheme name is case-insensitive.
    EXPECT_EQ(kt::http_call(
                  port, {.target = "/entities", .headers = {{"Authorization", "bearer " + token}}})
                  .status,
              200);
}

// ---------------------------------------------------------------------------------------------
// Entities

using BackendDevEntities = BackendDevTest;

TEST_F(BackendDevEntities, CreatedEntitiesAreListedOldestFirst) {
    start();
    const std::string token = login();
    EXPECT_EQ(call("GET", "/entities", std::nullopt, token).json(), Json::array());
    std::vector<std::string> ids;
    // In creation order but not in alphabetical order: a list sorted by name would put ACME first
    // and fail the id comparison below.
    for (const std::string name : {"Checkout", "Platform team", "ACME"}) {
        const auto res =
            call("POST", "/entities", Json{{"name", name}, {"type", "project"}}.dump(), token);
        ASSERT_EQ(res.status, 201) << res.body;
        const Json entity = res.json()["entity"];
        EXPECT_EQ(entity["name"], name);
        EXPECT_EQ(entity["type"], "project");
        // The request left the description out; it is stored as an empty string, not as null or as
        // a missing member.
        EXPECT_EQ(entity["description"], "");
        EXPECT_TRUE(entity["created_at"].is_string());
        ids.push_back(entity["id"]);
    }
    // A set drops duplicates, so a size of three means that the three ids differ.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
    const Json list = call("GET", "/entities", std::nullopt, token).json();
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i]["id"], ids[i]);
        // The exact member count makes an added or lost field show up here, since clients read
        // this list.
        EXPECT_EQ(list[i].size(), 5u) << list[i];  // id, name, type, description, created_at
    }
}

TEST_F(BackendDevEntities, SeedEntitiesFillOnlyAnEmptyStore) {
    // The three entries give the description as text, as null and not at all. The last two must
    // both end up as an empty string.
    kt::write_file(dir.path() / "seed.json",
                   R"([{"name": "Checkout", "type": "feature", "description": "One page"},
                       {"name": "ACME", "type": "client", "description": null},
                       {"name": "Platform", "type": "team"}])");
    // Kept in a variable so that both starts use exactly the same arguments.
    const Launch seeded{.args = {"--seed-entities", (dir.path() / "seed.json").string()}};
    start(seeded);
    const std::string token = login();
    // Folds each entity into one string, such as "ACME/client/" for an empty description, so
    // content and order are compared in one step. It goes on using the first run's token after the
    // restart, which works because tokens are kept on disk.
    const auto names_types = [&] {
        std::vector<std::string> out;
        for (const auto& e : call("GET", "/entities", std::nullopt, token).json()) {
            out.push_back(e["name"].get<std::string>() + "/" + e["type"].get<std::string>() + "/" +
                          e["description"].get<std::string>());
        }
        return out;
    };
    const std::vector<std::string> seeds{"Checkout/feature/One page", "ACME/client/",
                                         "Platform/team/"};
    EXPECT_EQ(names_types(), seeds);
    EXPECT_NE(output().find("[backend-dev] seeded 3 entities"), std::string::npos) << output();

    // A restart with the same seed keeps what is there, including what users added.
    ASSERT_EQ(call("POST", "/entities", R"({"name": "Added", "type": "project"})", token).status,
              201u);
    ASSERT_EQ(stop(), 0);
    start(seeded);
    std::vector<std::string> expected = seeds;
    // Three seeds and one added entity make four. Seeding again would have given seven, and
    // replacing the contents would have lost "Added".
    expected.push_back("Added/project/");
    EXPECT_EQ(names_types(), expected);
}

TEST_F(BackendDevEntities, TheDemoSeedFileLoads) {
    start({.args = {"--seed-entities", BACKEND_DEV_DEMO_ENTITIES}});
    const Json list = call("GET", "/entities", std::nullopt, login()).json();
    // Asks for a minimum and not for exact contents, so the demo file can be edited freely as long
    // as its entries have a name and a type.
    EXPECT_GE(list.size(), 3u) << list;
    for (const auto& e : list) {
        EXPECT_FALSE(e["name"].get<std::string>().empty()) << e;
        EXPECT_FALSE(e["type"].get<std::string>().empty()) << e;
    }
}

TEST_F(BackendDevEntities, CreationChecksItsFields) {
    start();
    const std::string token = login();
    struct Case {
        std::string body;
        unsigned status;
        // Null in the refused cases, where it is not read.
        const char* description;  // kept description when created
    };
    // Unknown members are ignored here, unlike in the admin bodies, which refuse them. Three cases
    // create an entity with the same name, so names need not be unique.
    const Case cases[] = {
        {R"({"name": "A", "type": "client", "description": "Big one"})", 201, "Big one"},
        {R"({"name": "A", "type": "client", "description": null})", 201, ""},
        {R"({"name": "A", "type": "feature", "extra": 1})", 201, ""},
        {R"({"type": "client"})", 422, nullptr},
        {R"({"name": "A"})", 422, nullptr},
        {R"({"name": "", "type": "client"})", 422, nullptr},
        {R"({"name": "A", "type": "client", "description": 5})", 422, nullptr},
        {"not json", 422, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto res = call("POST", "/entities", c.body, token);
        if (c.status == 201) {
            ASSERT_EQ(res.status, 201) << res.body;
            EXPECT_EQ(res.json()["entity"]["description"], c.description);
        } else {
            expect_error(res, c.status, "validation_error");
        }
    }
    // Three of the eight bodies were valid; a larger number would mean that a refused one was
    // stored anyway.
    EXPECT_EQ(call("GET", "/entities", std::nullopt, token).json().size(), 3u);
}

TEST_F(BackendDevEntities, TokensEntitiesAndSubmissionsSurviveARestart) {
    start();
    const std::string token = login();
    // Kept whole, so that the comparison after the restart covers the id and the creation time as
    // well as the name.
    const Json entity =
        call("POST", "/entities", R"({"name": "Kept", "type": "team"})", token).json()["entity"];
    const auto first = call("POST", "/ingest", payload("k-restart").dump(), token);
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(stop(), 0);

    // Starts on the same data directory, and the test does not sign in again: the old token has to
    // be recognised from disk.
    start();
    const auto list = call("GET", "/entities", std::nullopt, token);
    ASSERT_EQ(list.status, 200) << "the token did not survive: " << list.body;
    EXPECT_EQ(list.json(), Json::array({entity}));
    // The key is still known: the repeat after a restart gets the first id.
    const auto again = call("POST", "/ingest", payload("k-restart").dump(), token);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json()["submission_id"], first.json()["submission_id"]);
    // The repeat after the restart added no second row.
    EXPECT_EQ(submissions().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Ingest

using BackendDevIngest = BackendDevTest;

TEST_F(BackendDevIngest, TheSameKeyAndPayloadIsStoredOnce) {
    start();
    const std::string token = login();
    const auto first = call("POST", "/ingest", payload("k1").dump(), token);
    ASSERT_EQ(first.status, 200) << first.body;
    const Json reply = first.json();
    EXPECT_EQ(reply["status"], "received");
    const std::string id = reply["submission_id"];
    // This header is how a client tells a replay from a first store, since status and body look
    // the same in both cases.
    EXPECT_FALSE(first.has_header("idempotent-replayed"));

    // Same JSON value in another member order and spacing: a repeat, not a new submission.
    Json reordered = Json::object();
    const Json original = payload("k1");
    // The reverse of the order in which payload() lists them, to vary the member order; dump(2)
    // below adds line breaks and indentation.
    for (const char* member :
         {"segments", "idem_key", "source_device", "captured_end", "captured_start", "entity_id"}) {
        reordered[member] = original[member];
    }
    for (const std::string& body : {payload("k1").dump(), reordered.dump(2)}) {
        const auto repeat = call("POST", "/ingest", body, token);
        ASSERT_EQ(repeat.status, 200) << repeat.body;
        EXPECT_EQ(repeat.json()["submission_id"], id);
        EXPECT_EQ(repeat.header("idempotent-replayed"), "true");
    }
    const Json stored = submissions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["submission_id"], id);
    EXPECT_EQ(stored[0]["idem_key"], "k1");
    EXPECT_EQ(stored[0]["entity_id"], "ent_1");
    EXPECT_EQ(stored[0]["segments"], 1);
    // One store and two repeats. Repeats are counted even though they add no row.
    EXPECT_EQ(stored[0]["times_seen"], 3);
    EXPECT_EQ(stored[0]["submitter"], "demo@kolmir.dev");

    // Another key is another submission.
    const auto other = call("POST", "/ingest", payload("k2").dump(), token);
    EXPECT_NE(other.json()["submission_id"], id);
    EXPECT_EQ(submissions().size(), 2u);
}

TEST_F(BackendDevIngest, SegmentsAreStoredUnchanged) {
    start();
    const std::string token = login();
    // Holds characters of two, three and four bytes in UTF-8, so a step that cut or re-encoded the
    // text would show.
    Json body = payload("k-utf8", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80");
    // The second segment uses a whole number for the confidence next to fractions elsewhere, so
    // different kinds of number go through the store as well.
    body["segments"].push_back(Json{{"channel", 1},
                                    {"speaker", "me"},
                                    {"text", "x"},
                                    {"ts_start", 2.0},
                                    {"ts_end", 3.125},
                                    {"confidence", 1}});
    ASSERT_EQ(call("POST", "/ingest", body.dump(), token).status, 200);
    // With segments=1 the list carries the segment array itself; without it there is only a count.
    const auto res = admin("GET", "/admin/submissions?segments=1");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.json()["submissions"][0]["segments"], body["segments"]);
}

TEST_F(BackendDevIngest, TheSameKeyWithAnotherPayloadOrAccountIsAConflict) {
    kt::write_file(dir.path() / "accounts.json",
                   R"([{"email": "bo@example.test", "password": "bo-pass", "name": "Bo"}])");
    start({.args = {"--accounts", (dir.path() / "accounts.json").string()}});
    const std::string token = login();
    const std::string id =
        call("POST", "/ingest", payload("k1").dump(), token).json()["submission_id"];

    Json other_device = payload("k1");
    other_device["source_device"] = "MacBook Microphone";
    Json fewer_segments = payload("k1");
    fewer_segments["segments"] = Json::array();
    // Each variant changes one thing: the words, the device or the number of segments. Any
    // difference in the payload makes the key unusable for it.
    for (const Json& changed : {payload("k1", "other words"), other_device, fewer_segments}) {
        const auto res = call("POST", "/ingest", changed.dump(), token);
        expect_error(res, 422, "idempotency_conflict");
    }
    // Another account may not reuse the key either, even with the same payload.
    const std::string bo_token =
        call("POST", "/auth/login", R"({"email": "bo@example.test", "password": "bo-pass"})")
            .json()["token"];
    expect_error(call("POST", "/ingest", payload("k1").dump(), bo_token), 422,
                 "idempotency_conflict");

    const Json stored = submissions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["submission_id"], id);
    // One store, three changed payloads and one attempt by the other account make five sightings,
    // of which the last four are conflicts. This is read before the final repeat below, which
    // counts as one more.
    EXPECT_EQ(stored[0]["times_seen"], 5);
    EXPECT_EQ(stored[0]["conflicts"], 4);
    // The original payload is still the one on record, and its repeat still succeeds.
    EXPECT_EQ(call("POST", "/ingest", payload("k1").dump(), token).json()["submission_id"], id);
}

TEST_F(BackendDevIngest, IncompletePayloadsAreRefusedAndNothingIsStored) {
    start();
    const std::string token = login();
    struct Case {
        const char* field;
        Json value;  // null: remove the member
    };
    // Each case spoils a single field, so the reply can be checked for naming that field. An array
    // of numbers is refused as segments because its elements are not segment objects.
    const Case cases[] = {
        {"idem_key", nullptr},
        {"idem_key", ""},
        {"idem_key", 12},
        {"entity_id", nullptr},
        {"entity_id", ""},
        {"captured_start", nullptr},
        {"captured_end", 3.5},
        {"source_device", nullptr},
        {"segments", nullptr},
        {"segments", "text"},
        {"segments", Json::array({1, 2})},
    };
    for (const auto& c : cases) {
        Json body = payload("k-invalid");
        // Null stands for removal in this table, so a member that is present with the value null
        // cannot be expressed as a case.
        if (c.value.is_null()) {
            body.erase(c.field);
        } else {
            body[c.field] = c.value;
        }
        SCOPED_TRACE(body.dump());
        const auto res = call("POST", "/ingest", body.dump(), token);
        expect_error(res, 422, "validation_error");
        // The field list is looked up only when the status is right, because another kind of reply
        // may not have it.
        if (res.status == 422) {
            EXPECT_TRUE(res.json()["error"]["fields"].contains(c.field));
        }
    }
    expect_error(call("POST", "/ingest", "{not json", token), 422, "validation_error");
    // Empty capture times are allowed.
    Json empty_times = payload("k-empty-times");
    empty_times["captured_start"] = "";
    empty_times["captured_end"] = "";
    EXPECT_EQ(call("POST", "/ingest", empty_times.dump(), token).status, 200);
    // The one row is the transcript with empty times, so none of the refused bodies was stored.
    EXPECT_EQ(submissions().size(), 1u);
}

// Nesting that would overflow the stack is refused as malformed on every route, and a stored
// transcript that can no longer be read does not fail the list it is in.
TEST_F(BackendDevIngest, DeepNestingIsRefusedAndDamagedStoredSegmentsReadAsNull) {
    start();
    const std::string token = login();
    // For example, nested(3) gives [[[]]]: valid JSON in which only the depth is a problem.
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    Json sound = payload("k-deep");
    std::string deep_ingest = json_text(sound);
    // Replaces the seven characters of "hello" with its quotes by the nested arrays. Working on
    // the text means the test never has to build or serialise such a deep value itself.
    deep_ingest.replace(deep_ingest.find("\"hello\""), 7, nested(40000));
    struct Case {
        const char* name;
        std::string target;
        std::string body;
    };
    const Case cases[] = {
        {"sign-in", "/auth/login", R"({"email": )" + nested(60000) + R"(, "password": "x"})"},
        {"entity", "/entities", R"({"name": )" + nested(60000) + R"(, "type": "team"})"},
        {"ingest", "/ingest", deep_ingest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(call("POST", c.target, c.body, token), 422, "validation_error");
        // Checked after each body: a crash while parsing would take the process down, and this
        // call would fail.
        EXPECT_EQ(call("GET", "/health").status, 200);
    }
    EXPECT_EQ(admin("POST", "/admin/faults", R"({"path": )" + nested(60000) + "}").status, 422);
    EXPECT_TRUE(submissions().empty());

    // Uses the key of the deep body refused above. It is accepted now, so the refused request did
    // not claim the key.
    ASSERT_EQ(call("POST", "/ingest", json_text(sound), token).status, 200);
    // The server is stopped first, so nothing else has the database open while the test changes
    // it.
    ASSERT_EQ(stop(), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir() / "backend.db").c_str(), &db), SQLITE_OK);
    // The text consists of brackets alone, so it can stand inside the SQL quotes without escaping.
    // There is no WHERE because the table holds a single row.
    const std::string damage = "UPDATE submissions SET segments_json = '" + nested(100000) + "'";
    EXPECT_EQ(sqlite3_exec(db, damage.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    start();
    const auto listed = admin("GET", "/admin/submissions?segments=1");
    // Prints the first 200 characters at most, since a failing reply could hold the 200000
    // brackets written above.
    ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 200);
    // Only the unreadable part becomes null; the row stays in the list with its other fields, as
    // the key check below shows.
    EXPECT_TRUE(listed.json()["submissions"][0]["segments"].is_null());
    EXPECT_EQ(listed.json()["submissions"][0]["idem_key"], "k-deep");
}

TEST_F(BackendDevIngest, ConcurrentDuplicatesStoreOneRow) {
    start();
    const std::string token = login();
    constexpr int CLIENTS = 16;
    for (const std::string key : {"k-race-1", "k-race-2", "k-race-3"}) {
        // Holds each thread until all 16 have arrived, so the requests go out together. Otherwise
        // the first could be finished before the last thread had started.
        std::latch go(CLIENTS);
        // Sized in advance so that each thread writes to a slot of its own, which needs no lock.
        // Appending from several threads would be a data race.
        std::vector<HttpResult> results(CLIENTS);
        std::vector<std::thread> clients;
        for (int i = 0; i < CLIENTS; ++i) {
            // The index is captured by value because the loop goes on changing it. What is
            // captured by reference lives until the threads have been joined.
            clients.emplace_back([&, i] {
                go.arrive_and_wait();
                results[i] = call("POST", "/ingest", payload(key).dump(), token);
            });
        }
        for (auto& t : clients)
            t.join();
        std::set<std::string> ids;
        for (const auto& r : results) {
            // Safe to leave the test from here because the threads are already joined; destroying
            // a thread that is still joinable would end the program.
            ASSERT_EQ(r.status, 200) << r.body;
            ids.insert(r.json()["submission_id"].get<std::string>());
        }
        // Whichever request came first, the other 15 must be given its id.
        EXPECT_EQ(ids.size(), 1u) << key;
    }
    const Json stored = submissions();
    ASSERT_EQ(stored.size(), 3u);
    // One store and 15 repeats for each key. A smaller number would mean that two requests updated
    // the counter at once and one sighting was lost.
    for (const auto& row : stored)
        EXPECT_EQ(row["times_seen"], CLIENTS) << row;
}

}  // namespace
}  // namespace kolmir::backend_dev::testing
