/*
 * Works out where everything in the menu stands, from the surface size, the insets, the scroll and
 * the unlock state, so that hit tests and drawing can agree on the same rectangles. grid_metrics
 * is the base: tile places, hit tests and scrolling all derive from it and recompute it on each
 * call, so there is no cached layout to go stale. Apart from scroll_tile_into_view, which writes
 * `menu.scroll`, the functions leave the menu unchanged. The end of the file holds the layout log
 * line, text measuring and two drawing helpers.
 */
#include "shell/menu_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/utf8.h"
#include "gpu/glyph_advance.h"
#include "gpu/gpu_state.h"
#include "shell/mod_selector.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view log_target = "runtime";

constexpr float narrow_margin_width = 608.0f;
constexpr float narrow_margin = 14.0f;
constexpr float wide_margin = 44.0f;
constexpr float tile_gap = 20.0f;
constexpr float column_width = 320.0f;
constexpr uint32_t max_columns = 4;
constexpr float max_tile_width = 520.0f;
constexpr float min_tile_width = 120.0f;
constexpr float tile_aspect = 0.625f;
constexpr float grid_top_offset = 112.0f;
constexpr float view_top_offset = 102.0f;
constexpr float footer_height = 56.0f;
constexpr float scroll_end_room = 18.0f;
constexpr float top_button_width = 96.0f;
constexpr float top_button_height = 36.0f;
constexpr float top_button_y = 30.0f;
// One button width plus an 8 px gap.
constexpr float top_button_step = 104.0f;
constexpr float choice_box_width = 1100.0f;
constexpr float choice_box_height = 540.0f;
constexpr float min_surface_scale = 0.001f;

// NaN, infinite and negative insets all become 0, so one bad value cannot spread through the
// layout.
float usable(float v) { return std::isfinite(v) && v > 0.0f ? v : 0.0f; }

// Converting a float that does not fit into an integer is undefined behaviour, so the ends are
// handled first. The negated test also catches NaN, and the maximum rounds up to 4294967296 as a
// float, so >= stops every value too large to convert.
uint32_t saturate_u32(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

float side_margin(float width) { return width < narrow_margin_width ? narrow_margin : wide_margin; }

}  // namespace

// The size is in menu units, the surface's pixels divided by its scale: 2560x1440 at scale 2 gives
// 1280x720. With no state or a fixed aspect it is the fixed menu size.
std::pair<uint32_t, uint32_t> menu_surface_size(const gpu::GpuState* state) {
    if (!state || state->fixed_aspect) return {menu_fixed_width, menu_fixed_height};
    // A NaN or tiny scale must not blow the size up or divide by zero.
    const float scale = state->surface_scale >= min_surface_scale ? state->surface_scale : min_surface_scale;
    const float w = static_cast<float>(std::max<uint32_t>(state->surface_config.width, 1));
    const float h = static_cast<float>(std::max<uint32_t>(state->surface_config.height, 1));
    return {saturate_u32(std::round(w / scale)), saturate_u32(std::round(h / scale))};
}

// The order is top, right, bottom, left; callers unpack or index it by position.
std::array<float, 4> menu_insets(const ModSelector& menu) {
    return {usable(menu.insets.top), usable(menu.insets.right), usable(menu.insets.bottom), usable(menu.insets.left)};
}

// For 1280x720 without insets and with 7 entries: margin 44, avail 1192, 3 columns, tiles 384x240,
// 3 rows, viewport 562 high from y = 102, max_scroll 780 - 20 + 18 - 562 = 216 and pad 0. With 6
// entries the two rows take 500 px, so max_scroll is 0 and pad is 31.
GridMetrics grid_metrics(const ModSelector& menu, uint32_t width, uint32_t height) {
    const auto [top, right, bottom, left] = menu_insets(menu);
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    GridMetrics m;
    // The larger side inset counts on both sides, which keeps the grid centred on the whole width.
    m.margin = std::max(right, left) + side_margin(W);
    m.avail = W - 2.0f * m.margin;
    // n columns need only n - 1 gaps, hence the added gap before dividing. The lower bound of 1
    // also keeps the divisions by `cols` below valid when `avail` is negative.
    m.cols = std::clamp<uint32_t>(saturate_u32(std::floor((m.avail + tile_gap) / column_width)), 1, max_columns);
    const float cols = static_cast<float>(m.cols);
    // The minimum is applied last and wins, so on a very narrow surface a 120 px tile may be wider
    // than `avail`.
    m.tile_w = std::max(std::min((m.avail - (cols - 1.0f) * tile_gap) / cols, max_tile_width), min_tile_width);
    m.tile_h = std::floor(tile_aspect * m.tile_w);
    const size_t n = menu.entries.size();
    // Rounds up, so a partly filled last row counts; no entries give 0 rows.
    m.rows = static_cast<uint32_t>((n + m.cols - 1) / m.cols);
    m.grid_top = top + grid_top_offset;
    m.view_top = top + view_top_offset;
    m.view_h = std::max(H - bottom - footer_height - m.view_top, 0.0f);
    const float rows = static_cast<float>(m.rows);
    m.max_scroll = std::max(rows * (m.tile_h + tile_gap) - tile_gap + scroll_end_room - m.view_h, 0.0f);
    // A grid shorter than the viewport is centred in it.
    const float grid_h = std::max(rows, 1.0f) * (m.tile_h + tile_gap) - tile_gap;
    m.pad = m.view_h == 0.0f ? 0.0f : std::max((m.view_h - grid_h) / 2.0f, 0.0f);
    return m;
}

