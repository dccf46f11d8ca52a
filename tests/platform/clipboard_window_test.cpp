/*
 * Runs the SDL clipboard against an Xvfb server started for each test, so no desktop is needed.
 * The fixture starts the server, selects it and then creates the clipboard, and the tests write
 * and read back through that one object.
 */
#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "test_support.h"
#include "xvfb_server.h"

namespace quorvane::platform {
namespace {

class SdlClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_display.emplace(TRY_OR_FAIL(test::XvfbServer::start()));
        // Has to come before create(), so that SDL's x11 driver connects to this server.
        m_display->use();
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        m_clipboard = TRY_OR_FAIL(SdlClipboard::create());
    }
    void TearDown() override {
        m_clipboard.reset();  // closes the X connection before the server goes
        m_display.reset();
    }
    std::optional<test::XvfbServer> m_display;
    std::unique_ptr<SdlClipboard> m_clipboard;
};

TEST_F(SdlClipboardTest, SetTextIsReadBack) {
    const std::string texts[] = {"plain", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x8e\xae", "two\nlines"};
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        EXPECT_OK(m_clipboard->set_text(t));
        EXPECT_EQ(TRY_OR_FAIL(m_clipboard->text()), t);
    }
}

TEST_F(SdlClipboardTest, RefusesTextWithANulByte) {
    EXPECT_OK(m_clipboard->set_text("kept"));
    using namespace std::string_view_literals;
    // The sv suffix keeps all 8 characters; as a plain C string the text would end at "cut" and
    // hold no NUL to refuse.
    auto refused = m_clipboard->set_text("cut\0here"sv);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("NUL"), std::string::npos);
    EXPECT_EQ(TRY_OR_FAIL(m_clipboard->text()), "kept");
}

}  // namespace
}  // namespace quorvane::platform
