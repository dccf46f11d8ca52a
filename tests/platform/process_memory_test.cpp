#include "platform/process_memory.h"

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

TEST(WorkingSet, ReportsTheResidentSet) {
    const auto bytes = working_set_bytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_GT(*bytes, 1u << 20);
}

}  // namespace
}  // namespace quorvane::platform
