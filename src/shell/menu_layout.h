#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/draw_op.h"

// One set of geometry rules for every element of the games menu, so the input handling hit-tests
// exactly what the drawing draws. Logical pixels of the menu's surface, origin top left, y down,
// f32 arithmetic. Also the layout log line and the two drawing helpers the menu shares.
namespace quorvane::gpu {
class FontTable;
struct GlyphAtlas;
struct GpuState;
}  // namespace quorvane::gpu

namespace quorvane::shell {

struct ModSelector;

// The menu's logical surface when there is no GPU state or it keeps a fixed aspect.
constexpr uint32_t menu_fixed_width = 1280;
constexpr uint32_t menu_fixed_height = 800;

struct MenuRect {
    float x = 0, y = 0, w = 0, h = 0;
    // Edges included.
    bool contains(float px, float py) const { return px >= x && px <= x + w && py >= y && py <= y + h; }
    friend bool operator==(const MenuRect&, const MenuRect&) = default;
};

struct Rgba {
    float r = 0, g = 0, b = 0, a = 1;
};

// The grid's derived values, recomputed wherever the menu hit-tests or draws.
struct GridMetrics {
    float margin = 0, avail = 0;
    uint32_t cols = 1;
    float tile_w = 0, tile_h = 0;
    uint32_t rows = 0;
    float grid_top = 0, view_top = 0, view_h = 0;
    float max_scroll = 0, pad = 0;
};

// The menu's logical size from the GPU state: 1280 × 800 without one or with a fixed aspect,
// else the surface in pixels over its scale, rounded and saturated.
std::pair<uint32_t, uint32_t> menu_surface_size(const gpu::GpuState*);

// The menu's insets with negative and non-finite values as 0: top, right, bottom, left.
std::array<float, 4> menu_insets(const ModSelector&);

GridMetrics grid_metrics(const ModSelector&, uint32_t width, uint32_t height);
MenuRect menu_tile_rect(const ModSelector&, size_t index, uint32_t width, uint32_t height);
// The first tile under the pointer, asked only inside the grid viewport.
std::optional<size_t> selector_hit_test(const ModSelector&, float x, float y, uint32_t width, uint32_t height);
float max_menu_scroll(const ModSelector&, uint32_t width, uint32_t height);
// Scrolls so that tile `index`'s row shows. The caller stops the grid's fling first.
void scroll_tile_into_view(ModSelector&, size_t index, uint32_t width, uint32_t height);

// The fixed elements.
MenuRect reset_button_rect(const ModSelector&, uint32_t width);
std::optional<MenuRect> unlock_button_rect(const ModSelector&, uint32_t width);   // only while locked
// Where the update status panel's button or progress bar sits, shown or not.
MenuRect update_button_area(const ModSelector&, uint32_t width, uint32_t height);
std::optional<MenuRect> update_button_rect(const ModSelector&, uint32_t width, uint32_t height);  // with a button
float choice_scale(uint32_t width, uint32_t height);
std::array<MenuRect, 3> choice_card_rects(uint32_t width, uint32_t height);  // room, screen, Back
struct UnlockDialogRects {
    MenuRect box, field, cancel, unlock;
};
struct ResetDialogRects {
    MenuRect box, cancel, erase;
};
UnlockDialogRects unlock_dialog_rects(const ModSelector&, uint32_t width, uint32_t height);
ResetDialogRects reset_dialog_rects(const ModSelector&, uint32_t width, uint32_t height);

// "selector layout {}x{}:{}" with the tiles, the choice cards, the reset button and the reset
// dialog's buttons; written when the size differs from `last_logged`, which it then records.
std::string selector_layout_line(const ModSelector&, uint32_t width, uint32_t height);
void log_selector_layout(const ModSelector&, uint32_t width, uint32_t height, std::pair<uint32_t, uint32_t>& last_logged);

// Text widths from the glyph advances of the host's fonts.
struct TextMetrics {
    const gpu::FontTable& fonts;
    const gpu::GlyphAtlas& atlas;
    float width(uint32_t font, std::string_view text, float size) const;
};

// Four filled rectangles: top, bottom, left, right, `thickness` wide.
void draw_outline_rect(std::vector<gpu::DrawOp>&, MenuRect, float thickness, Rgba);
// One text record centred on `center_x`.
void draw_centered_text(std::vector<gpu::DrawOp>&, const TextMetrics&, uint32_t font, std::string_view text,
                        float center_x, float y, float size, Rgba);

}  // namespace quorvane::shell
