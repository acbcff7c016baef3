#include "audio/chunk_queue.h"

namespace kolmir::audio {

ChunkQueue::ChunkQueue(std::size_t reserve_bytes) {
    for (std::size_t i = 0; i < CAPACITY; ++i) {
        slots_[i].sequence.store(i, std::memory_order_relaxed);
        slots_[i].data.reserve(reserve_bytes);
    }
}

bool ChunkQueue::try_put(bool end, std::string_view chunk) noexcept {
    std::size_t pos = put_pos_.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = slots_[pos % CAPACITY];
        const std::size_t seq = slot.sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            if (put_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                slot.end = end;
                try {
                    slot.data.assign(chunk);  // fits the reserved buffer: no allocation
                } catch (...) {
                    slot.end = false;
                    slot.data.clear();  // out of memory: the slot carries an empty chunk
                }
                slot.sequence.store(pos + 1, std::memory_order_release);
                signal_.fetch_add(1, std::memory_order_release);
                signal_.notify_one();
                return true;
            }
        } else if (diff < 0) {
            return false;  // full
        } else {
            pos = put_pos_.load(std::memory_order_relaxed);
        }
    }
}

bool ChunkQueue::take_one(QueueItem* out) {
    std::size_t pos = take_pos_.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = slots_[pos % CAPACITY];
        const std::size_t seq = slot.sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
        if (diff == 0) {
            if (take_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                if (out) {
                    out->end = slot.end;
                    out->chunk.assign(slot.data);
                }
                slot.sequence.store(pos + CAPACITY, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            return false;  // empty, or the producer is still filling this slot
        } else {
            pos = take_pos_.load(std::memory_order_relaxed);
        }
    }
}

bool ChunkQueue::put_chunk(std::string_view chunk) noexcept {
    if (try_put(false, chunk))
        return true;
    // Full: the oldest waiting audio goes (if the consumer has not taken it meanwhile).
    if (take_one(nullptr))
        dropped_.fetch_add(1, std::memory_order_relaxed);
    if (try_put(false, chunk))
        return true;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

bool ChunkQueue::put_end() noexcept {
    if (try_put(true, {}))
        return true;
    if (take_one(nullptr))
        dropped_.fetch_add(1, std::memory_order_relaxed);
    return try_put(true, {});
}

std::optional<QueueItem> ChunkQueue::try_take() {
    QueueItem item;
    if (!take_one(&item))
        return std::nullopt;
    return item;
}

void ChunkQueue::wake() noexcept {
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_all();
}

std::size_t ChunkQueue::size() const noexcept {
    const std::size_t put = put_pos_.load(std::memory_order_acquire);
    const std::size_t take = take_pos_.load(std::memory_order_acquire);
    return put > take ? put - take : 0;
}

}  // namespace kolmir::audio
