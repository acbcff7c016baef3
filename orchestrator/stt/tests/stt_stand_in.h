#pragma once
// A real kolmir-stt-dev process on free loopback ports, for the speech-to-text tests and the
// benchmark: its URL, the CA that signed its certificate, faults and its connection log.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kolmir/json.h"
#include "kolmir/test_support.h"

namespace kolmir::stt::testing {

using kolmir::testing::HttpResult;

class SttStandIn {
  public:
    static constexpr const char* API_KEY = "stand-in key for tests";
    static constexpr const char* ADMIN_TOKEN = "stand-in admin token for tests";

    struct Options {
        std::string mode = "scripted";                   // recognizer, scripted, immediate
        Json script = Json{{"results", Json::array()}};  // for the scripted mode
        std::vector<std::string> extra_args;             // e.g. {"--san", "DNS:elsewhere.test"}
    };

    // Starts the program with its files under `work_dir`; throws when it does not come up.
    SttStandIn(std::filesystem::path work_dir, Options options);
    ~SttStandIn();  // SIGTERM, then SIGKILL if it lingers; reaped either way
    SttStandIn(const SttStandIn&) = delete;
    SttStandIn& operator=(const SttStandIn&) = delete;

    std::string url() const;  // wss://127.0.0.1:<port>/v1/listen
    std::uint16_t port() const { return port_; }
    std::uint16_t admin_port() const { return admin_port_; }
    // The stand-in's CA alone, and the system's CAs plus it (what SSL_CERT_FILE should name).
    const std::filesystem::path& ca_file() const { return ca_file_; }
    const std::filesystem::path& ca_bundle() const { return ca_bundle_; }
    std::string output() const;  // its standard output so far

    HttpResult admin(const std::string& method, const std::string& target,
                     std::optional<std::string> body = std::nullopt);
    void set_faults(const Json& faults);
    Json connections();  // {"tcp_accepts", "connections": [...]}

  private:
    std::filesystem::path work_dir_;
    std::filesystem::path out_file_;
    std::filesystem::path ca_file_;
    std::filesystem::path ca_bundle_;
    std::uint16_t port_ = 0;
    std::uint16_t admin_port_ = 0;
    std::unique_ptr<kolmir::testing::Child> child_;
};

// Runs `make()`'s coroutine on `loop` until it finishes; rethrows its exception. Fails the run
// (throws) when it takes longer than `limit`.
void run_on_loop(boost::asio::io_context& loop,
                 const std::function<boost::asio::awaitable<void>()>& make,
                 std::chrono::seconds limit = std::chrono::seconds(60));

// Waits on the loop until `done()` is true, checking every 10 ms; false after `limit`.
boost::asio::awaitable<bool> wait_until(std::function<bool()> done,
                                        std::chrono::milliseconds limit);

}  // namespace kolmir::stt::testing
