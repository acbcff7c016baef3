#pragma once
// The real local API service on an ephemeral loopback port, served on a thread of its own, for
// tests that speak HTTP to it.

#include <functional>
#include <memory>
#include <thread>

#include "local_api.h"

namespace kolmir::testing {

class RunningService {
public:
    // `extra_routes` may add test routes before the service starts serving.
    RunningService(Settings& settings, const std::function<void(LocalApiService&)>& extra_routes = {},
                   LocalApiService::Options options = {})
        : api_([&] {
              options.port = 0;
              return std::make_unique<LocalApiService>(settings, options);
          }()) {
        if (extra_routes) extra_routes(*api_);
        api_->bind();
        port_ = api_->port();
        thread_ = std::thread([this] { clean_ = api_->serve(); });
    }
    ~RunningService() { stop(); }
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    LocalApiService& api() { return *api_; }
    std::uint16_t port() const { return port_; }
    // Shuts down and waits; true when every request finished in time.
    bool stop() {
        if (thread_.joinable()) {
            api_->request_shutdown();
            thread_.join();
        }
        return clean_;
    }

private:
    std::unique_ptr<LocalApiService> api_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    bool clean_ = false;
};

}  // namespace kolmir::testing
