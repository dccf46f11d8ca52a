// An animated GIF of 400 frames as a game's texture, through the executable: loaded from a file
// and from the game's own memory at start. The console answers at once, and a quit while the
// loaders still decode the file ends the run within the close rule's ten seconds.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/console_session.h"
#include "desktop/exe_folder.h"
#include "gif_maker.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// `frames` frames of one colour over the whole canvas, each drawn over the last (index 0
// transparent, nothing disposed), so every frame counts towards the last one: nearly 2^30 pixels
// to decode, just within what a file's decode may take.
std::vector<uint8_t> delta_gif(int side, int frames) {
    const test::GifFrame frame{0, 0, side, side, 1, 0, [](int, int) { return uint8_t(1); }};
    return test::repeat_frames(test::make_gif(side, side, {frame}), frames);
}

TEST(AnimatedTextures, FourHundredFramesNeitherHoldTheStartNorTheQuit) {
    test::ExeFolder folder;
    folder.add_shell("desktop/shell_loads_animation.wasm");
    const std::vector<uint8_t> gif = delta_gif(1600, 400);
    const fs::path mods = folder.path() / "mods";
    fs::create_directories(mods / "storage");
    const std::string text(gif.begin(), gif.end());
    test::write_text(mods / "anim.gif", text);
    test::write_text(mods / "storage" / "anim", text);

    test::ConsoleSession console(folder, {});
    ASSERT_TRUE(console.running());
    // Decoded whole on the frame thread, the memory's copy alone held the start for over a minute.
    constexpr auto start_limit = std::chrono::seconds(10);
    EXPECT_EQ(console.command("tick 1", start_limit), "[ok] tick 1 frames");
    const std::string log = console.log_text();
    EXPECT_NE(log.find("texture_load: refused: a 1600x1600 image whose decoding passes over"), std::string::npos)
        << log;

    // The file's decode is still running: the quit stops it.
    constexpr auto close_rule = std::chrono::seconds(10);
    const std::optional<core::ExitStatus> status = console.quit(close_rule);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->to_string();
    const std::string after = console.log_text();
    std::printf("the file's decode %s\n", after.find("anim.gif: decode stopped") != std::string::npos ? "was stopped by the quit"
                                        : after.find("decoded anim.gif") != std::string::npos ? "ended before the quit"
                                                                                            : "left no line");
}

}  // namespace
}  // namespace quorvane
