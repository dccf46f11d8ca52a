/*
 * Checks the in-memory clipboard as it is written, read and made unavailable, then the
 * process-wide clipboard that callers share, which starts as an in-memory one and can be swapped
 * for another.
 */
#include "platform/clipboard.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace quorvane::platform {
namespace {

TEST(MemoryClipboard, KeepsTheLastText) {
    MemoryClipboard clipboard;
    EXPECT_EQ(TRY_OR_FAIL(clipboard.text()), "");
    EXPECT_OK(clipboard.set_text("one"));
    EXPECT_OK(clipboard.set_text("two"));
    EXPECT_EQ(TRY_OR_FAIL(clipboard.text()), "two");
}

TEST(MemoryClipboard, UnavailableFailsWithTheReason) {
    MemoryClipboard clipboard;
    ASSERT_OK(clipboard.set_text("kept"));
    clipboard.set_unavailable("held by another program");
    auto failed = clipboard.set_text("new");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), "held by another program");
    EXPECT_FALSE(clipboard.text().ok());
    // Clearing the reason brings back "kept": the refused write of "new" left the stored text
    // alone.
    clipboard.set_unavailable(std::nullopt);
    EXPECT_EQ(TRY_OR_FAIL(clipboard.text()), "kept");
}

TEST(SystemClipboard, InMemoryUntilReplaced) {
    auto first = system_clipboard();
    ASSERT_NE(first, nullptr);
    // The cast tells which kind of clipboard stands behind the shared interface.
    EXPECT_NE(dynamic_cast<MemoryClipboard*>(first.get()), nullptr);
    auto mine = std::make_shared<MemoryClipboard>();
    set_system_clipboard(mine);
    EXPECT_EQ(system_clipboard(), mine);
}

}  // namespace
}  // namespace quorvane::platform
