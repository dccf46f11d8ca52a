/*
 * Follows preview images from two waiting lists, the agent's queue and the host's asset images, to
 * their places on the screen. preview_count and preview_dims look at what waits, and preview_blit
 * moves the next image into the host's preview_blits with its row and size limits. Scrolling and
 * clearing then act on the host's state, where the tests read the outcome. The asset row
 * preview_push fills the second list from PNG files in the active mod.
 */
#include "privileged/preview_functions.h"

#include <sys/stat.h>

#include "privileged_shell.h"
#include "support/test_support.h"

namespace quorvane::privileged {
namespace {

using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;

// The tag is the last byte, so png.back() tells which image was placed. The size is given beside
// the bytes and cannot be read from them, as they are no complete PNG.
host::AgentPreview agent_preview(uint8_t tag, uint32_t width, uint32_t height) {
    return {{0x89, 'P', 'N', 'G', tag}, "", width, height};
}

// The answer is the number of rows asked for when an image was placed, and 0 when none was
// waiting. Asking for 0 rows also gives 0, so that answer alone does not prove that nothing was
// placed.
int32_t blit(PrivilegedShell& shell, int32_t top, int32_t rows, int32_t cols) {
    return static_cast<int32_t>(shell.word("llm", "preview_blit", {top, rows, cols}));
}

TEST(Previews, TheAgentsQueueGoesFirstThenTheAssetImages) {
    PrivilegedShell shell;
    shell.agent().previews->push(agent_preview(1, 640, 480));
    shell.agent().previews->push(agent_preview(2, 8, 9));
    shell.host().asset_previews.push_back({0x89, 'P', 'N', 'G', 3});
    EXPECT_EQ(shell.word("llm", "preview_count"), 3);
    // Width sits in the upper 32 bits and height in the lower: 640 by 480 is 640 * 2^32 + 480. The
    // call only looks, so the image is still first in line for the blit.
    EXPECT_EQ(shell.word("llm", "preview_dims"), (int64_t{640} << 32) | 480);
    EXPECT_EQ(blit(shell, 1, 4, 24), 4);
    EXPECT_EQ(shell.word("llm", "preview_dims"), (int64_t{8} << 32) | 9);
    EXPECT_EQ(blit(shell, 2, 5, 24), 5);
    // Asset images have no size here, though they are placed next.
    EXPECT_EQ(shell.word("llm", "preview_dims"), 0);
    EXPECT_EQ(blit(shell, 3, 0, 24), 0);  // placed all the same
    EXPECT_EQ(blit(shell, 4, 6, 24), 0);
    EXPECT_EQ(shell.word("llm", "preview_count"), 0);

    const auto& blits = shell.host().preview_blits;
    // Three, not four: the blit on the empty lists added no entry.
    ASSERT_EQ(blits.size(), 3u);
    struct Expected { uint8_t tag; int32_t top, rows; };
    const Expected expected[] = {{1, 1, 4}, {2, 2, 5}, {3, 3, 0}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blits[i].png.back(), expected[i].tag);
        EXPECT_EQ(blits[i].top_row, expected[i].top);
        EXPECT_EQ(blits[i].max_rows, expected[i].rows);
        EXPECT_EQ(blits[i].max_cols, 24);
    }
}

TEST(Previews, ScrollingMovesThisFramesPlacementsAtOnceAndAddsUpForTheFrameLoop) {
    PrivilegedShell shell;
    shell.host().asset_previews.push_back({0x89, 'P', 'N', 'G'});
    blit(shell, 10, 6, 8);
    shell.run("llm", "preview_scroll_notify", {5});
    shell.run("llm", "preview_scroll_notify", {2});
    // 10 - 5 - 2 = 3: a scroll moves placed images up, while the total below counts the same rows
    // as a positive number.
    EXPECT_EQ(shell.host().preview_blits.at(0).top_row, 3);
    EXPECT_EQ(shell.host().preview_scroll, 7);
    // Both wrap as the shell's i32 arithmetic does.
    shell.run("llm", "preview_scroll_notify", {INT32_MAX});
    // 7 + 2147483647 is 2^31 + 6, which wraps to -2^31 + 6.
    EXPECT_EQ(shell.host().preview_scroll, INT32_MIN + 6);
    // 3 - 2147483647 is -2147483644, which is INT32_MIN + 4.
    EXPECT_EQ(shell.host().preview_blits.at(0).top_row, INT32_MIN + 4);

    // Clearing marks the held images; a placement after it in the same frame stays.
    shell.host().asset_previews.push_back({0x89, 'P', 'N', 'G'});
    shell.run("llm", "preview_clear_all");
    blit(shell, 1, 1, 1);
    EXPECT_TRUE(shell.host().clear_previews);
    // Clearing sets a flag and leaves the list alone, so the first placement is still in it beside
    // the new one.
    EXPECT_EQ(shell.host().preview_blits.size(), 2u);

    shell.run("llm", "overlay_visible", {0});
    EXPECT_FALSE(shell.host().overlay_visible);
    // Not only 1 but other non-zero values too, negative ones included, mean visible.
    shell.run("llm", "overlay_visible", {-7});
    EXPECT_TRUE(shell.host().overlay_visible);
}

// A run that never takes its placements (headless) keeps only the newest; pushes stop at the cap.
TEST(Previews, PlacementsAndWaitingAssetImagesAreCapped) {
    PrivilegedShell shell;
    for (int32_t i = 0; i < 40; ++i) {
        shell.host().asset_previews.push_back({0x89, 'P', 'N', 'G'});
        blit(shell, i, 1, 1);
    }
    ASSERT_EQ(shell.host().preview_blits.size(), max_preview_blits);
    // 40 placements with top rows 0 to 39 leave the newest 32, so rows 0 to 7 were dropped from
    // the front.
    EXPECT_EQ(shell.host().preview_blits.front().top_row, 8);
    EXPECT_EQ(shell.host().preview_blits.back().top_row, 39);

    const auto dot = test::read_bytes(test::fixture_source("gpu/render/outlines.png"));
    const auto folder = shell.dir() / "mods" / shell.host().active_mod_name;
    std::filesystem::create_directories(folder);
    test::write_text(folder / "dot.png", std::string(dot.begin(), dot.end()));
    // Each blit above used up its asset image, so the waiting list starts empty and takes exactly
    // the cap.
    for (size_t i = 0; i < max_asset_previews; ++i) ASSERT_EQ(shell.word("assets", "preview_push", shell.put("dot.png")), 1);
    EXPECT_EQ(shell.word("assets", "preview_push", shell.put("dot.png")), 0);
    // The refused push dropped nothing: unlike placements, waiting images keep the oldest.
    EXPECT_EQ(shell.host().asset_previews.size(), max_asset_previews);
}

TEST(Previews, PushQueuesOnlyPngFilesInsideTheActiveMod) {
    PrivilegedShell shell;
    const auto folder = shell.dir() / "mods" / shell.host().active_mod_name;
    std::filesystem::create_directories(folder / "assets" / "images");
    const auto png = test::read_bytes(test::fixture_source("gpu/render/outlines.png"));
    test::write_text(folder / "assets/images/dot.png", std::string(png.begin(), png.end()));
    const auto jpeg = test::read_bytes(test::fixture_source("textures/gray.jpg"));
    test::write_text(folder / "photo.jpg", std::string(jpeg.begin(), jpeg.end()));
    // A PNG signature has 8 bytes, so 7 can never hold a whole one.
    test::write_text(folder / "short.png", std::string(png.begin(), png.begin() + 7));
    test::write_text(shell.dir() / "mods" / "outside.png", std::string(png.begin(), png.end()));
    // Opening a pipe for reading normally waits for a writer. None ever comes here, so a push that
    // opened it that way would hang the test.
    ASSERT_EQ(mkfifo((folder / "pipe.png").c_str(), 0600), 0);

    struct Case {
        std::string path;
        int64_t queued;
    };
    // The absolute path names the very file the first case accepts, so it is refused for its form
    // alone.
    const Case cases[] = {{"assets/images/dot.png", 1}, {"photo.jpg", 0},      {"short.png", 0},
                          {"../outside.png", 0},        {"pipe.png", 0},       {"missing.png", 0},
                          {(folder / "assets/images/dot.png").string(), 0},    {"", 0},
                          {"assets/images", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(shell.word("assets", "preview_push", shell.put(c.path)), c.queued);
    }
    EXPECT_EQ(shell.word("assets", "preview_push", {-1, 4}), 0);
    // The memory is one page of 65536 bytes, and 0x100 + 65536 ends 256 bytes past it.
    EXPECT_EQ(shell.word("assets", "preview_push", {0x100, 65536}), 0);
    ASSERT_EQ(shell.host().asset_previews.size(), 1u);
    // The file is queued whole and unchanged.
    EXPECT_EQ(shell.host().asset_previews[0], png);
    EXPECT_EQ(shell.word("llm", "preview_count"), 1);
}

TEST(Previews, WithoutAnAgentOnlyAssetImagesCount) {
    PrivilegedShell shell(ShellMemory::OnePage, PrivilegedShell::Agent::Absent);
    EXPECT_EQ(shell.word("llm", "preview_count"), 0);
    // With both sources empty a blit answers 0, although 3 rows were asked for.
    EXPECT_EQ(blit(shell, 0, 3, 3), 0);
    shell.host().asset_previews.push_back({0x89, 'P', 'N', 'G'});
    EXPECT_EQ(shell.word("llm", "preview_count"), 1);
    EXPECT_EQ(shell.word("llm", "preview_dims"), 0);
    EXPECT_EQ(blit(shell, 0, 3, 3), 3);
}

}  // namespace
}  // namespace quorvane::privileged