MenuRect menu_tile_rect(const ModSelector& menu, size_t index, uint32_t width, uint32_t height) {
    const GridMetrics m = grid_metrics(menu, width, height);
    const size_t n = menu.entries.size();
    const size_t row = index / m.cols, col = index % m.cols;
    size_t in_row = m.cols;
    // In the 7-entry example, tile 6 is alone in its row and gets x = (1280 - 384) / 2 = 448,
    // while the full rows start at 44.
    if (row + 1 == m.rows) in_row = std::max<size_t>(n - row * m.cols, 1);
    const float tiles = static_cast<float>(in_row);
    // Every row, the last one too, is centred on the whole width.
    const float x = static_cast<float>(col) * (m.tile_w + tile_gap) +
                    (static_cast<float>(width) - ((tiles - 1.0f) * tile_gap + m.tile_w * tiles)) / 2.0f;
    const float y = m.grid_top + m.pad + static_cast<float>(row) * (m.tile_h + tile_gap) - menu.scroll;
    return {x, y, m.tile_w, m.tile_h};
}

std::optional<size_t> selector_hit_test(const ModSelector& menu, float x, float y, uint32_t width, uint32_t height) {
    const auto [top, right, bottom, left] = menu_insets(menu);
    (void)top;
    (void)bottom;
    const GridMetrics m = grid_metrics(menu, width, height);
    const float view_w = std::max(static_cast<float>(width) - right - left, 0.0f);
    // Scrolled tiles keep rectangles that reach under the header and footer, so the viewport is
    // tested before them. The negated form also turns away NaN coordinates. A point in the gap
    // between tiles hits nothing.
    if (!(x >= left && x <= left + view_w && y >= m.view_top && y <= m.view_top + m.view_h)) return std::nullopt;
    for (size_t i = 0; i < menu.entries.size(); ++i)
        if (menu_tile_rect(menu, i, width, height).contains(x, y)) return i;
    return std::nullopt;
}

float max_menu_scroll(const ModSelector& menu, uint32_t width, uint32_t height) {
    return grid_metrics(menu, width, height).max_scroll;
}

void scroll_tile_into_view(ModSelector& menu, size_t index, uint32_t width, uint32_t height) {
    const GridMetrics m = grid_metrics(menu, width, height);
    // The 10 px are the distance from the top of the viewport to the grid (112 - 102), so
    // `row_top` is the scroll that puts the row at the viewport's upper edge.
    const float row_top = static_cast<float>(index / m.cols) * (m.tile_h + tile_gap) + 10.0f;
    const float needed = row_top + m.tile_h - m.view_h;
    // Moves as little as possible and leaves a row alone that is already in full view. With 7
    // entries at 1280x720, tile 6 has row_top 530 and needed 530 + 240 - 562 = 208, so a scroll of
    // 0 becomes 208 and the tile ends exactly at the viewport's lower edge, 664.
    if (menu.scroll > row_top) menu.scroll = std::max(row_top, 0.0f);
    else if (menu.scroll < needed) menu.scroll = std::max(needed, 0.0f);
    // Also brings back a scroll that was left too large after the surface grew or the list shrank.
    menu.scroll = std::min(std::max(menu.scroll, 0.0f), m.max_scroll);
}

namespace {
// Uses the same margin rule as grid_metrics, so the buttons line up with the grid's margin.
float right_edge(const ModSelector& menu, uint32_t width) {
    const auto insets = menu_insets(menu);
    const float W = static_cast<float>(width);
    return W - (side_margin(W) + std::max(insets[1], insets[3]));
}
}  // namespace

