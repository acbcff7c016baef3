#pragma once
// A condition variable for coroutines on one event loop: waiters suspend until notify_all() or
// a deadline, and re-check their own condition afterwards. A wait is a timer wait, so it honours
// the awaiting coroutine's cancellation.
//
// Threads: the event loop only (no locking). The signal must outlive its waiters.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <list>

namespace kolmir::stt {

class LoopSignal {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit LoopSignal(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    LoopSignal(const LoopSignal&) = delete;
    LoopSignal& operator=(const LoopSignal&) = delete;

    // True when notified, false when the deadline passed first. A cancelled wait throws
    // boost::system::system_error (operation_aborted).
    boost::asio::awaitable<bool> wait_until(TimePoint deadline) {
        Waiter waiter{boost::asio::steady_timer(executor_, deadline)};
        const auto entry = waiters_.insert(waiters_.end(), &waiter);
        auto [ec] =
            co_await waiter.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        waiters_.erase(entry);
        if (waiter.notified)
            co_return true;
        if (ec == boost::asio::error::operation_aborted)
            throw boost::system::system_error(ec);
        co_return false;
    }
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) {
        return wait_until(std::chrono::steady_clock::now() + timeout);
    }
    boost::asio::awaitable<bool> wait() { return wait_until(TimePoint::max()); }

    void notify_all() {
        for (Waiter* waiter : waiters_) {
            waiter->notified = true;
            waiter->timer.cancel();
        }
    }

  private:
    struct Waiter {
        boost::asio::steady_timer timer;
        bool notified = false;
    };
    boost::asio::any_io_executor executor_;
    std::list<Waiter*> waiters_;
};

}  // namespace kolmir::stt
