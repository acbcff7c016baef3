#pragma once
// A loopback HTTP server that misbehaves on purpose, for tests of clients facing a hostile or
// broken peer: replies nested 100,000 deep, hundreds of megabytes long, endless, dripped a few
// bytes a second, in Latin-1, or never sent at all.
//
// Each connection carries one request: its header and Content-Length body are read, recorded,
// and handed to the reply function, which writes whatever bytes it likes on the raw socket and
// returns; the connection is then closed.
//
// Threads: one thread accepts, one thread per connection runs the reply function. Everything
// shared (the record of requests, the open sockets, the released/stopping flags) is guarded by
// one mutex. The destructor stops every reply (sends fail, waits end) and joins every thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kolmir::testing {

class HostilePeer {
  public:
    struct Received {
        std::string method;
        std::string target;
        std::string head;  // request line and header fields, as sent
        std::string body;
    };

    // One connection as the reply function sees it.
    class Connection {
      public:
        // Writes all of `bytes`; false once the client has gone or the peer is stopping.
        bool send(std::string_view bytes);
        // Waits for `duration`; false when the peer was released or is stopping first.
        bool pause(std::chrono::milliseconds duration);
        // A server that never answers: waits until the client leaves, or the peer is released
        // or stopping.
        void hold();

      private:
        friend class HostilePeer;
        Connection(HostilePeer& peer, int fd) : peer_(peer), fd_(fd) {}
        HostilePeer& peer_;
        int fd_;
    };

    using Reply = std::function<void(const Received&, Connection&)>;

    explicit HostilePeer(Reply reply);
    ~HostilePeer();
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Requests received so far, oldest first.
    std::vector<Received> received() const;
    // Requests whose reply function is running right now.
    std::size_t replies_running() const;
    // Ends every hold() and pause(), now and later: replies still to come return at once.
    void release();

    // A complete answer with Content-Length and "Connection: close".
    static std::string answer(int status, std::string_view content_type, std::string_view body);
    // Ready-made hostile bodies.
    static std::string nested_arrays(std::size_t depth);

  private:
    void accept_loop();
    void serve(int fd);
    bool wait_released_for(std::chrono::milliseconds duration);

    Reply reply_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;             // guarded by mutex_
    bool released_ = false;             // guarded by mutex_
    std::size_t running_ = 0;           // guarded by mutex_
    std::vector<int> open_fds_;         // guarded by mutex_
    std::vector<Received> received_;    // guarded by mutex_
    std::vector<std::thread> workers_;  // guarded by mutex_
};

}  // namespace kolmir::testing