MenuRect reset_button_rect(const ModSelector& menu, uint32_t width) {
    const float top = menu_insets(menu)[0];
    const float x = right_edge(menu, width) - top_button_width - (menu.unlocked ? 0.0f : top_button_step);
    return {x, top + top_button_y, top_button_width, top_button_height};
}

// No rectangle once unlocked, so a click there cannot reach a button that is not drawn.
std::optional<MenuRect> unlock_button_rect(const ModSelector& menu, uint32_t width) {
    if (menu.unlocked) return std::nullopt;
    const float top = menu_insets(menu)[0];
    return MenuRect{right_edge(menu, width) - top_button_width, top + top_button_y, top_button_width,
                    top_button_height};
}

// The place is given whether or not a button is shown; update_button_rect adds that condition. It
// lies within the 56 px footer strip: at 1280x720 without insets, x = 1280 - 18 - 190 = 1072 and y
// = 668.
MenuRect update_button_area(const ModSelector& menu, uint32_t width, uint32_t height) {
    const auto [top, right, bottom, left] = menu_insets(menu);
    (void)top;
    (void)left;
    return MenuRect{static_cast<float>(width) - std::max(right, 18.0f) - 190.0f,
                    static_cast<float>(height) - bottom - 52.0f, 190.0f, 30.0f};
}

std::optional<MenuRect> update_button_rect(const ModSelector& menu, uint32_t width, uint32_t height) {
    if (menu.update_kind == UpdateButtonKind::None) return std::nullopt;
    return update_button_area(menu, width, height);
}

// The panel keeps 16 px free at each side and 10 px above and below, and is never enlarged past
// its design size. Below 0.3 it stops shrinking: at 320 px wide, 288 / 1100 = 0.26 is raised to
// 0.3 and the 330 px panel overhangs.
float choice_scale(uint32_t width, uint32_t height) {
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    // fmin ignores a NaN operand.
    return std::clamp(std::fmin((W - 32.0f) / choice_box_width, (H - 20.0f) / choice_box_height), 0.3f, 1.0f);
}

std::array<MenuRect, 3> choice_card_rects(uint32_t width, uint32_t height) {
    const float s = choice_scale(width, height);
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    const float box_w = choice_box_width * s;
    const float left = (W - box_w) / 2.0f;
    const float top = std::max((H - choice_box_height * s) / 2.0f, 10.0f);
    const float gap = 32.0f * s;
    // Three equal gaps frame two cards: at s = 1, (1100 - 96) / 2 = 502, with the cards at 32 and
    // 566 from the panel's left.
    const float card_w = (box_w - 3.0f * gap) / 2.0f;
    return {{
        {left + gap, top + 250.0f * s, card_w, 150.0f * s},
        {left + 2.0f * gap + card_w, top + 250.0f * s, card_w, 150.0f * s},
        {left + (box_w - 300.0f * s) / 2.0f, top + 432.0f * s, 300.0f * s, 76.0f * s},
    }};
}

namespace {
// Left edge, width and the width of one of the two buttons, shared by both dialogs.
struct DialogBox {
    float dx, dw, bw;
};
DialogBox dialog_box(const ModSelector& menu, uint32_t width) {
    const auto insets = menu_insets(menu);
    const float span = static_cast<float>(width) - insets[1] - insets[3];
    const float dw = std::min(span - 28.0f, 360.0f);
    // The 48 px are 20 at each side and 8 between the buttons. For a 360 px dialog a button is 156
    // wide, and the second starts at 28 + 156 = 184 and ends at 340.
    return {insets[3] + (span - dw) / 2.0f, dw, (dw - 48.0f) / 2.0f};
}
float dialog_top(const ModSelector& menu, uint32_t height, float dialog_h) {
    const auto insets = menu_insets(menu);
    // Centred between the top and bottom insets; a dialog too tall for that space starts at the
    // top inset and runs over the bottom.
    return insets[0] + std::max(static_cast<float>(height) - insets[0] - insets[2] - dialog_h, 0.0f) / 2.0f;
}
}  // namespace

