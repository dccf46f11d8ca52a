/*
 * Loads the C maths library and binds a symbol to a function pointer, then checks that a failed
 * load and a failed lookup both give errors naming what was asked for.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"

namespace quorvane::platform {
namespace {

TEST(SharedLibrary, BindsAFunctionByItsDeclaredType) {
    auto libm = TRY_OR_FAIL(SharedLibrary::open("libm.so.6"));
    double (*cosine)(double) = nullptr;
    // The symbol carries no C type, so the pointer must be declared just as cos is; calling
    // through another type would be undefined.
    ASSERT_TRUE(libm.bind(cosine, "cos").ok());
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
}

TEST(SharedLibrary, FailuresNameTheLibraryAndTheSymbol) {
    auto missing = SharedLibrary::open("libquorvane-no-such-library.so.1");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().to_string().find("cannot load libquorvane-no-such-library.so.1"), std::string::npos)
        << missing.error().to_string();

    auto libm = TRY_OR_FAIL(SharedLibrary::open("libm.so.6"));
    void (*nothing)() = nullptr;
    auto bound = libm.bind(nothing, "quorvane_no_such_symbol");
    ASSERT_FALSE(bound.ok());
    EXPECT_NE(bound.error().to_string().find("libm.so.6 has no symbol quorvane_no_such_symbol"), std::string::npos)
        << bound.error().to_string();
    EXPECT_EQ(nothing, nullptr);
}

}  // namespace
}  // namespace quorvane::platform
