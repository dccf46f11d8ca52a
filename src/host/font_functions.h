#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "gpu/builtin_fonts.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "host/guest_paths.h"   // ModFolders

// The bodies of the guests' font and text host functions, over the host state's fonts and
// guest memory. Each returns exactly what the host function returns and never traps: bad
// pointers, lengths and handles give 0, 0.0 or no effect. Frame thread only.
namespace quorvane::host {

// The fonts part of the host state.
struct FontHostState {
    gpu::FontTable fonts;
    gpu::GlyphAtlas glyph_atlas;
    std::array<uint32_t, gpu::builtin_font_count> builtin_fonts{};
    uint32_t default_font = 0;  // built-in font 0; what handle 0 means to measure_text and font_metrics
};

// The font fields of a state, by reference: a FontHostState's, or the same fields that the
// store's host state keeps among its others. What the host function bodies work on.
struct FontStateView {
    FontStateView(FontHostState& state)  // implicit: a FontHostState is its own font state
        : fonts(state.fonts), glyph_atlas(state.glyph_atlas), builtin_fonts(state.builtin_fonts),
          default_font(state.default_font) {}
    FontStateView(gpu::FontTable& fonts, gpu::GlyphAtlas& glyph_atlas,
                  const std::array<uint32_t, gpu::builtin_font_count>& builtin_fonts, uint32_t default_font)
        : fonts(fonts), glyph_atlas(glyph_atlas), builtin_fonts(builtin_fonts), default_font(default_font) {}

    gpu::FontTable& fonts;
    gpu::GlyphAtlas& glyph_atlas;
    const std::array<uint32_t, gpu::builtin_font_count>& builtin_fonts;
    uint32_t default_font;
};

// Loads the built-in fonts into a fresh state and sets default_font.
void load_builtin_fonts(FontHostState&);

// Font files larger than this are refused before they are read.
constexpr uint64_t max_font_file_bytes = 64 * 1024 * 1024;

int32_t font_get_builtin(const FontStateView&, int32_t id);
int32_t font_load_file(const FontStateView&, const ModFolders&, std::span<const uint8_t> memory, int32_t path_ptr,
                       int32_t path_len);
void font_free(const FontStateView&, int32_t handle);
float measure_text(const FontStateView&, std::span<const uint8_t> memory, int32_t handle, float size, int32_t str_ptr,
                   int32_t str_len);
void font_metrics(const FontStateView&, std::span<uint8_t> memory, int32_t handle, float size, int32_t out_ptr);
int32_t font_set_palette(const FontStateView&, int32_t handle, int32_t index, int32_t r, int32_t g, int32_t b, int32_t a);
int32_t font_svg_recolor(const FontStateView&, int32_t handle, int32_t from_r, int32_t from_g, int32_t from_b, int32_t to_r,
                         int32_t to_g, int32_t to_b);

}  // namespace quorvane::host
