#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "desktop/exe_folder.h"
#include "test_support.h"

namespace quorvane {
namespace {

class WindowMode : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
        m_display = display;
        m_folder.add_shell("desktop/shell_quits.wasm");
    }
    core::Output run(std::vector<std::string> args) {
        return m_folder.run(std::move(args), std::string(), {{"DISPLAY", m_display}});
    }
    test::ExeFolder m_folder;
    std::string m_display;
};

TEST_F(WindowMode, RunsUntilTheShellQuitsAtTheRequestedSize) {
    core::Output out = run({"--size", "640x480"});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find("initial resize (desktop): 640x480"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("[headless] ready."), std::string::npos) << out.err;
}

TEST_F(WindowMode, AnOpenXrRequestEndsStartUpBeforeTheWindow) {
    core::Output out = run({"--openxr"});
    EXPECT_EQ(out.status.code, 1) << out.err;
    EXPECT_NE(out.err.find("Error: this build has no OpenXR client ("), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("initial resize"), std::string::npos) << out.err;
}

}  // namespace
}  // namespace quorvane
