#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/subprocess.h"
#include "test_support.h"

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;

// An X server of our own for the test's lifetime: Xvfb picks a free display and reports it on
// stdout once it accepts connections. With -terminate it also ends when our connection drops,
// so a crashed test leaves no server behind.
class XvfbDisplay {
public:
    static Result<XvfbDisplay> start() {
        core::Command cmd;
        cmd.program = "Xvfb";
        cmd.args = {"-displayfd", "1", "-nolisten", "tcp", "-terminate", "-screen", "0", "640x480x24"};
        auto child = TRY_CTX(core::Subprocess::start(cmd, core::StdinMode::Null), "starting Xvfb");
        auto line = TRY_CTX(child.read_line(20s), "waiting for Xvfb");
        if (!line || line->empty()) return Error::msg("Xvfb reported no display: {}", child.stderr_text());
        return XvfbDisplay(std::move(child), ":" + *line);
    }
    const std::string& name() const { return m_name; }

private:
    XvfbDisplay(core::Subprocess child, std::string name) : m_child(std::move(child)), m_name(std::move(name)) {}
    core::Subprocess m_child;  // killed and reaped by its destructor
    std::string m_name;
};

class SdlClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_display.emplace(TRY_OR_FAIL(XvfbDisplay::start()));
        ::setenv("DISPLAY", m_display->name().c_str(), 1);
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        m_clipboard = TRY_OR_FAIL(SdlClipboard::create());
    }
    void TearDown() override {
        m_clipboard.reset();  // closes the X connection before the server goes
        m_display.reset();
    }
    std::optional<XvfbDisplay> m_display;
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
    auto refused = m_clipboard->set_text("cut\0here"sv);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("NUL"), std::string::npos);
    EXPECT_EQ(TRY_OR_FAIL(m_clipboard->text()), "kept");
}

}  // namespace
}  // namespace quorvane::platform
