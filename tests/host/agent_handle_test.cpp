#include "host/agent_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvane::host {
namespace {

// A build's modules enter the queue together: a frame taking the queue meanwhile gets all of a
// batch or none of it.
TEST(SharedQueue, PushAllEntersAsOne) {
    SharedQueue<int> queue;
    constexpr int batches = 2000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int b = 0; b < batches; ++b) queue.push_all({b * 3, b * 3 + 1, b * 3 + 2});
        done = true;
    });
    std::vector<int> seen;
    bool whole = true;
    while (!done || queue.size() > 0) {
        const auto taken = queue.take_all();
        whole = whole && taken.size() % 3 == 0;
        seen.insert(seen.end(), taken.begin(), taken.end());
    }
    producer.join();
    EXPECT_TRUE(whole);
    ASSERT_EQ(seen.size(), size_t{batches * 3});
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int>(i));
}

TEST(SharedQueue, PushAllOfNothingChangesNothing) {
    SharedQueue<int> queue;
    queue.push(7);
    queue.push_all({});
    EXPECT_EQ(queue.size(), 1u);
    queue.push_all({8, 9});
    EXPECT_EQ(queue.take_all(), (std::vector<int>{7, 8, 9}));
}

}  // namespace
}  // namespace quorvane::host
