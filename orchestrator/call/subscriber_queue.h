#pragma once
// The queue of one live event stream: bounded, filled without waiting by the session's fan-out,
// read by the stream's writer, plus one slot for the newest levels. Items are the events' finished text, rendered once per fragment
// and shared by every queue that takes it.
//
// Threads: the event loop only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "call_types.h"
#include "stt/loop_signal.h"

namespace kolmir::call {

using EventText = std::shared_ptr<const std::string>;

class SubscriberQueue {
  public:
    SubscriberQueue(boost::asio::any_io_executor loop, std::size_t capacity);
    SubscriberQueue(const SubscriberQueue&) = delete;
    SubscriberQueue& operator=(const SubscriberQueue&) = delete;

    // Takes the event when there is room; false when the queue is full or has ended (the event
    // is then lost for this subscriber only).
    bool offer(EventText event);
    // The newest levels event, replacing one not yet taken: levels are a state, not a log, so a
    // slow reader gets the latest only and they never take the room of fragments. Taken only
    // when no other event waits; dropped at the end mark.
    void offer_levels(EventText event);
    // The end mark, after everything already queued; also when the queue is full.
    void end();
    // The next event, or nullopt at the end mark. A cancelled wait throws (operation_aborted).
    boost::asio::awaitable<std::optional<EventText>> next();

    std::size_t size() const { return events_.size(); }
    bool ended() const { return ended_; }

  private:
    const std::size_t capacity_;
    std::deque<EventText> events_;
    EventText levels_;  // none when no levels wait
    bool ended_ = false;
    stt::LoopSignal changed_;
};

}  // namespace kolmir::call
