/*
 * Builds errors with nested causes and compares the printed report: the outermost message first,
 * then the causes from the outside in. A single cause stands without a number, while several are
 * numbered from 0. The last test follows the same layout through to stderr and the exit status.
 */
#include "core/error_report.h"

#include "support/test_support.h"

namespace quorvane::core {
namespace {

// Takes the innermost cause first, the reverse of the printed order. The list must not be empty,
// because its first entry is read unconditionally.
Error chain_of(std::initializer_list<const char*> inner_to_outer) {
    auto it = inner_to_outer.begin();
    Error error(*it++);
    // Wraps the error so far, so the last entry ends up as the headline.
    for (; it != inner_to_outer.end(); ++it) error = std::move(error).context(*it);
    return error;
}

TEST(ErrorReport, LaysOutTheCauses) {
    struct Case {
        const char* name;
        Error error;
        std::string expected;
    };
    // A continuation line is indented to where its message began: four blanks under a lone cause,
    // seven under a numbered one, which is five columns of number plus ": ".
    const Case cases[] = {
        {"no cause", chain_of({"could not find 'quorvane.wasm'"}), "Error: could not find 'quorvane.wasm'\n"},
        {"one cause", chain_of({"No such file or directory (os error 2)", "failed to read game/quorvane.wasm"}),
         "Error: failed to read game/quorvane.wasm\n"
         "\n"
         "Caused by:\n"
         "    No such file or directory (os error 2)\n"},
        {"three causes", chain_of({"connection refused", "binding 127.0.0.1:8787", "starting service 'chat'", "serve"}),
         "Error: serve\n"
         "\n"
         "Caused by:\n"
         "    0: starting service 'chat'\n"
         "    1: binding 127.0.0.1:8787\n"
         "    2: connection refused\n"},
        {"multi-line single cause", chain_of({"line one\nline two", "outer"}),
         "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
        {"multi-line numbered cause", chain_of({"inner", "first\nsecond", "outer"}),
         "Error: outer\n\nCaused by:\n    0: first\n       second\n    1: inner\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_report(c.error), c.expected);
    }
}

TEST(ErrorReport, NumbersRightAlignedInFiveColumns) {
    Error error("cause 11");
    // Counts down because later contexts lie further out: "cause 0" ends up directly below "outer"
    // and "cause 11" deepest, so each number matches its text.
    for (int i = 10; i >= 0; --i) error = std::move(error).context(fmt::format("cause {}", i));
    error = std::move(error).context("outer");
    const std::string text = error_report(error);
    // Four blanks before one digit and three before two both fill five columns, which keeps the
    // colons aligned.
    EXPECT_NE(text.find("\n    0: cause 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n   10: cause 10\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n   11: cause 11\n"), std::string::npos) << text;
}

TEST(ReportError, WritesTheReportToStderrAndReturnsOne) {
    testing::internal::CaptureStderr();
    const int status = report_error(chain_of({"inner", "outer"}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Error: outer\n\nCaused by:\n    inner\n");
}

}  // namespace
}  // namespace quorvane::core
