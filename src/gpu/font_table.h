#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/handle_slot_map.h"
#include "core/result.h"
#include "gpu/colr_table.h"
#include "gpu/svg_table.h"

// Loaded fonts: the rasteriser's face of each font file, its colour tables, and the table of
// font handles that guests hold. Frame thread only.
namespace quorvane::gpu {

class GlyphPathBuilder;

// The bytes of one font file, shared by the face that reads them, the colour tables that keep
// them and every other load of the same file. Counted against the process-wide budget below
// while they live.
using FontBytes = std::shared_ptr<std::vector<uint8_t>>;

// Font bytes alive now, in every font table of the process, counted against the process-wide
// font budget (core::font_budget): a mod loading a big font in a loop stops there, not at the
// end of memory. Any thread.
uint64_t loaded_font_bytes();
// `size` zeroed bytes counted against the budget; none when they would pass it. Any thread.
FontBytes reserve_font_bytes(uint64_t size);

// The bytes of `file` (the canonical path of a regular file, read whole): those of an earlier
// load when that load still lives and the file's size and modification time are unchanged,
// else read afresh under the budget. An error says why: unreadable, or over the budget (then
// `over_budget` is set). Frame thread only.
Result<FontBytes> font_file_bytes(const std::filesystem::path& file, bool* over_budget = nullptr);

struct HorizontalLineMetrics {
    float ascent = 0;     // pixels above the baseline
    float descent = 0;    // negative below the baseline
    float line_gap = 0;
    float new_line_size = 0;  // ascent - descent + line_gap
};

struct GlyphBitmap {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t xmin = 0;  // left edge relative to the pen
    int32_t ymin = 0;  // bottom edge above the baseline
    float advance_width = 0;
    float advance_height = 0;
    std::vector<uint8_t> coverage;  // width × height, rows top to bottom
};

struct GlyphBounds {
    float xmin = 0, ymin = 0, xmax = 0, ymax = 0;  // font units, y up
};

// A face of a TrueType or CFF-flavoured OpenType file, the first of a collection. Owns a copy
// of the file. Move-only.
class FontFace {
public:
    static Result<FontFace> create(std::span<const uint8_t> bytes);
    // A face over shared bytes, which it keeps alive; nothing is copied.
    static Result<FontFace> create(FontBytes bytes);
    FontFace(FontFace&&) noexcept;
    FontFace& operator=(FontFace&&) noexcept;
    ~FontFace();

    // 0 when the font maps no glyph to the code point.
    uint16_t glyph_index(uint32_t code_point) const;
    // Every code point that a Unicode cmap subtable maps to a glyph other than 0.
    const std::unordered_map<uint32_t, uint16_t>& char_map() const;
    uint32_t glyph_count() const;
    float units_per_em() const;
    // Unhinted, at `px` pixels per em; 0 for a glyph index outside the font.
    float advance_width(uint16_t glyph, float px) const;
    std::optional<HorizontalLineMetrics> horizontal_line_metrics(float px) const;
    // An 8-bit coverage bitmap of the glyph, unhinted.
    Result<GlyphBitmap> rasterize(uint16_t glyph, float px) const;
    // Feeds the glyph's outline in font units into `sink`, one close per contour.
    Result<GlyphBounds> outline(uint16_t glyph, GlyphPathBuilder& sink) const;

private:
    struct Impl;
    explicit FontFace(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

struct LoadedFont {
    FontFace font;
    std::optional<SvgGlyphTable> svg;
    std::optional<ColrGlyphs> colr;
    FontBytes raw_bytes;  // the whole file, kept only with colour tables; copied before a change
    float units_per_em = 2048;
};

// Most fonts a table holds at once; far above what a game loads.
constexpr uint32_t max_font_slots = 1u << 16;

// Font handles, base 0: the first font is 257, and 0 is never a font. A freed slot is reused
// one generation later; one freed at generation 255 is retired.
class FontTable {
public:
    // The new handle, or 0 when every slot is taken. May move the loaded fonts, so pointers
    // from get() do not survive an insert.
    uint32_t insert(LoadedFont font) { return m_fonts.insert(std::move(font)); }
    // None for 0, a stale generation or a freed slot.
    LoadedFont* get(uint32_t handle) { return m_fonts.get_mut(handle); }
    const LoadedFont* get(uint32_t handle) const { return m_fonts.get(handle); }
    // Takes the font out; none when the handle does not resolve.
    std::optional<LoadedFont> remove(uint32_t handle) { return m_fonts.remove(handle); }
    size_t live_count() const { return m_fonts.size(); }

private:
    core::HandleSlotMap<LoadedFont> m_fonts = core::HandleSlotMap<LoadedFont>::with_base(0, max_font_slots);
};

// Parses one font file into `fonts` and returns its handle, or 0 (logged) when it is not a
// usable TrueType or OpenType font or its copy would pass the font budget. The caller's bytes
// are copied, not kept.
uint32_t font_load(FontTable& fonts, std::span<const uint8_t> bytes);
// The same over bytes that are shared, not copied (font_file_bytes).
uint32_t font_load_shared(FontTable& fonts, FontBytes bytes);

}  // namespace quorvane::gpu
