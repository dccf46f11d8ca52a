/*
 * Turns the menu state into one ordered list of draw records, built afresh on each call.
 * draw_mod_selector lays down the clear, the header, the clipped tile grid and the footer, and
 * hands over to draw_choice last when a game is waiting for its play mode. Later records lie over
 * earlier ones, so the order of the pushes is the stacking of the picture. Tile places come from
 * menu_layout.cpp, while the top buttons and the choice cards repeat that file's numbers here, so
 * a change on one side needs the same change on the other.
 */
#include "shell/menu_drawing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/utf8.h"
#include "shell/mod_selector.h"

namespace quorvane::shell {
namespace {

using gpu::DrawOp;
namespace draw = gpu::draw;

// Separate from the 608 px limit at which the layout widens its side margin: a 580 px menu has the
// small margin but the full header and footer hint.
constexpr float narrow_width = 560.0f;
constexpr Rgba background{0.031f, 0.039f, 0.063f, 1.0f};
constexpr Rgba title_colour{0.96f, 0.92f, 0.78f, 0.95f};
constexpr Rgba count_colour{0.58f, 0.62f, 0.74f, 1.0f};
constexpr Rgba button_colour{0.1f, 0.13f, 0.2f, 1.0f};
constexpr Rgba button_label_colour{0.72f, 0.77f, 0.86f, 1.0f};
constexpr Rgba tile_title_colour{0.96f, 0.94f, 0.88f, 1.0f};
constexpr Rgba footer_colour{0.62f, 0.66f, 0.78f, 0.9f};
constexpr Rgba plain_frame{0.55f, 0.6f, 0.72f, 0.35f};

// menu_accent masks the hash with 7 to index this table, so the size has to stay at eight unless
// the mask changes too.
constexpr std::array<Rgba, 8> accents = {{
    {0.96f, 0.46f, 0.45f, 1.0f},
    {0.96f, 0.76f, 0.32f, 1.0f},
    {0.42f, 0.85f, 0.66f, 1.0f},
    {0.42f, 0.72f, 0.96f, 1.0f},
    {0.72f, 0.56f, 0.96f, 1.0f},
    {0.96f, 0.58f, 0.78f, 1.0f},
    {0.55f, 0.88f, 0.45f, 1.0f},
    {0.95f, 0.65f, 0.45f, 1.0f},
}};

void rect(std::vector<DrawOp>& ops, float x, float y, float w, float h, Rgba c) {
    ops.push_back(draw::Rect{.x = x, .y = y, .w = w, .h = h, .r = c.r, .g = c.g, .b = c.b, .a = c.a});
}

// `extra` is letter spacing, which TextMetrics::width does not count; text that is centred by its
// measured width should leave it at 0.
void text(std::vector<DrawOp>& ops, uint32_t font, std::string_view s, float x, float y, float size, Rgba c,
          float extra = 0.0f) {
    ops.push_back(draw::Text{.font = font, .x = x, .y = y, .size = size, .letter_spacing = extra, .r = c.r, .g = c.g,
                             .b = c.b, .a = c.a, .text = std::string(s)});
}

void sprite(std::vector<DrawOp>& ops, uint32_t texture, MenuRect r, float u0, float v0, float u1, float v1, float t) {
    ops.push_back(draw::Sprite{.texture = texture, .x = r.x, .y = r.y, .w = r.w, .h = r.h, .u0 = u0, .v0 = v0,
                               .u1 = u1, .v1 = v1, .r = t, .g = t, .b = t, .a = 1.0f});
}

// Alpha is replaced, not scaled, and the colours are not clamped: the brightest use here, 0.4 *
// 1.45 = 0.58, stays below 1.
Rgba scaled(Rgba c, float k, float alpha) { return {c.r * k, c.g * k, c.b * k, alpha}; }

// The key art covers the tile: the image's excess width or height is cropped evenly.
void draw_key_art(std::vector<DrawOp>& ops, const MenuTexture& art, MenuRect tile, float tint) {
    // The crop is done in texture coordinates. A 320x200 tile has a = 1.6 and a 1920x1080 image b
    // = 1.778, so a / b = 0.9 and the image shows from u 0.05 to 0.95 at full height. Without a
    // usable size on either side the whole image is stretched over the tile.
    float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
    if (tile.w > 0 && tile.h > 0 && art.width > 0 && art.height > 0) {
        const float a = tile.w / tile.h, b = art.width / art.height;
        if (b > a) {
            u0 = (1.0f - a / b) / 2.0f;
            u1 = 1.0f - u0;
        } else {
            v0 = (1.0f - b / a) / 2.0f;
            v1 = 1.0f - v0;
        }
    }
    sprite(ops, art.handle, tile, u0, v0, u1, v1, tint);
}

// The logo keeps its proportions inside a box of 86% by 40% of the tile, and small logos are
// enlarged to fit. On a 320x200 tile the box is 275.2x80, so an 800x200 logo gets k = min(0.344,
// 0.4) and becomes 275.2x68.8. A logo of unknown size fills the box.
void draw_logo(std::vector<DrawOp>& ops, const MenuTexture& logo, MenuRect tile, float tint) {
    const float box_w = 0.86f * tile.w, box_h = 0.4f * tile.h;
    float lw = box_w, lh = box_h;
    if (logo.width > 0 && logo.height > 0) {
        // fmin drops a NaN ratio.
        const float k = std::fmin(box_w / logo.width, box_h / logo.height);
        lw = logo.width * k;
        lh = logo.height * k;
    }
    const float lx = tile.x + (tile.w - lw) / 2.0f;
    const float ly = tile.y + tile.h - lh - 0.07f * tile.h;
    // Six nested rectangles, largest first, each add a thin black layer, so the shade is deepest
    // behind the logo and fades outwards. Even the smallest, at f = 0, reaches 10 px and 6 px past
    // the logo.
    for (float f : {1.0f, 0.8f, 0.6f, 0.4f, 0.2f, 0.0f})
        rect(ops, lx - 0.1f * lw * f - 10.0f, ly - 0.22f * lh * f - 6.0f, lw + 0.2f * lw * f + 20.0f,
             lh + 0.44f * lh * f + 12.0f, {0, 0, 0, 0.13f});
    sprite(ops, logo.handle, {lx, ly, lw, lh}, 0, 0, 1, 1, tint);
}

// Values shared by the drawing helpers for one call: the size as integers for the layout functions
// and as floats for arithmetic, then the cleaned insets.
struct Frame {
    uint32_t width, height;
    float W, H;
    bool narrow;
    float margin;
    float top, right, bottom, left;
    float title_size;
};

void draw_tile(std::vector<DrawOp>& ops, const ModSelector& menu, const Frame& f, const TextMetrics& metrics,
               size_t i, bool xr_session, const MenuProductData& product) {
    const MenuEntry& entry = menu.entries[i];
    const MenuArt no_art;
    // `arts` may be shorter than `entries`; a tile past its end is drawn with the plain accent
    // fill and a text title.
    const MenuArt& art = i < menu.arts.size() ? menu.arts[i] : no_art;
    const MenuRect tile = menu_tile_rect(menu, i, f.width, f.height);
    // An open dialog switches the highlight off for the whole grid, so no tile looks selectable
    // behind it.
    const bool highlighted = !menu.unlock_open && !menu.reset_open && (menu.hovered == i || menu.selected == i);
    const float lift = highlighted ? 3.0f : 0.0f;
    const MenuRect lifted{tile.x, tile.y - lift, tile.w, tile.h};
    const Rgba accent = menu_accent(entry.name);

    // The shadow stays at the unlifted place, so a highlighted tile seems to rise 3 px away from
    // it.
    rect(ops, tile.x + 4.0f, tile.y + 4.0f, tile.w, tile.h, {0, 0, 0, 0.45f});
    if (art.key_art) draw_key_art(ops, *art.key_art, lifted, highlighted ? 1.0f : 0.62f);
    else rect(ops, lifted.x, lifted.y, lifted.w, lifted.h, scaled(accent, 0.35f, 1.0f));

    const float g = 0.58f * tile.h;
    const float y0 = lifted.y + tile.h - g;
    for (int k = 0; k <= 8; ++k) {
        // The opacity grows with the square of t, from 0.06 at the first band to 0.265 at k = 4,
        // which keeps the upper art clear and darkens the part where the logo or title stands.
        const float t = static_cast<float>(k) / 8.0f;
        rect(ops, tile.x, y0 + g * t, tile.w, g / 9.0f + 1.0f, {0, 0, 0, 0.06f + 0.82f * t * t});
    }

    if (art.logo) {
        draw_logo(ops, *art.logo, lifted, highlighted ? 1.0f : 0.86f);
    } else {
        const std::string title = game_title(entry.name, product);
        const float width = metrics.width(menu.chunky_font, title, f.title_size);
        text(ops, menu.chunky_font, title, tile.x + (tile.w - width) / 2.0f,
             lifted.y + tile.h - f.title_size - 0.12f * tile.h, f.title_size, tile_title_colour);
    }

    if (entry.has_vr_room) {
        // Either the caller's session flag or the menu's own one is enough to enlarge the badge.
        // The lettering follows the badge height: 0.64 * 44 = 28.16 px large, 0.64 * 22 = 14.08 px
        // small.
        const bool big = xr_session || menu.xr_active;
        const float bw = big ? 84.0f : 44.0f, bh = big ? 44.0f : 22.0f;
        const float bx = tile.x + tile.w - bw - 10.0f, by = lifted.y + 10.0f;
        rect(ops, bx, by, bw, bh, {0, 0, 0, big ? 0.55f : 0.35f});
        text(ops, menu.body_font, "VR", bx + 0.25f * bw, by + 0.18f * bh, 0.64f * bh,
             big ? Rgba{0.55f, 0.93f, 0.62f, 1.0f} : Rgba{0.85f, 0.85f, 0.85f, 0.8f}, 1.0f);
    }

    // The frame comes after the art and the shading, which would otherwise cover its inner edge.
    if (highlighted) draw_outline_rect(ops, lifted, 3.0f, accent);
    else draw_outline_rect(ops, lifted, 1.0f, plain_frame);
}

// The play choice covers the menu; the menu's texts would show through the dim.
void draw_choice(std::vector<DrawOp>& ops, const ModSelector& menu, const Frame& f, const TextMetrics& metrics,
                 const MenuProductData& product) {
    // Needs `choice` to be set and in range; draw_mod_selector checks both before calling.
    const std::string& id = menu.entries[*menu.choice].name;
    const Rgba accent = menu_accent(id);
    // Has to run before the panel's own texts are pushed, since it removes every text record in
    // the list, header and footer included.
    std::erase_if(ops, [](const DrawOp& op) { return op.is<draw::Text>(); });
    rect(ops, 0, 0, f.W, f.H, {0, 0, 0, 0.78f});

    // All panel measures below are in units of a 1100x540 design multiplied by s. At 800x600, s =
    // 768 / 1100 = 0.698, so the panel is 768 px wide and starts at x = 16.
    const float s = choice_scale(f.width, f.height);
    const float pw = 1100.0f * s, ph = 540.0f * s;
    const float px = (f.W - pw) / 2.0f, py = std::max((f.H - ph) / 2.0f, 10.0f);
    rect(ops, px, py, pw, ph, {0.075f, 0.09f, 0.14f, 1.0f});
    draw_outline_rect(ops, {px, py, pw, ph}, 4.0f * s, {accent.r, accent.g, accent.b, 0.9f});
    const float cx = px + 550.0f * s;
    draw_centered_text(ops, metrics, menu.chunky_font, game_title(id, product), cx, py + 28.0f * s, 60.0f * s,
                       tile_title_colour);
    draw_centered_text(ops, metrics, menu.body_font, "How do you want to play?", cx, py + 106.0f * s, 34.0f * s,
                       {0.78f, 0.82f, 0.92f, 1.0f});
    if (id == product.vr_note_game && !product.vr_note.empty()) {
        std::string_view note = product.vr_note;
        // The note breaks at its first ". ", and the first line loses that full stop. Without one,
        // find gives npos, substr takes the whole note and the second line stays empty. Lines sit
        // at 160 and 196 units, above the cards at 250.
        const size_t split = note.find(". ");
        const std::string_view lines[2] = {note.substr(0, split),
                                           split == std::string_view::npos ? std::string_view() : note.substr(split + 2)};
        for (int n = 0; n < 2; ++n) {
            const std::string_view line = core::trim_unicode(lines[n]);
            if (line.empty()) continue;
            draw_centered_text(ops, metrics, menu.body_font, line, cx, py + (160.0f + 36.0f * n) * s, 28.0f * s,
                               {0.98f, 0.84f, 0.46f, 1.0f});
        }
    }

    struct Card {
        MenuRect r;
        std::string_view label, sub;
        Rgba base;
    };
    // The index of a card is what `choice_focus` is compared with, so the order matters. The
    // places equal those of choice_card_rects.
    const Card cards[3] = {
        {{px + 32.0f * s, py + 250.0f * s, 502.0f * s, 150.0f * s}, "Play in VR", "At the table in the room",
         {0.16f, 0.36f, 0.3f, 1.0f}},
        {{px + 566.0f * s, py + 250.0f * s, 502.0f * s, 150.0f * s}, "Play on screen", "On the floating screen",
         {0.16f, 0.24f, 0.4f, 1.0f}},
        {{px + 400.0f * s, py + 432.0f * s, 300.0f * s, 76.0f * s}, "Back", "", {0.14f, 0.16f, 0.22f, 1.0f}},
    };
    const Rgba label_colour{0.97f, 0.95f, 0.9f, 1.0f};
    for (int k = 0; k < 3; ++k) {
        const Card& c = cards[k];
        const bool selected = menu.choice_focus == k;
        rect(ops, c.r.x, c.r.y, c.r.w, c.r.h, scaled(c.base, selected ? 1.45f : 1.0f, 1.0f));
        // The selected outline is 8 units thick on a rectangle grown by 4, so half of it lies
        // outside the card and half on it.
        if (selected)
            draw_outline_rect(ops, {c.r.x - 4.0f * s, c.r.y - 4.0f * s, c.r.w + 8.0f * s, c.r.h + 8.0f * s}, 8.0f * s,
                              {0.81f, 0.9f, 1.0f, 1.0f});
        else
            draw_outline_rect(ops, c.r, 2.0f * s, {0.55f, 0.6f, 0.72f, 0.5f});
        const float ccx = c.r.x + c.r.w / 2.0f;
        // A card with no second line centres its label vertically: for Back, (76 - 34) / 2 = 21
        // units below the top.
        if (!c.sub.empty()) {
            draw_centered_text(ops, metrics, menu.chunky_font, c.label, ccx, c.r.y + 26.0f * s, 46.0f * s, label_colour);
            draw_centered_text(ops, metrics, menu.body_font, c.sub, ccx, c.r.y + 94.0f * s, 26.0f * s,
                               {0.8f, 0.86f, 0.92f, 0.95f});
        } else {
            draw_centered_text(ops, metrics, menu.chunky_font, c.label, ccx, c.r.y + (c.r.h - 34.0f * s) / 2.0f,
                               34.0f * s, label_colour);
        }
    }
}

}  // namespace

Rgba menu_accent(std::string_view id) {
    // The hash would give the same entry, as the start value 0x811C9DC5 ends in the bits 101,
    // which is 5.
    if (id.empty()) return accents[5];
    uint32_t hash = 0x811C9DC5u;
    for (char c : id) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x01000193u;
    }
    // For "a" (0x61) the low three bits go 5 ^ 1 = 4, then 4 * 3 = 12, which leaves 4: accents[4].
    // Reordering the table recolours the games.
    return accents[hash & 7u];
}

