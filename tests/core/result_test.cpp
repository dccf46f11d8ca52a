#include "core/result.h"

#include "support/test_support.h"

namespace quorvane {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return Error::msg("{} is not positive", v);
    return v;
}

Result<int> doubled(int v) {
    int x = TRY_CTX(parse_positive(v), "doubling {}", v);
    return x * 2;
}

Result<void> check(int v) {
    TRY(doubled(v));
    return ok();
}

TEST(Error, PrintsOuterToInner) {
    auto r = doubled(-3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "doubling -3: -3 is not positive");
    EXPECT_EQ(r.error().message(), "doubling -3");
    EXPECT_EQ(r.error().root_cause(), "-3 is not positive");
    EXPECT_EQ(r.error().chain().size(), 2u);
}

TEST(Error, TryPassesValuesAndErrorsThrough) {
    EXPECT_EQ(doubled(4).value(), 8);
    EXPECT_TRUE(check(1).ok());
    EXPECT_FALSE(check(0).ok());
}

}  // namespace
}  // namespace quorvane
