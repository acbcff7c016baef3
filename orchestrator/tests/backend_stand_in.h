#pragma once
// A real kolmir-backend-dev process on a free loopback port, for the orchestrator's tests and
// benchmarks: sign-in, fault injection and a look at what the server stored and received.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kolmir/json.h"
#include "kolmir/test_support.h"

namespace kolmir::testing {

class BackendStandIn {
public:
    static constexpr const char* DEMO_EMAIL = "demo@kolmir.dev";
    static constexpr const char* DEMO_PASSWORD = "stand-in password for tests";
    static constexpr const char* ADMIN_TOKEN = "stand-in admin token for tests";

    // Starts the server with its data under `work_dir` (and `extra_args` on its command line,
    // e.g. --seed-entities); throws when it does not come up.
    explicit BackendStandIn(std::filesystem::path work_dir,
                            std::vector<std::string> extra_args = {});
    ~BackendStandIn();

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

    // Stops the server (SIGTERM); start() brings it back on the same port with the same data.
    void stop();
    void start();

    HttpResult admin(const std::string& method, const std::string& target,
                     std::optional<std::string> body = std::nullopt);
    void add_fault(const Json& rule);
    void random_faults(const Json& mode);
    void reset();
    Json submissions();
    // Requests the server received on `path` (oldest first).
    Json requests(const std::string& path);
    // A token of the demo account, from a sign-in of our own.
    std::string login_token();

private:
    std::filesystem::path work_dir_;
    std::vector<std::string> extra_args_;
    std::uint16_t port_ = 0;
    int launches_ = 0;
    std::unique_ptr<Child> child_;
};

}  // namespace kolmir::testing
