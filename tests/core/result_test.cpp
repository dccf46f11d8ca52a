/*
 * Exercises an error-carrying result type through two short chains of fallible helpers. In the
 * first, a failed check on an int gains context in its caller and then crosses a function that has
 * no value to return. In the second, the error is a plain enum that travels unchanged. The tests
 * read back the message chain, the kind, and the mapping from errno.
 */
#include "core/result.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "support/test_support.h"

namespace quorvane {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return Error::msg("{} is not positive", v);
    return v;
}

Result<int> doubled(int v) {
    // For v = -3 the function returns here, wrapping "-3 is not positive" in "doubling -3", so the
    // multiplication only sees positive values.
    int x = TRY_CTX(parse_positive(v), "doubling {}", v);
    return x * 2;
}

Result<void> check(int v) {
    TRY(doubled(v));
    return ok();
}

// An operation that names its own kinds of failure, and one that passes them on.
enum class Refusal { TooSmall, TooLarge };

Result<std::string, Refusal> sized(size_t n) {
    if (n < 2) return Refusal::TooSmall;
    if (n > 8) return Refusal::TooLarge;
    return std::string(n, 'x');
}

Result<size_t, Refusal> doubled_size(size_t n) {
    // The two functions differ in value type, so on failure only the Refusal can be handed on.
    const std::string text = TRY(sized(n));
    return text.size() * 2;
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

TEST(Error, AnOperationsOwnFailureKindsPassThroughTry) {
    EXPECT_EQ(*sized(3), "xxx");
    EXPECT_EQ(*doubled_size(4), 8u);
    for (auto [n, refusal] : {std::pair{size_t{0}, Refusal::TooSmall}, std::pair{size_t{9}, Refusal::TooLarge}}) {
        SCOPED_TRACE(n);
        const auto r = doubled_size(n);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), refusal);
    }
}

TEST(Error, KeepsItsKindThroughContext) {
    Error inner = Error::of(ErrorKind::NotFound, "{} is gone", "a.txt");
    // Each call wraps the error in a new outer layer, so the context added last prints first,
    // while the kind stays that of the innermost error.
    Error outer = std::move(inner).context("reading mod").context("loading");
    EXPECT_EQ(outer.kind(), ErrorKind::NotFound);
    EXPECT_EQ(outer.to_string(), "loading: reading mod: a.txt is gone");
    EXPECT_EQ(outer.causes(), "reading mod: a.txt is gone");
    EXPECT_EQ(Error::msg("plain").kind(), ErrorKind::Other);
    // The causes leave out the outermost message, so an error with a single layer has none.
    EXPECT_EQ(Error::msg("plain").causes(), "");
}

TEST(Error, MapsErrnoToItsKindWithTheSystemMessage) {
    struct Case {
        int err;
        ErrorKind kind;
    };
    const Case cases[] = {{ENOENT, ErrorKind::NotFound},       {EACCES, ErrorKind::PermissionDenied},
                          {EPERM, ErrorKind::PermissionDenied}, {EEXIST, ErrorKind::AlreadyExists},
                          {ENOTDIR, ErrorKind::Other},          {EIO, ErrorKind::Other}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        Error e = Error::from_errno(c.err, "opening a.txt");
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), fmt::format("opening a.txt: {}", std::strerror(c.err)));
    }
}

}  // namespace
}  // namespace quorvane
