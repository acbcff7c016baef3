// The bounded queue between the audio thread and the consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "audio/chunk_queue.h"

namespace kolmir::audio {
namespace {

std::vector<std::string> drain(ChunkQueue& queue) {
    std::vector<std::string> items;
    while (auto item = queue.try_take())
        items.push_back(item->end ? "<end>" : item->chunk);
    return items;
}

TEST(ChunkQueue, NeverHoldsMoreThan64AndDropsTheOldestFirst) {
    ChunkQueue queue(8);
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(queue.put_chunk("chunk " + std::to_string(i)));  // the newest always gets in
        EXPECT_LE(queue.size(), ChunkQueue::CAPACITY);
    }
    EXPECT_EQ(queue.size(), 64u);
    EXPECT_EQ(queue.dropped(), 36u);
    const auto items = drain(queue);
    ASSERT_EQ(items.size(), 64u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(items[i], "chunk " + std::to_string(36 + i));
}

TEST(ChunkQueue, EndMarkerFindsRoomInAFullQueue) {
    ChunkQueue queue;
    for (int i = 0; i < 64; ++i)
        queue.put_chunk(std::to_string(i));
    EXPECT_TRUE(queue.put_end());
    const auto items = drain(queue);
    ASSERT_EQ(items.size(), 64u);
    EXPECT_EQ(items.front(), "1");  // the oldest made room
    EXPECT_EQ(items.back(), "<end>");
}

TEST(ChunkQueue, ChunksLargerThanTheReservedSpaceArriveWhole) {
    ChunkQueue queue(4);
    const std::string big(10000, 'x');
    queue.put_chunk(big);
    auto item = queue.try_take();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->chunk, big);
    EXPECT_FALSE(queue.try_take());
}

TEST(ChunkQueue, WaitingTakerIsReleasedByAPutOrByGivingUp) {
    ChunkQueue queue;
    std::atomic<bool> give_up{false};
    std::optional<QueueItem> got;
    std::thread taker([&] { got = queue.take_wait([&] { return give_up.load(); }); });
    queue.put_chunk("late");
    taker.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->chunk, "late");

    std::thread second([&] { got = queue.take_wait([&] { return give_up.load(); }); });
    give_up = true;
    queue.wake();
    second.join();
    EXPECT_FALSE(got);
}

// One producer racing one consumer: every chunk the consumer sees is newer than the one before,
// none arrives twice, the newest is never lost, and the end marker arrives last.
TEST(ChunkQueue, ProducerAndConsumerOnTwoThreadsKeepOrderAndTheNewest) {
    ChunkQueue queue(16);
    constexpr int COUNT = 20000;
    std::vector<int> seen;
    std::thread consumer([&] {
        for (;;) {
            auto item = queue.take_wait([] { return false; });
            if (!item || item->end)
                return;
            seen.push_back(std::stoi(item->chunk));
        }
    });
    for (int i = 0; i < COUNT; ++i)
        queue.put_chunk(std::to_string(i));
    while (queue.size() > 0)
        std::this_thread::yield();  // the end marker must not push one out
    queue.put_end();
    consumer.join();
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i)
        ASSERT_LT(seen[i - 1], seen[i]);
    EXPECT_EQ(seen.back(), COUNT - 1);
    EXPECT_EQ(seen.size() + queue.dropped(), static_cast<std::size_t>(COUNT));
}

}  // namespace
}  // namespace kolmir::audio
