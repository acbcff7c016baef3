/*
 * Holds one reader's pending events: a bounded queue for those that matter in order, and a single
 * slot for levels, where only the newest counts.
 */
#include "subscriber_queue.h"

#include <utility>

namespace kolmir::call {

SubscriberQueue::SubscriberQueue(boost::asio::any_io_executor loop, std::size_t capacity)
    : capacity_(capacity), changed_(std::move(loop)) {}

bool SubscriberQueue::offer(EventText event) {
    // When full, the new event is refused and the older ones stay.
    if (ended_ || events_.size() >= capacity_)
        return false;
    events_.push_back(std::move(event));
    changed_.notify_all();
    return true;
}

void SubscriberQueue::offer_levels(EventText event) {
    if (ended_)
        return;
    levels_ = std::move(event);
    changed_.notify_all();
}

void SubscriberQueue::end() {
    // Queued events are still handed out; next() returns nullopt only after them.
    ended_ = true;
    levels_.reset();
    changed_.notify_all();
}

boost::asio::awaitable<std::optional<EventText>> SubscriberQueue::next() {
    while (events_.empty() && !ended_ && !levels_)
        co_await changed_.wait();
    // Queued events go before levels.
    if (events_.empty()) {
        if (ended_)
            co_return std::nullopt;
        co_return std::exchange(levels_, nullptr);
    }
    EventText event = std::move(events_.front());
    events_.pop_front();
    co_return event;
}

}  // namespace kolmir::call
