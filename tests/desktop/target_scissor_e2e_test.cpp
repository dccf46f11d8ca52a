// A fixture game of nested drawing state run headless by the built executable: a render target
// drawn into under a scissor inside a pushed transform, shown through the outer scissor.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "exe_folder.h"
#include "screenshot_probes.h"
#include "host/image_decode.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(TargetScissorGame, TheTargetShowsThroughTheOuterScissorAndThePopRestoresTheScreen) {
    test::ExeFolder folder;
    folder.add_shell("desktop/target_scissor_shell.wasm");
    const auto autoload = folder.add_quiet_game();
    const fs::path shot = folder.path() / "shot.png";
    core::Output out = folder.run({"--headless"}, "tick 2\nscreenshot " + shot.string() + "\nq\n", {autoload});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out.rfind("[ok] tick 2 frames\n[ok] screenshot saved to ", 0), 0u) << out.out << out.err;
    EXPECT_EQ(out.err.find("GPU validation error"), std::string::npos) << out.err;

    auto image = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(shot)));
    ASSERT_EQ(image.width, 1280u);
    ASSERT_EQ(image.height, 800u);
    const test::PixelProbe probes[] = {
        {"the target's scissored green half", 120, 140, {0, 255, 0}},
        {"the target's blue clear", 170, 140, {0, 0, 255}},
        {"the target right of the outer scissor", 200, 140, {0, 0, 0}},
        {"the target below the outer scissor", 150, 200, {0, 0, 0}},
        {"the red corner, drawn after the pop", 10, 10, {255, 0, 0}},
        {"the screen's clear", 600, 400, {0, 0, 0}},
    };
    test::expect_probes(image, probes, 2);
}

}  // namespace
}  // namespace quorvane
