#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/handle_slot_map.h"
#include "core/memory_budget.h"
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

struct PixelBox {
    int32_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;  // whole pixels, y up; max exclusive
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

    // The glyph the first Unicode cmap subtable that maps the code point gives it (the
    // subtable FreeType prefers first); 0 when none maps it.
    uint16_t glyph_index(uint32_t code_point) const;
    uint32_t glyph_count() const;
    float units_per_em() const;
    // Unhinted, at `px` pixels per em; 0 for a glyph index outside the font.
    float advance_width(uint16_t glyph, float px) const;
    std::optional<HorizontalLineMetrics> horizontal_line_metrics(float px) const;
    // An 8-bit coverage bitmap of the glyph, unhinted.
    Result<GlyphBitmap> rasterize(uint16_t glyph, float px) const;
    // Feeds the glyph's outline in font units into `sink`, one close per contour.
    Result<GlyphBounds> outline(uint16_t glyph, GlyphPathBuilder& sink) const;
    // The pixel box the glyph's rasterisation at `px` covers, from its outline alone (nothing
    // is rendered); none for a glyph without an outline.
    std::optional<PixelBox> pixel_box(uint16_t glyph, float px) const;
    // What FreeType holds for this face now, in bytes.
    uint64_t memory_bytes() const;

private:
    struct Impl;
    explicit FontFace(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

// Everything one font file gives, built once and shared by every load of the same file while
// one lives: its bytes, the face (with its character map) and the colour tables. What building
// it took beyond the bytes is held in the font budget too.
struct FontFile {
    FontBytes bytes;
    FontFace face;
    std::optional<SvgGlyphTable> svg;
    std::optional<ColrGlyphs> colr;
    float units_per_em = 2048;
    core::ByteReservation built;
};

// An SVG document of a font made ready for the glyph helper at one canvas size: read (and
// inflated) and given the canvas's root tag once, then drawn for every glyph it holds.
struct PreparedSvgDocument {
    uint32_t doc_offset = 0, doc_length = 0;  // the record's document in the font's table
    uint32_t width = 0, height = 0;           // the canvas
    std::shared_ptr<const std::string> text;  // none when it failed as it was made ready
    core::ByteReservation held;               // the text, in the font budget
    // Why no glyph of it draws (its root is no svg element, the font budget refused it, or a
    // glyph found the document itself broken): the others that share it draw their outlines
    // at once instead of each meeting the same failure.
    std::optional<std::string> failed;
};

// One font of the table: views into its file, the few things a font changes for itself
// (its palette, its recoloured SVG documents) and the glyphs that failed in it.
struct LoadedFont {
    std::shared_ptr<const FontFace> font;
    std::shared_ptr<const SvgGlyphTable> svg;  // the file's, or this font's own once recoloured
    std::shared_ptr<const ColrGlyphs> colr;
    // The CPAL colours COLR layers are painted with: the file's until font_set_palette gives
    // this font a copy of its own. Present exactly when `colr` is.
    std::shared_ptr<const std::vector<Rgba8>> palette;
    FontBytes raw_bytes;  // the whole file, kept only with colour tables; copied before a change
    float units_per_em = 2048;
    // Glyphs whose drawing failed, by (glyph, size bucket), with how far it failed: they are
    // not tried again while the font lives.
    std::unordered_map<uint64_t, uint8_t> failed_glyphs;
    // The document the last SVG glyph drew from, for the next glyphs that share it; dropped
    // with `svg` when that changes.
    std::optional<PreparedSvgDocument> svg_document;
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

// Why a font file gave no font.
enum class FontFileFailure { Unreadable, OverBudget, NotAFont };
struct FontFileError {
    FontFileFailure failure;
    Error error;
};

// Builds the font of `bytes` (a whole TrueType or OpenType file), counting what it builds in
// the font budget.
Result<std::shared_ptr<const FontFile>, FontFileError> build_font_file(FontBytes bytes);

// The font of `file` (the canonical path of a regular file, read whole): the one an earlier
// load built when a font of it still lives and the file's size and modification time are
// unchanged, else read and built afresh under the budget. Frame thread only.
Result<std::shared_ptr<const FontFile>, FontFileError> font_file(const std::filesystem::path& file);

// Puts a font of `file` into `fonts` and returns its handle, or 0 (logged) when the table is full.
uint32_t font_insert(FontTable& fonts, std::shared_ptr<const FontFile> file);

// Parses one font file into `fonts` and returns its handle, or 0 (logged) when it is not a
// usable TrueType or OpenType font or its copy would pass the font budget. The caller's bytes
// are copied, not kept. `source` names them in the error ("built-in font 2").
uint32_t font_load(FontTable& fonts, std::span<const uint8_t> bytes, std::string_view source = "font data");

}  // namespace quorvane::gpu
