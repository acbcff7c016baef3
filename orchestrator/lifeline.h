#pragma once
// The desktop app's lifeline: the app keeps the write end of a pipe and hands us the read end
// (its number in KOLMIR_LIFELINE_FD). Nothing is ever written; when the app ends for any reason
// (a crash, SIGKILL, its display gone) the system closes the write end, the read end sees the
// end of the file, and we stop as on SIGTERM: a running call is stored, the process exits 0 and
// 127.0.0.1:8770 is free again. A pipe works the same on macOS, where there is no parent-death
// signal. An orchestrator started by hand has no lifeline and runs until it is told to stop.
//
// Threads: the watch runs on the event loop it is given.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <optional>

namespace kolmir {

class Settings;

inline constexpr const char* LIFELINE_FD_SETTING = "KOLMIR_LIFELINE_FD";

// The descriptor named by KOLMIR_LIFELINE_FD when it is an open pipe other than a standard
// stream; the setting is removed either way, so programs we start never see it. A setting that
// names no usable pipe is logged and ignored.
std::optional<int> take_lifeline_descriptor(Settings& settings);

class Lifeline {
public:
    // Takes ownership of `fd`; `on_lost` runs on `loop` once, when the pipe ends.
    Lifeline(boost::asio::io_context& loop, int fd, std::function<void()> on_lost);
    void start();

private:
    void wait();

    boost::asio::posix::stream_descriptor pipe_;
    std::function<void()> on_lost_;
    char scratch_[64] = {};
};

}  // namespace kolmir
