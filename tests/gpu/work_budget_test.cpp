#include "gpu/work_budget.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quorvane::gpu {
namespace {

// Work that overran the second's time holds the next back until the time has refilled, and
// no longer: then it starts again.
TEST(WorkBudget, WorkPastTheTimeWaitsForItToRefill) {
    WorkBudget budget(std::chrono::milliseconds(100));
    ASSERT_TRUE(budget.has_time());
    budget.spend(std::chrono::milliseconds(250));
    EXPECT_FALSE(budget.has_time());
    EXPECT_TRUE(test::wait_until([&] { return budget.has_time(); }, "the time refilled"));
    // An overrun is held to one second's worth: ten seconds of work cost no more than one.
    budget.spend(std::chrono::seconds(10));
    EXPECT_FALSE(budget.has_time());
    EXPECT_TRUE(test::wait_until([&] { return budget.has_time(); }, "the time refilled", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace quorvane::gpu
