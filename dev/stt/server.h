#pragma once
// kolmir-stt-dev's servers: the secure WebSocket listener that plays the speech-to-text service
// (path /v1/listen, the nine query parameters, "Authorization: Token <key>", binary audio in,
// result messages out, "CloseStream" answered with the remaining finals and a close), and the
// plain-HTTP admin listener that switches faults at run time and shows each connection's log.
//
// Threads: one event loop (run by serve() on the caller's thread) runs both listeners, every
// connection, the admin routes and the shutdown; the faults, the script, the connection log and
// the set of live connections belong to it. The recognizer's decoding and model loading run on
// a small worker pool. The configuration is read-only after construction.

#include <cstdint>
#include <memory>
#include <string>

#include "config.h"

namespace kolmir::stt_dev {

class SttDevServer {
  public:
    // Makes the test CA and certificate; in recognizer mode starts loading decoders.
    explicit SttDevServer(Config config);
    ~SttDevServer();
    SttDevServer(const SttDevServer&) = delete;
    SttDevServer& operator=(const SttDevServer&) = delete;

    // Binds both listeners; throws boost::system::system_error when that fails.
    void bind();
    std::uint16_t port() const;
    std::uint16_t admin_port() const;
    const std::string& ca_pem() const;
    // Blocks until the recognizer's first decoders are loaded (a no-op in the other modes).
    void wait_until_ready();
    // Serves until request_shutdown() (or SIGTERM/SIGINT with `handle_signals`); live
    // connections are then closed.
    void serve(bool handle_signals);
    // Callable from any thread.
    void request_shutdown();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kolmir::stt_dev
