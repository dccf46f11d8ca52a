// The shell's image transform, which runs on the frame's thread, through the executable: an edit
// too heavy for a frame (a resize to the largest side, a crop of a progressive JPEG of a hundred
// scans) is refused from the file's headers at once, a light one is done, and the frame answers
// after each.

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/agent_e2e.h"
#include "desktop/privileged_probe.h"
#include "support/jpeg_maker.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using test::PrivilegedProbe;

// A grey progressive JPEG of side x side with `scans` scans, as text for the file.
std::string progressive_jpeg(uint32_t side, int scans) {
    const std::vector<uint8_t> bytes =
        test::grey_jpeg(side, side, scans, [](uint32_t x, uint32_t y) { return uint8_t((x * 7 + y * 13) ^ (x * y)); });
    return std::string(bytes.begin(), bytes.end());
}

TEST(ImageEditBounds, HeavyEditsAreRefusedFromTheHeadersAndTheFrameAnswers) {
    PrivilegedProbe probe;
    const fs::path pics = probe.mods() / "pics";
    fs::create_directories(pics);
    ASSERT_EQ(probe.text("sys.set_active_mod", {std::string("pics")}), "Active mod: pics");
    // Grey, so the resized samples fit in memory and only the work can refuse it.
    EXPECT_EQ(test::run_program("convert", {"-size", "64x64", "gradient:", "-colorspace", "Gray", "-define",
                                            "png:color-type=0", "-depth", "8", (pics / "grey.png").string()}),
              "");
    test::write_text(pics / "scans.jpg", progressive_jpeg(2048, 100));
    test::write_text(pics / "small_scans.jpg", progressive_jpeg(256, 100));
    test::write_text(pics / "too_many.jpg", progressive_jpeg(64, 101));

    struct Case {
        std::string input, operation, params, output, answer;
    };
    const Case cases[] = {
        {"grey.png", "resize", R"({"width":16384,"height":16384})", "huge.png",
         "Error: resize: 64x64 is too much work ("},
        {"scans.jpg", "crop", R"({"x":0,"y":0,"width":1,"height":1})", "dot.png",
         "Error: crop: 2048x2048 is too much work ("},
        {"too_many.jpg", "crop", R"({"x":0,"y":0,"width":1,"height":1})", "dot.png",
         "Error: Decode error: jpeg: jpeg has 101 scans; the limit is 100"},
        {"small_scans.jpg", "crop", R"({"x":0,"y":0,"width":1,"height":1})", "dot.png",
         "OK: 1x1 \u2192 dot.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " " + c.operation);
        const std::string answer = probe.text("image.transform", {c.input, c.operation, c.params, c.output});
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
        EXPECT_EQ(probe.say("tick 1"), "[ok] tick 1 frames");
    }
    EXPECT_FALSE(fs::exists(pics / "huge.png"));
    EXPECT_TRUE(fs::exists(pics / "dot.png"));

    const auto status = probe.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->to_string();
}

}  // namespace
}  // namespace quorvane
