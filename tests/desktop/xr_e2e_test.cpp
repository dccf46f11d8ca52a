/*
 * Feeds a headless run a fixed script of `xr` commands and compares its whole stdout, so a
 * missing, extra or reordered reply fails the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "desktop/exe_folder.h"
#include "test_support.h"

namespace quorvane {
namespace {

TEST(HeadlessHeadset, TheSimulatedHeadsetAnswersInOrder) {
    // The first command comes before `xr on` on purpose: it is answered with an error, yet the
    // later commands still run and the exit code stays 0.
    test::ExeFolder folder;
    folder.add_shell("desktop/headless_shell.wasm");
    core::Output out = folder.run({"--headless"}, "xr head 0 1.6 0 90 0\n"
                                                  "xr on 2048 1024\n"
                                                  "xr hand r 0 1 -1 0 0 0.8\n"
                                                  "tick 1\n"
                                                  "xr off\n");
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out,
              "[err] xr head: no session — `xr on` first\n"
              "[ok] xr on 2048x1024 (two eyes of 1024x1024)\n"
              "[ok] xr hand right → screen (640.0, 640.0) pressed\n"
              "[ok] tick 1 frames\n"
              "[ok] xr off\n");
    EXPECT_NE(out.err.find("[xr] seat for 'games' at [0.0, 0.0, 0.0] table 0.74"), std::string::npos) << out.err;
}

}  // namespace
}  // namespace quorvane
