#include "subscriber_queue.h"

namespace kolmir::call {

SubscriberQueue::SubscriberQueue(boost::asio::any_io_executor loop, std::size_t capacity)
    : capacity_(capacity), changed_(std::move(loop)) {}

bool SubscriberQueue::offer(EventText event) {
    if (ended_ || events_.size() >= capacity_)
        return false;
    events_.push_back(std::move(event));
    changed_.notify_all();
    return true;
}

void SubscriberQueue::end() {
    ended_ = true;
    changed_.notify_all();
}

boost::asio::awaitable<std::optional<EventText>> SubscriberQueue::next() {
    while (events_.empty() && !ended_)
        co_await changed_.wait();
    if (events_.empty())
        co_return std::nullopt;
    EventText event = std::move(events_.front());
    events_.pop_front();
    co_return event;
}

}  // namespace kolmir::call
