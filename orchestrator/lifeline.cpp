/*
 * Watches the read end of a pipe to learn that the process holding the other end is gone.
 * take_lifeline_descriptor() checks the descriptor number from the settings, and Lifeline then
 * keeps one read pending on the event loop until the pipe ends, when it calls on_lost_ once.
 */
#include "lifeline.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/buffer.hpp>
#include <string>

#include "kolmir/log.h"
#include "kolmir/settings.h"

namespace kolmir {

std::optional<int> take_lifeline_descriptor(Settings& settings) {
    const auto text = settings.get(LIFELINE_FD_SETTING);
    settings.unset(LIFELINE_FD_SETTING);
    if (!text || text->empty()) return std::nullopt;
    int fd = -1;
    try {
        std::size_t used = 0;
        fd = std::stoi(*text, &used);
        // stoi stops at the first character it cannot use, so "7x" would pass as 7 without this
        // check.
        if (used != text->size()) fd = -1;
    } catch (const std::exception&) {
        fd = -1;
    }
    struct stat info {};
    if (fd <= 2 || ::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        log_error_line("[orchestrator] WARN: ignoring " + std::string(LIFELINE_FD_SETTING) + "=" +
                       *text + ": not an open pipe");
        return std::nullopt;
    }
    // Programs we start must not hold the pipe open after we are gone.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

Lifeline::Lifeline(boost::asio::io_context& loop, int fd, std::function<void()> on_lost)
    : pipe_(loop, fd), on_lost_(std::move(on_lost)) {}

void Lifeline::start() { wait(); }

void Lifeline::wait() {
    pipe_.async_read_some(boost::asio::buffer(scratch_),
                          [this](const boost::system::error_code& ec, std::size_t) {
                              // The read is cancelled when pipe_ is closed or destroyed; this
                              // object may be gone by then, so no member is touched.
                              if (ec == boost::asio::error::operation_aborted) return;
                              if (!ec) {
                                  wait();  // stray bytes mean nothing; keep watching
                                  return;
                              }
                              // End of file (or a broken pipe): the app is gone.
                              if (on_lost_) {
                                  // The callback is moved to a local and the member cleared first,
                                  // so it cannot run twice and stays alive during the call.
                                  auto lost = std::move(on_lost_);
                                  on_lost_ = nullptr;
                                  lost();
                              }
                          });
}

}  // namespace kolmir
