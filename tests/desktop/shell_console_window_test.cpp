// The bundled shell's console in a window over a game that fills its frame with white, opened
// with the grave accent key as a user opens it: its first log row stands below the "‹ Games"
// chip's band and reads, light text on a panel that stays dark over the white.

#include <algorithm>
#include <cmath>
#include <optional>

#include "desktop/agent_e2e.h"
#include "host/image_decode.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

// The chip's box in logical units, with no safe-area insets set: y from 12 to 46.
constexpr double chip_bottom = 46.0;
constexpr double chip_band = 58.0;

struct Rgb {
    int r, g, b;
    int darkest() const { return std::min({r, g, b}); }
    int brightest() const { return std::max({r, g, b}); }
};

Rgb pixel(const host::DecodedImage& image, uint32_t x, uint32_t y) {
    const size_t at = (static_cast<size_t>(y) * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
}

// Pixels in the box whose every channel is at least `floor`.
size_t bright_pixels(const host::DecodedImage& image, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, int floor) {
    size_t n = 0;
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) n += pixel(image, x, y).darkest() >= floor ? 1 : 0;
    return n;
}

// The brightest channel of any pixel in the box.
int brightest(const host::DecodedImage& image, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    int most = 0;
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) most = std::max(most, pixel(image, x, y).brightest());
    return most;
}

TEST(ShellConsoleWindow, OverAWhiteGameTheFirstLogRowStandsBelowTheChipAndReads) {
    test::AgentWindow window(test::AgentWindow::BundledShellOver{"desktop/bright_game.wasm"});
    ASSERT_TRUE(window.start());
    ASSERT_FALSE(window.window().empty());
    window.press("grave");

    // The panel covers the top 80 % in 38 rows; the log's first row is the first below the band.
    std::optional<host::DecodedImage> shown;
    double row = 0;
    uint32_t first_top = 0, first_bottom = 0;
    const bool opened = test::wait_until(
        [&] {
            shown = window.screenshot();
            if (!shown || shown->height < 100) return !shown;
            const double panel = 0.8 * shown->height;
            row = panel / 38.0;
            const double first = std::ceil(chip_band / row) * row;
            first_top = static_cast<uint32_t>(std::ceil(first));
            first_bottom = static_cast<uint32_t>(first + row);
            // Open once the panel's foot is down and the game shows below it, with the first
            // line written.
            const auto foot = static_cast<uint32_t>(panel) - 6;
            return pixel(*shown, shown->width / 2, foot).brightest() < 90 &&
                   pixel(*shown, shown->width / 2, static_cast<uint32_t>(panel) + 8).darkest() > 240 &&
                   bright_pixels(*shown, 10, 300, first_top, first_bottom, 200) > 0;
        },
        "the open console over the white game", test::AgentWindow::window_limit);
    ASSERT_TRUE(opened && shown.has_value());
    ASSERT_GT(first_top, chip_bottom) << "the first row begins below the chip";

    // "Quorvane console", white on the panel, on the first row, clear of the chip.
    EXPECT_GT(bright_pixels(*shown, 10, 300, first_top, first_bottom, 200), 30u);
    // The greeting on the next row, in the console's grey.
    EXPECT_GT(bright_pixels(*shown, 10, 400, first_bottom, static_cast<uint32_t>(first_bottom + row), 170), 30u);
    // Nothing of the log stands on the band beside the chip.
    EXPECT_EQ(bright_pixels(*shown, 200, shown->width - 20, 0, first_top - 2, 170), 0u);
    // Where the log is empty, the white game stays dark under the panel: light text reads on it.
    const auto empty_top = static_cast<uint32_t>(first_bottom + 3 * row);
    const auto empty_bottom = static_cast<uint32_t>(0.8 * shown->height - 3 * row);
    EXPECT_LT(brightest(*shown, shown->width / 2, shown->width - 20, empty_top, empty_bottom), 70);

    const auto status = window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << window.stderr_text();
}

}  // namespace
}  // namespace quorvane
