#include "host/agent_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/test_support.h"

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

// The agent's previews wait for the shell module to take them; one that never does keeps only the
// newest, and each one pushed out is warned about.
TEST(PreviewQueue, KeepsTheNewestAndWarnsOfEachDropped) {
    test::LogCapture logs;
    PreviewQueue queue;
    const size_t pushed = max_agent_previews + 4;
    for (size_t i = 0; i < pushed; ++i) queue.push({{uint8_t(i)}, "shot" + std::to_string(i) + ".png", 1, 1});
    EXPECT_EQ(queue.size(), max_agent_previews);
    EXPECT_EQ(logs.count("agent preview dropped: 16 were waiting unshown"), 4u) << logs.all();
    const std::vector<AgentPreview> kept = queue.take_all();
    ASSERT_EQ(kept.size(), max_agent_previews);
    EXPECT_EQ(kept.front().path, "shot4.png");
    EXPECT_EQ(kept.back().path, "shot19.png");
}

}  // namespace
}  // namespace quorvane::host
