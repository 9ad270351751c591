// The row queue between the reader and the workers: every item reaches exactly one consumer, in
// the order pushed, with the producer woken only once the queue is down to half (a wake-up lost
// there would hang the test); closing hands out what is queued, abandoning drops it.
#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <batch/work_queue.h>

namespace {

TEST(WorkQueue, EveryItemReachesOneConsumerInOrder) {
    for (const size_t capacity : {size_t{1}, size_t{2}, size_t{5}, size_t{32}}) {
        constexpr int kItems = 20000;
        constexpr int kConsumers = 4;
        batch::WorkQueue<int> queue(capacity);
        std::vector<std::vector<int>> taken(kConsumers);
        std::vector<std::thread> consumers;
        for (int c = 0; c < kConsumers; ++c) {
            consumers.emplace_back([&queue, &mine = taken[static_cast<size_t>(c)]] {
                int item;
                while (queue.pop(item)) mine.push_back(item);
            });
        }
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(queue.push(i));
        queue.close();
        for (std::thread &consumer : consumers) consumer.join();

        std::vector<int> all;
        for (const std::vector<int> &mine : taken) {
            EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "capacity " << capacity;
            all.insert(all.end(), mine.begin(), mine.end());
        }
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), static_cast<size_t>(kItems)) << "capacity " << capacity;
        for (int i = 0; i < kItems; ++i) ASSERT_EQ(all[static_cast<size_t>(i)], i);
    }
}

TEST(WorkQueue, CloseHandsOutWhatIsQueuedAbandonDropsIt) {
    batch::WorkQueue<int> closed(4);
    ASSERT_TRUE(closed.push(1));
    ASSERT_TRUE(closed.push(2));
    closed.close();
    EXPECT_FALSE(closed.push(3));
    int item = 0;
    ASSERT_TRUE(closed.pop(item));
    EXPECT_EQ(item, 1);
    ASSERT_TRUE(closed.pop(item));
    EXPECT_EQ(item, 2);
    EXPECT_FALSE(closed.pop(item));

    batch::WorkQueue<int> abandoned(4);
    ASSERT_TRUE(abandoned.push(1));
    // A producer waiting for room on a full queue is released by the abandon, its item dropped.
    for (int i = 2; i <= 4; ++i) ASSERT_TRUE(abandoned.push(i));
    bool pushed = true;
    std::thread producer([&] { pushed = abandoned.push(5); });
    abandoned.abandon();
    producer.join();
    EXPECT_FALSE(pushed);
    EXPECT_FALSE(abandoned.pop(item));
}

}  // namespace
