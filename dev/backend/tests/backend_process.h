#pragma once
// Test fixture around a real kolmir-backend-dev process on a free loopback port, plus a raw HTTP
// exchange with a client time-out, for the faults that test_support's http_call cannot observe
// (a connection closed without an answer, an answer later than the client waits).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kolmir/json.h"
#include "kolmir/test_support.h"

namespace kolmir::backend_dev::testing {

namespace fs = std::filesystem;
using kolmir::testing::HttpResult;

inline constexpr const char* TEST_DEMO_PASSWORD = "correct horse battery staple";
inline constexpr const char* TEST_ADMIN_TOKEN = "admin-token-for-tests";

struct RawAnswer {
    enum class Outcome { answered, closed_without_answer, timed_out };
    Outcome outcome = Outcome::timed_out;
    unsigned status = 0;
    std::string content_type;
    std::string body;
    std::chrono::milliseconds elapsed{0};
};
const char* outcome_name(RawAnswer::Outcome outcome);

// One request on a fresh connection; gives up after `timeout` like a client with a time-out.
RawAnswer raw_call(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::chrono::milliseconds timeout);

struct Launch {
    std::vector<std::string> args;                             // besides --port 0
    std::vector<std::pair<std::string, std::string>> env;      // added to the defaults
    std::vector<std::string> unset;                            // settings to leave unset
    bool with_data_dir = true;                                 // pass --data-dir <tmp>/data
};

class BackendDevTest : public ::testing::Test {
protected:
    void TearDown() override;

    // Starts the server on a free port and waits for its start-up line; fails the test if it
    // does not come.
    void start(const Launch& launch = {});
    // Sends `sig` and returns the exit code (nullopt when it did not exit within 20 s).
    std::optional<int> stop(int sig = SIGTERM);
    // Starts the program and waits for it to exit (for start-up failures).
    std::optional<int> run_to_exit(const Launch& launch);

    fs::path data_dir() const { return dir.path() / "data"; }
    std::string output() const;  // standard output and error so far

    HttpResult call(const std::string& method, const std::string& target,
                    std::optional<std::string> body = std::nullopt,
                    const std::string& token = {});
    // Signs in as the demo account and returns the token.
    std::string login();
    HttpResult admin(const std::string& method, const std::string& target,
                     std::optional<std::string> body = std::nullopt);
    Json submissions();
    // Adds a fault rule; fails the test when the server refuses it.
    void add_fault(const Json& rule);

    kolmir::testing::TempDir dir;
    std::unique_ptr<kolmir::testing::Child> child;
    std::uint16_t port = 0;
    int launches = 0;
};

}  // namespace kolmir::backend_dev::testing
