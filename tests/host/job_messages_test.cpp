/*
 * Checks a queue of text messages that hands them out oldest first, shortens long ones and drops
 * the oldest once it is full. The tests post strings, drain the queue through one helper and
 * compare what comes back, including how many drops were logged. The last test posts from four
 * threads and reads after they have joined.
 */
#include "host/job_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quorvane::host {
namespace {

// Drains until take() gives no value. An empty message is still a value, so it does not end the
// loop.
std::vector<std::string> take_every(JobMessageQueue& queue) {
    std::vector<std::string> out;
    while (auto next = queue.take()) out.push_back(std::move(*next));
    return out;
}

TEST(JobMessageQueue, HandsOutMessagesOldestFirst) {
    JobMessageQueue queue;
    EXPECT_FALSE(queue.take());
    queue.post("Compiled: a");
    queue.post("");
    queue.post("LOAD FAILED: couldn't read b");
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(take_every(queue), (std::vector<std::string>{"Compiled: a", "", "LOAD FAILED: couldn't read b"}));
    EXPECT_FALSE(queue.take());
}

TEST(JobMessageQueue, CutsLongMessagesOnACharacterBoundary) {
    struct Case {
        std::string_view what;
        std::string text;
        size_t kept;
    };
    // The leading one-byte character shifts the rest: 0x3F00 is 16,128, a multiple of three, so
    // without it the cut would fall between two characters. With it, 1 + 3 * 5,375 = 16,126 bytes
    // fit, two under the limit.
    std::string euros = "a";
    while (euros.size() < 40'000) euros += "\xE2\x82\xAC";  // U+20AC, three bytes
    const Case cases[] = {
        {"a 40,000-byte compiler error", "COMPILE FAILED:\n" + std::string(40'000 - 16, 'e'), 0x3F00},
        {"exactly the limit", std::string(0x3F00, 'x'), 0x3F00},
        {"one byte over", std::string(0x3F01, 'x'), 0x3F00},
        {"a character across the limit is dropped whole", euros, 0x3F00 - 2},
        {"short", "Up to date: snake", 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JobMessageQueue queue;
        queue.post(c.text);
        const std::string taken = queue.take().value();
        EXPECT_EQ(taken.size(), c.kept);
        EXPECT_EQ(taken, c.text.substr(0, c.kept));
    }
}

TEST(JobMessageQueue, KeepsTheNewestWhenNobodyReads) {
    test::LogCapture log;
    JobMessageQueue queue;
    // Of 300 posts the last 256 stay, so 0 to 43 are dropped and the front is 44.
    for (int i = 0; i < 300; ++i) queue.post(std::to_string(i));
    EXPECT_EQ(queue.size(), max_job_messages);
    const auto kept = take_every(queue);
    ASSERT_EQ(kept.size(), 256u);
    EXPECT_EQ(kept.front(), "44");
    EXPECT_EQ(kept.back(), "299");
    EXPECT_EQ(log.count("job message dropped"), 44u);
}

TEST(JobMessageQueue, PostsFromManyThreadsAllArrive) {
    JobMessageQueue queue;
    std::vector<std::thread> posters;
    // Four times 50 is 200 posts, under the limit of 256, so none may be dropped for lack of room.
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&queue, t] {
            for (int i = 0; i < 50; ++i) queue.post(fmt::format("{}:{}", t, i));
        });
    for (auto& p : posters) p.join();
    const auto all = take_every(queue);
    ASSERT_EQ(all.size(), 200u);
    // Each poster's messages keep their own order.
    for (int t = 0; t < 4; ++t) {
        int next = 0;
        for (const auto& m : all) {
            if (m.starts_with(fmt::format("{}:", t))) {
                EXPECT_EQ(m, fmt::format("{}:{}", t, next++));
            }
        }
        EXPECT_EQ(next, 50);
    }
}

}  // namespace
}  // namespace quorvane::host
