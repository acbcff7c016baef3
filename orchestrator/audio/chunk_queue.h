#pragma once
// The bounded queue between the audio thread and the consumer: at most CAPACITY items, each a
// chunk or the end marker. Putting never waits: when the queue is full the oldest item is removed
// and the put tried once more, so the newest audio wins. Taking may wait (off the event loop).
//
// Lock-free (a bounded ring with a sequence number per slot): the audio thread never takes a lock
// the consumer could hold. Each slot keeps its own buffer, reserved up front, so a put of a chunk
// that fits copies bytes and allocates nothing. Any thread may put or take; the intended users
// are one producer (the audio thread, then stop()) and one consumer.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolmir::audio {

struct QueueItem {
    bool end = false;  // the end marker
    std::string chunk;
};

class ChunkQueue {
  public:
    static constexpr std::size_t CAPACITY = 64;

    explicit ChunkQueue(std::size_t reserve_bytes = 6400);
    ChunkQueue(const ChunkQueue&) = delete;
    ChunkQueue& operator=(const ChunkQueue&) = delete;

    // Puts a chunk without waiting (drops the oldest item when full; drops this chunk when the
    // queue is still full after that). Returns false when the chunk was dropped.
    bool put_chunk(std::string_view chunk) noexcept;
    // Puts the end marker without waiting: when full, one item is removed first.
    bool put_end() noexcept;

    // Takes the oldest item without waiting.
    std::optional<QueueItem> try_take();
    // Takes the oldest item, waiting until there is one; gives up (nullopt, nothing taken) as
    // soon as `give_up()` returns true: it is checked before every take and after every
    // wake-up, so call wake() after changing what it reads.
    template <typename GiveUp>
    std::optional<QueueItem> take_wait(GiveUp give_up);
    // Wakes a waiting take_wait().
    void wake() noexcept;

    // Items in the queue now (a snapshot).
    std::size_t size() const noexcept;
    // Chunks dropped because the queue was full (oldest removed or new one refused).
    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  private:
    struct Slot {
        std::atomic<std::size_t> sequence{0};
        bool end = false;
        std::string data;
    };
    bool try_put(bool end, std::string_view chunk) noexcept;
    // Takes one item; with `out` null the item is discarded without copying.
    bool take_one(QueueItem* out);

    std::array<Slot, CAPACITY> slots_;
    alignas(64) std::atomic<std::size_t> put_pos_{0};
    alignas(64) std::atomic<std::size_t> take_pos_{0};
    alignas(64) std::atomic<std::uint32_t> signal_{0};  // bumped after every put and by wake()
    std::atomic<std::uint64_t> dropped_{0};
};

template <typename GiveUp>
std::optional<QueueItem> ChunkQueue::take_wait(GiveUp give_up) {
    for (;;) {
        const std::uint32_t seen = signal_.load(std::memory_order_acquire);
        if (give_up())
            return std::nullopt;
        if (auto item = try_take())
            return item;
        signal_.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace kolmir::audio