UnlockDialogRects unlock_dialog_rects(const ModSelector& menu, uint32_t width, uint32_t height) {
    const DialogBox b = dialog_box(menu, width);
    // The height passed here and the one in the first rectangle have to stay equal, or the dialog
    // is no longer centred.
    const float dy = dialog_top(menu, height, 224.0f);
    return {{b.dx, dy, b.dw, 224.0f},
            {b.dx + 20.0f, dy + 78.0f, b.dw - 40.0f, 42.0f},
            {b.dx + 20.0f, dy + 164.0f, b.bw, 40.0f},
            {b.dx + 28.0f + b.bw, dy + 164.0f, b.bw, 40.0f}};
}

ResetDialogRects reset_dialog_rects(const ModSelector& menu, uint32_t width, uint32_t height) {
    const DialogBox b = dialog_box(menu, width);
    const float dy = dialog_top(menu, height, 216.0f);
    // Filled by position with rectangles of one type: reordering the struct's fields would still
    // compile and swap the two buttons.
    return {{b.dx, dy, b.dw, 216.0f},
            {b.dx + 20.0f, dy + 144.0f, b.bw, 48.0f},
            {b.dx + 28.0f + b.bw, dy + 144.0f, b.bw, 48.0f}};
}

// Lists name=x,y,w,h in whole pixels, for instance " reset=1036,30,96,36" for a locked menu 1280
// wide. The choice cards and the reset dialog's buttons are listed even while closed.
std::string selector_layout_line(const ModSelector& menu, uint32_t width, uint32_t height) {
    std::string text;
    auto add = [&text](std::string_view name, std::string_view tag, const MenuRect& r) {
        fmt::format_to(std::back_inserter(text), " {}{}={:.0f},{:.0f},{:.0f},{:.0f}", name, tag, r.x, r.y, r.w, r.h);
    };
    for (size_t i = 0; i < menu.entries.size(); ++i)
        add(menu.entries[i].name, menu.entries[i].has_vr_room ? "[vr]" : "", menu_tile_rect(menu, i, width, height));
    const auto cards = choice_card_rects(width, height);
    for (size_t j = 0; j < cards.size(); ++j) add(fmt::format("choice{}", j), "", cards[j]);
    add("reset", "", reset_button_rect(menu, width));
    const ResetDialogRects reset = reset_dialog_rects(menu, width, height);
    add("reset_cancel", "", reset.cancel);
    add("reset_erase", "", reset.erase);
    return fmt::format("selector layout {}x{}:{}", width, height, text);
}

void log_selector_layout(const ModSelector& menu, uint32_t width, uint32_t height,
                         std::pair<uint32_t, uint32_t>& last_logged) {
    if (last_logged == std::pair{width, height}) return;
    // The caller keeps the last size. It is stored even when Info logging is off, so turning
    // logging on later gives no line until the size changes; scrolling or new entries give none
    // either.
    last_logged = {width, height};
    if (log::enabled(log::Level::Info, log_target)) log::info(log_target, "{}", selector_layout_line(menu, width, height));
}

// Adds up the advance of each decoded character, without letter spacing.
float TextMetrics::width(uint32_t font, std::string_view text, float size) const {
    float sum = 0.0f;
    for (size_t pos = 0; pos < text.size();) {
        size_t length = 1;
        const char32_t c = core::decode_utf8_at(text, pos, &length);
        sum += gpu::glyph_advance(fonts, atlas, font, c, size);
        pos += length;
    }
    return sum;
}

void draw_outline_rect(std::vector<gpu::DrawOp>& ops, MenuRect r, float t, Rgba c) {
    auto rect = [&](float x, float y, float w, float h) {
        ops.push_back(gpu::draw::Rect{.x = x, .y = y, .w = w, .h = h, .r = c.r, .g = c.g, .b = c.b, .a = c.a});
    };
    rect(r.x, r.y, r.w, t);
    rect(r.x, r.y + r.h - t, r.w, t);
    // The sides run between the top and bottom strips, so no corner is painted twice; with a
    // translucent colour an overlap would show. The whole border lies inside `r`.
    rect(r.x, r.y + t, t, r.h - 2.0f * t);
    rect(r.x + r.w - t, r.y + t, t, r.h - 2.0f * t);
}

void draw_centered_text(std::vector<gpu::DrawOp>& ops, const TextMetrics& metrics, uint32_t font, std::string_view text,
                        float center_x, float y, float size, Rgba c) {
    // Only x is centred; y goes to the record as given.
    const float x = center_x - metrics.width(font, text, size) / 2.0f;
    ops.push_back(gpu::draw::Text{.font = font, .x = x, .y = y, .size = size, .r = c.r, .g = c.g, .b = c.b, .a = c.a,
                                  .text = std::string(text)});
}

}  // namespace quorvane::shell
