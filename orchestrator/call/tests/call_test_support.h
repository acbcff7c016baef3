#pragma once
// Test support for the call session: a reader of the live event stream over a real socket, a
// recorder of the log lines, the scripted device kept in step with the simulated Mac's
// aggregate, and a fixture that runs the real local API service over the scripted devices, the
// scripted speech-to-text stand-in and the simulated Mac.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "kolmir/json.h"
#include "kolmir/settings.h"
#include "kolmir/test_support.h"

namespace kolmir::call::testing {

using Clock = std::chrono::steady_clock;

// One GET of an event stream, read on a thread of its own; events are split at their blank
// line and kept with the time they arrived.
class SseReader {
  public:
    SseReader(std::uint16_t port, std::string target = "/call/stream");
    ~SseReader();
    SseReader(const SseReader&) = delete;
    SseReader& operator=(const SseReader&) = delete;

    struct Event {
        std::string text;  // exactly as sent, "data: ...\n\n"
        Clock::time_point at;
    };

    // True once the answer's header arrived (the subscription exists by then).
    bool wait_for_header(std::chrono::milliseconds timeout);
    bool wait_for_events(std::size_t n, std::chrono::milliseconds timeout);
    // True once the server ended the stream (its last chunk, or the connection closed).
    bool wait_for_end(std::chrono::milliseconds timeout);
    std::vector<Event> events() const;
    std::vector<std::string> texts() const;
    // The JSON objects of the events.
    std::vector<Json> fragments() const;
    unsigned status() const;
    std::string content_type() const;
    bool ended() const;
    // The client goes away.
    void close();

  private:
    void run(std::uint16_t port, std::string target);
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool header_ = false;
    bool ended_ = false;
    unsigned status_ = 0;
    std::string content_type_;
    std::string pending_;
    std::vector<Event> events_;
    int fd_ = -1;
    std::thread thread_;
};

// Records every line written to standard output and error (where log_line and log_error_line
// go) with the time it was written, and passes it on.
class LogRecorder {
  public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    struct Line {
        std::string text;
        Clock::time_point at;
    };
    std::vector<Line> lines() const;
    // Lines that begin with `prefix`.
    std::vector<Line> starting_with(const std::string& prefix) const;
    bool wait_for(const std::string& prefix, std::size_t count, std::chrono::milliseconds timeout);

  private:
    class Buffer;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;  // guarded by mutex_
    std::unique_ptr<Buffer> out_;
    std::unique_ptr<Buffer> err_;
};

}  // namespace kolmir::call::testing