std::vector<DrawOp> draw_mod_selector(const ModSelector& menu, uint32_t width, uint32_t height,
                                      const TextMetrics& metrics, bool xr_session, const MenuProductData& product) {
    std::vector<DrawOp> ops;
    const auto [top, right, bottom, left] = menu_insets(menu);
    Frame f{width, height, static_cast<float>(width), static_cast<float>(height), false, 0, top, right, bottom, left, 0};
    f.narrow = f.W < narrow_width;
    f.margin = grid_metrics(menu, width, height).margin;
    f.title_size = f.narrow ? 22.0f : 26.0f;

    ops.push_back(draw::Clear{.r = background.r, .g = background.g, .b = background.b, .a = background.a});
    ops.push_back(draw::SetBlendMode{.mode = 0});

    text(ops, menu.chunky_font, "Quorvane", f.margin, top + 34.0f, f.title_size, title_colour);
    if (!f.narrow) {
        const float tw = metrics.width(menu.chunky_font, "Quorvane", f.title_size);
        const size_t n = menu.entries.size();
        text(ops, menu.body_font, fmt::format("{} game{}", n, n == 1 ? "" : "s"), f.margin + tw + 14.0f,
             (top + 34.0f) + 5.72f, 15.0f, count_colour);
    }

    // The buttons are a fixed width; their labels are not measured.
    auto top_button = [&](float x, std::string_view label) {
        rect(ops, x, top + 30.0f, 96.0f, 36.0f, button_colour);
        text(ops, menu.body_font, label, x + 10.0f, top + 40.0f, 14.0f, button_label_colour);
    };
    // Unlock takes the right end and Reset sits 104 px to its left; once unlocked, Reset moves
    // into the free place. With a 1280 px menu and a 44 px margin that is 1140 and 1036, then 1140
    // for Reset.
    if (!menu.unlocked) top_button(f.W - f.margin - 96.0f, "Unlock \u00b7 U");
    if (!menu.reset_open) top_button(f.W - f.margin - (menu.unlocked ? 96.0f : 200.0f), "Reset data");

    const float view_top = top + 102.0f;
    const float view_h = std::max(0.0f, f.H - bottom - 56.0f - view_top);
    // Tiles scrolled partly out of the viewport are still drawn whole and cut here, which keeps
    // them off the header and the footer.
    ops.push_back(draw::SetScissor{.x = left, .y = view_top, .w = std::max(0.0f, f.W - left - right), .h = view_h});
    const float gy0 = view_top, gy1 = view_top + view_h;
    for (size_t i = 0; i < menu.entries.size(); ++i) {
        const MenuRect tile = menu_tile_rect(menu, i, width, height);
        if (tile.y > gy1 || tile.y + tile.h < gy0) continue;
        draw_tile(ops, menu, f, metrics, i, xr_session, product);
    }
    // The footer hint lies below the viewport, so the clip has to be lifted before it is drawn.
    ops.push_back(draw::ClearScissor{});

    const std::string_view hint =
        f.narrow ? "Tap a game to play" : "Arrows or mouse to choose \u00b7 Enter to play \u00b7 ~ for the console";
    const float hint_size = f.narrow ? 13.0f : 14.0f;
    const float hint_w = metrics.width(menu.body_font, hint, hint_size);
    text(ops, menu.body_font, hint, (f.W - hint_w) / 2.0f, f.H - bottom - 30.0f, hint_size, footer_colour);

    // An index left over from a longer list draws no panel instead of reading past the entries.
    if (menu.choice && *menu.choice < menu.entries.size()) draw_choice(ops, menu, f, metrics, product);
    return ops;
}

}  // namespace quorvane::shell
