// The libraries only some runs use are opened when first needed, not linked: a run that draws
// SVG colour glyphs still shows them, and the executable does not name those libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/subprocess.h"
#include "exe_folder.h"
#include "host/image_decode.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(LazyLibraries, TheExecutableLinksNoneOfThem) {
    core::Command command;
    command.program = "readelf";
    command.args = {"--dynamic", (test::build_dir() / "quorvane").string()};
    auto out = TRY_OR_FAIL(core::Subprocess::run(command, {}));
    ASSERT_EQ(out.status.code, 0) << out.err;
    ASSERT_NE(out.out.find("(NEEDED)"), std::string::npos) << out.out;
    for (const char* soname : {"librsvg", "libcairo", "libgio", "libgobject", "libglib"})
        EXPECT_EQ(out.out.find(soname), std::string::npos) << soname << " is linked:\n" << out.out;
}

TEST(LazyLibraries, ARunDrawingSvgColourGlyphsShowsThemInColour) {
    test::ExeFolder folder;
    folder.add_shell("desktop/colour_text_shell.wasm");
    const auto autoload = folder.add_quiet_game();
    const fs::path shot = folder.path() / "shot.png";
    core::Output out = folder.run({"--headless"}, "tick 2\nscreenshot " + shot.string() + "\nq\n", {autoload});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out.rfind("[ok] tick 2 frames\n[ok] screenshot saved to ", 0), 0u) << out.out << out.err;
    EXPECT_EQ(out.err.find("cannot load"), std::string::npos) << out.err;

    // White text in a face of colour glyphs: the letters keep their own colours.
    auto image = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(shot)));
    ASSERT_EQ(image.width, 1280u);
    size_t coloured = 0;
    for (uint32_t y = 200; y < 340; ++y) {
        for (uint32_t x = 100; x < 800; ++x) {
            const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
            const int hi = std::max({p[0], p[1], p[2]});
            const int lo = std::min({p[0], p[1], p[2]});
            if (hi - lo > 80) ++coloured;
        }
    }
    EXPECT_GT(coloured, 20000u) << "the letters show no colour";
}

}  // namespace
}  // namespace quorvane
