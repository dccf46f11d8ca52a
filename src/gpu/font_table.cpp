/*
 * Turns font bytes into FreeType faces and shared font records, and hands them out under handles.
 * Bytes arrive by path through font_file, which reuses a record still alive, or as a span through
 * font_load; both go through build_font_file, which creates the face, parses the colour tables and
 * charges the font budget for them. font_insert then stores views that share ownership of that one
 * record. The glyph methods share the face's single glyph slot, current size and current character
 * map, so even const ones change FreeType state and must not run on one face at the same time.
 */
#include "gpu/font_table.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H
#include FT_MODULE_H

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include "core/log.h"
#include "core/memory_budget.h"
#include "core/owned.h"
#include "gpu/font_directory.h"
#include "gpu/glyph_outline.h"

namespace quorvane::gpu {

namespace {
constexpr std::string_view log_target = "runtime::text";
constexpr uint64_t head_units_per_em_offset = 18;
constexpr uint64_t head_min_bytes = 20;
constexpr float default_units_per_em = 2048;
// Past this a pixel size is not a size FreeType can scale to (26.6 fixed point in a long).
constexpr float max_pixels_per_em = 16384;

// FT_Done_Library, not FT_Done_FreeType: the memory record is ours, inside the face.
void release_library(FT_Library library) { FT_Done_Library(library); }
void release_face(FT_Face face) { FT_Done_Face(face); }
using Library = core::Owned<FT_Library, release_library>;
using Face = core::Owned<FT_Face, release_face>;

// Including FT_ERRORS_H with these macros defined expands FreeType's own error list into rows of
// `table`. The #undef lifts the header's include guard, so the list is emitted here even if it was
// read before.
std::string ft_message(FT_Error error) {
#undef FTERRORS_H_
#define FT_ERRORDEF(e, v, s) {v, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST {0, nullptr}};
    static const struct {
        int code;
        const char* text;
    } table[] =
#include FT_ERRORS_H
    for (const auto& entry : table) {
        // The closing row has a null text, which must not be turned into a string.
        if (entry.text && entry.code == error) return entry.text;
    }
    return fmt::format("FreeType error {}", error);
}

// Turns away other formats FreeType could open, such as Type 1, before FreeType sees them.
bool known_signature(std::span<const uint8_t> bytes) {
    static constexpr uint8_t signatures[][4] = {
        {0x00, 0x01, 0x00, 0x00}, {'O', 'T', 'T', 'O'}, {'t', 'r', 'u', 'e'}, {'t', 't', 'c', 'f'}};
    if (bytes.size() < 4) return false;
    for (const auto& s : signatures) {
        if (std::memcmp(bytes.data(), s, 4) == 0) return true;
    }
    return false;
}

// NaN, infinities and 0 are refused; the limit itself passes, and in 26.6 it is 16384 * 64 =
// 1048576.
bool usable_px(float px) { return std::isfinite(px) && px > 0 && px <= max_pixels_per_em; }

// What makes two loads the same file: its place and its state on disk.
struct FontFileKey {
    std::string path;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    // Orders by path, then size, then time, as std::map needs. A file whose size or time changed
    // gets a new key instead of matching its old entry.
    auto operator<=>(const FontFileKey&) const = default;
};

// Files built before and still alive in some font; entries whose font is gone are dropped on
// the next look-up. Frame thread only.
std::map<FontFileKey, std::weak_ptr<const FontFile>>& font_file_cache() {
    static std::map<FontFileKey, std::weak_ptr<const FontFile>> cache;
    return cache;
}

// FreeType's allocations, counted so that what a face holds can be charged to the font
// budget. Each block carries its size in front of it.
constexpr size_t block_header_bytes = alignof(std::max_align_t);

// The header is as long as the strictest fundamental alignment, so the address after it is aligned
// as well as malloc's own. A request for 100 bytes adds 100 to the count; the header is not
// counted.
void* counted_alloc(FT_Memory memory, long size) {
    auto* held = static_cast<uint64_t*>(memory->user);
    auto* block = static_cast<unsigned char*>(std::malloc(block_header_bytes + static_cast<size_t>(size)));
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    *held += static_cast<uint64_t>(size);
    return block + block_header_bytes;
}

// FreeType gives no size when it frees, so the size is read back from the header and the same
// amount leaves the count.
void counted_free(FT_Memory memory, void* at) {
    if (!at) return;
    auto* block = static_cast<unsigned char*>(at) - block_header_bytes;
    long size = 0;
    std::memcpy(&size, block, sizeof size);
    *static_cast<uint64_t*>(memory->user) -= static_cast<uint64_t>(size);
    std::free(block);
}

void* counted_realloc(FT_Memory memory, long old_size, long new_size, void* at) {
    if (!at) return counted_alloc(memory, new_size);
    auto* block = static_cast<unsigned char*>(at) - block_header_bytes;
    auto* grown = static_cast<unsigned char*>(std::realloc(block, block_header_bytes + static_cast<size_t>(new_size)));
    // A failed realloc leaves the old block valid and still FreeType's, so its header and the
    // count must stay as they were.
    if (!grown) return nullptr;
    std::memcpy(grown, &new_size, sizeof new_size);
    // Growing 100 bytes to 160 takes 100 off the count and adds 160.
    auto* held = static_cast<uint64_t*>(memory->user);
    *held = *held - static_cast<uint64_t>(old_size) + static_cast<uint64_t>(new_size);
    return grown + block_header_bytes;
}

}  // namespace

// Covers everything reserved from the font budget, so the `built` share of each FontFile is in it
// as well as the file bytes.
uint64_t loaded_font_bytes() { return core::font_budget().held(); }

FontBytes reserve_font_bytes(uint64_t size) {
    // Reserved before the vector is allocated, so a size the budget refuses costs no memory.
    std::optional<core::ByteReservation> held = core::font_budget().reserve(size);
    if (!held) return nullptr;
    // The bytes and their reservation live and go together; the pointer names only the bytes.
    struct Counted {
        std::vector<uint8_t> bytes;
        core::ByteReservation reservation;
    };
    auto counted = std::make_shared<Counted>(Counted{std::vector<uint8_t>(static_cast<size_t>(size)), std::move(*held)});
    // Shares ownership with `counted`, so the reservation ends with the last FontBytes. The
    // reservation does not follow a resize, so holders must leave the vector's length alone.
    return FontBytes(counted, &counted->bytes);
}

// Lives behind a unique_ptr so that its address holds when a FontFace moves: FreeType keeps a
// pointer to `memory` and, through it, to `freetype_bytes`. Members go in reverse order: the face,
// then the library, then the allocator and counter both of them use to free their blocks, and the
// file bytes last.
struct FontFace::Impl {
    FontBytes bytes;  // FreeType reads the file in place: declared before the face
    uint64_t freetype_bytes = 0;  // what the counted allocator below holds now
    FT_MemoryRec_ memory{&freetype_bytes, counted_alloc, counted_free, counted_realloc};
    Library library;
    Face face;
    std::vector<FT_CharMap> unicode_maps;  // the preferred one first
    float set_px = -1;  // the size the face is scaled to, to skip redundant FT_Set_Char_Size

    // Callers check usable_px first. 12.5 px becomes 800 in 26.6 units; at 72 dpi a point is one
    // pixel, and a width of 0 means the same as the height. A size that rounds to 0 is raised to
    // 1, which is 1/64 px.
    FT_Error scale_to(float px) {
        if (px == set_px) return 0;
        const FT_F26Dot6 size = static_cast<FT_F26Dot6>(std::lround(px * 64.0f));
        const FT_Error err = FT_Set_Char_Size(face.get(), 0, size < 1 ? 1 : size, 72, 72);
        // After a failure the face's size is not relied on: -1 equals no usable size, so the next
        // call sets it again.
        set_px = err ? -1 : px;
        return err;
    }
};

FontFace::FontFace(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
FontFace::FontFace(FontFace&&) noexcept = default;
FontFace& FontFace::operator=(FontFace&&) noexcept = default;
FontFace::~FontFace() = default;

Result<FontFace> FontFace::create(std::span<const uint8_t> bytes) {
    // The budget is charged for the copy here; the overload taking FontBytes expects bytes that
    // are already counted.
    FontBytes copy = reserve_font_bytes(bytes.size());
    if (!copy)
        return Error::msg("{}", core::font_budget().refusal(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), copy->begin());
    return create(std::move(copy));
}

Result<FontFace> FontFace::create(FontBytes shared) {
    if (!shared || shared->empty()) return Error::msg("the font data is empty");
    const std::span<const uint8_t> bytes(*shared);
    if (!known_signature(bytes)) return Error::msg("unknown font signature; not a TrueType or OpenType file");
    if (bytes.size() > std::numeric_limits<FT_Long>::max()) return Error::msg("the font data is too large");
    auto impl = std::make_unique<Impl>();
    // `bytes` stays valid after this: moving the pointer does not move the vector it views.
    impl->bytes = std::move(shared);
    FT_Library library = nullptr;
    // FT_New_Library takes our allocator, which FT_Init_FreeType would not, but it registers no
    // modules. Without FT_Add_Default_Modules below, no driver could open the font.
    if (FT_Error err = FT_New_Library(&impl->memory, &library))
        return Error::msg("starting FreeType: {}", ft_message(err));
    impl->library = Library(library);
    FT_Add_Default_Modules(library);
    FT_Face face = nullptr;
    if (FT_Error err = FT_New_Memory_Face(impl->library.get(), impl->bytes->data(),
                                          static_cast<FT_Long>(impl->bytes->size()), 0, &face))
        return Error::msg("{}", ft_message(err));
    // Owned before the checks that follow, so their early returns release the face along with
    // `impl`.
    impl->face = Face(face);
    if (!FT_IS_SFNT(face) || !FT_IS_SCALABLE(face)) return Error::msg("not a scalable TrueType or OpenType face");
    if (face->num_glyphs <= 0) return Error::msg("the font has no glyphs");
    // advance_width and horizontal_line_metrics divide by this value.
    if (face->units_per_EM == 0) return Error::msg("the font's head table gives 0 units per em");

    // Unicode subtables only: other encodings' codes are not code points. The subtable FreeType
    // prefers is asked first; the others only fill its gaps. FreeType looks code points up in
    // the file itself, so a map that covers every code point costs nothing to load.
    if (face->charmap && face->charmap->encoding == FT_ENCODING_UNICODE) impl->unicode_maps.push_back(face->charmap);
    // The preferred map is already in the list, so it is left out here and not asked twice.
    for (FT_Int i = 0; i < face->num_charmaps; ++i) {
        FT_CharMap map = face->charmaps[i];
        if (map->encoding == FT_ENCODING_UNICODE && map != face->charmap) impl->unicode_maps.push_back(map);
    }
    return FontFace(std::move(impl));
}

// Glyph 0 means the map lacks the code point, so the next map is tried; an index beyond the font's
// glyphs or 16 bits is treated the same way.
uint16_t FontFace::glyph_index(uint32_t code_point) const {
    const FT_Face face = m_impl->face.get();
    for (FT_CharMap map : m_impl->unicode_maps) {
        // A map FreeType cannot select is passed over, as happens with a variation selector
        // subtable (cmap format 14). The selection stays on the face, so a run of look-ups in one
        // map does not switch again.
        if (face->charmap != map && FT_Set_Charmap(face, map)) continue;
        const FT_UInt glyph = FT_Get_Char_Index(face, code_point);
        if (glyph != 0 && glyph < static_cast<FT_UInt>(face->num_glyphs) && glyph <= 0xFFFF)
            return static_cast<uint16_t>(glyph);
    }
    return 0;
}

// A live figure: it can change as later glyph loads make FreeType allocate, while the budget holds
// what build_font_file read once.
uint64_t FontFace::memory_bytes() const { return m_impl->freetype_bytes; }

uint32_t FontFace::glyph_count() const { return static_cast<uint32_t>(m_impl->face.get()->num_glyphs); }

float FontFace::units_per_em() const { return static_cast<float>(m_impl->face.get()->units_per_EM); }

float FontFace::advance_width(uint16_t glyph, float px) const {
    FT_Fixed advance = 0;
    if (glyph >= glyph_count()) return 0;
    // FT_LOAD_NO_SCALE gives the advance in font units, so the size set on the face plays no part:
    // 1024 units at 16 px with 2048 units per em is 8 pixels. A FreeType failure gives 0 too.
    if (FT_Get_Advance(m_impl->face.get(), glyph, FT_LOAD_NO_SCALE, &advance)) return 0;
    return static_cast<float>(advance) * px / units_per_em();
}

std::optional<HorizontalLineMetrics> FontFace::horizontal_line_metrics(float px) const {
    const FT_Face face = m_impl->face.get();
    if (face->ascender == 0 && face->descender == 0 && face->height == 0) return std::nullopt;
    const float scale = px / units_per_em();
    HorizontalLineMetrics m;
    m.ascent = face->ascender * scale;
    m.descent = face->descender * scale;
    // The descender is negative, so adding it takes its depth off the gap. With 2048 units per em
    // at 16 px, ascender 1536, descender -512 and height 2304 give 12, -4 and a gap of 256 units,
    // or 2 pixels; the new line size is then 18, the height scaled.
    m.line_gap = (face->height - face->ascender + face->descender) * scale;
    m.new_line_size = m.ascent - m.descent + m.line_gap;
    return m;
}

Result<GlyphBitmap> FontFace::rasterize(uint16_t glyph, float px) const {
    if (glyph >= glyph_count()) return Error::msg("glyph {} is outside the font's {} glyphs", glyph, glyph_count());
    if (!usable_px(px)) return Error::msg("pixel size {} cannot be rasterised", px);
    const FT_Face face = m_impl->face.get();
    if (FT_Error err = m_impl->scale_to(px)) return Error::msg("scaling to {} px: {}", px, ft_message(err));
    // Embedded bitmaps are skipped so that the outline gets rendered, and hinting is off so that
    // its shape is not fitted to the pixel grid.
    if (FT_Error err = FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP))
        return Error::msg("loading glyph {}: {}", glyph, ft_message(err));
    if (FT_Error err = FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL))
        return Error::msg("rendering glyph {}: {}", glyph, ft_message(err));
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    GlyphBitmap out;
    out.width = bm.width;
    out.height = bm.rows;
    out.xmin = slot->bitmap_left;
    // bitmap_top is how far the top row's edge lies above the baseline: 10 with 12 rows puts the
    // bottom at -2.
    out.ymin = slot->bitmap_top - static_cast<int32_t>(bm.rows);
    out.advance_width = advance_width(glyph, px);
    // linearVertAdvance is in 16.16 fixed point, so 65536 is one pixel.
    out.advance_height = static_cast<float>(slot->linearVertAdvance) / 65536.0f;
    out.coverage.resize(uint64_t{bm.width} * bm.rows);
    // A glyph with nothing to draw, such as a space, has no coverage to misread, so its pixel mode
    // does not matter.
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY && !out.coverage.empty())
        return Error::msg("glyph {} rendered in an unexpected pixel mode {}", glyph, bm.pixel_mode);
    for (uint32_t row = 0; row < bm.rows; ++row) {
        // Rows are copied singly because the pitch may be wider than the row. A negative pitch
        // means the bottom row comes first in memory: with 3 rows and a pitch of -4, the top row
        // is at buffer + 8.
        const unsigned char* src = bm.pitch >= 0 ? bm.buffer + int64_t{bm.pitch} * row
                                                 : bm.buffer + int64_t{-bm.pitch} * (bm.rows - 1 - row);
        std::memcpy(out.coverage.data() + uint64_t{row} * bm.width, src, bm.width);
    }
    return out;
}

namespace {
// Passed through FreeType's callbacks as `user`; `open` tells whether a contour has begun that
// still needs its close.
struct DecomposeState {
    GlyphPathBuilder* sink;
    bool open = false;
};
float fu(FT_Pos v) { return static_cast<float>(v); }
// FreeType announces a contour's start but not its end, so each move closes the contour before it,
// and outline() closes the last. Returning 0 lets the decomposition go on; another value would
// stop it.
int on_move(const FT_Vector* to, void* user) {
    auto* s = static_cast<DecomposeState*>(user);
    if (s->open) s->sink->close();
    s->sink->move_to(fu(to->x), fu(to->y));
    s->open = true;
    return 0;
}
int on_line(const FT_Vector* to, void* user) {
    static_cast<DecomposeState*>(user)->sink->line_to(fu(to->x), fu(to->y));
    return 0;
}
int on_conic(const FT_Vector* c, const FT_Vector* to, void* user) {
    static_cast<DecomposeState*>(user)->sink->quad_to(fu(c->x), fu(c->y), fu(to->x), fu(to->y));
    return 0;
}
int on_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    static_cast<DecomposeState*>(user)->sink->curve_to(fu(c1->x), fu(c1->y), fu(c2->x), fu(c2->y), fu(to->x),
                                                       fu(to->y));
    return 0;
}
}  // namespace

Result<GlyphBounds> FontFace::outline(uint16_t glyph, GlyphPathBuilder& sink) const {
    if (glyph >= glyph_count()) return Error::msg("glyph {} is outside the font's {} glyphs", glyph, glyph_count());
    const FT_Face face = m_impl->face.get();
    // FT_LOAD_NO_SCALE keeps the points in font units and leaves the face's size alone, so
    // `set_px` still holds afterwards.
    if (FT_Error err = FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING))
        return Error::msg("loading glyph {}: {}", glyph, ft_message(err));
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return Error::msg("glyph {} has no outline", glyph);
    FT_Outline* outline = &face->glyph->outline;
    // The two zeros are shift and delta: coordinates reach the callbacks unchanged.
    static const FT_Outline_Funcs funcs = {on_move, on_line, on_conic, on_cubic, 0, 0};
    DecomposeState state{&sink};
    // A glyph without contours succeeds: the sink receives nothing and the box is all zeros. If
    // decomposing fails midway, the sink may already hold part of the outline.
    if (outline->n_contours > 0) {
        if (FT_Error err = FT_Outline_Decompose(outline, &funcs, &state))
            return Error::msg("reading the outline of glyph {}: {}", glyph, ft_message(err));
        if (state.open) sink.close();
    }
    FT_BBox box{};
    // This is the box of the control points, so it can be larger than the curve itself but not
    // smaller.
    FT_Outline_Get_CBox(outline, &box);
    return GlyphBounds{fu(box.xMin), fu(box.yMin), fu(box.xMax), fu(box.yMax)};
}

std::optional<PixelBox> FontFace::pixel_box(uint16_t glyph, float px) const {
    if (glyph >= glyph_count() || !usable_px(px)) return std::nullopt;
    const FT_Face face = m_impl->face.get();
    if (m_impl->scale_to(px)) return std::nullopt;
    // The same size and load flags as rasterize, so both work from the same scaled outline.
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) return std::nullopt;
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || face->glyph->outline.n_contours <= 0) return std::nullopt;
    FT_BBox box{};
    FT_Outline_Get_CBox(&face->glyph->outline, &box);
    // 26.6 units to whole pixels, minimum rounded down and maximum up: an xMin of -10 becomes -1,
    // and an xMax of 70 becomes (70 + 63) >> 6 = 2.
    return PixelBox{static_cast<int32_t>(box.xMin >> 6), static_cast<int32_t>(box.yMin >> 6),
                    static_cast<int32_t>((box.xMax + 63) >> 6), static_cast<int32_t>((box.yMax + 63) >> 6)};
}

namespace {
// Capacity, not size, since that is the memory the vectors really hold.
uint64_t colr_bytes(const ColrGlyphs& colr) {
    return uint64_t{colr.base_glyphs.capacity()} * sizeof(ColrBaseGlyph) +
           uint64_t{colr.layers.capacity()} * sizeof(ColrLayer) + uint64_t{colr.palette.capacity()} * sizeof(Rgba8);
}

}  // namespace

Result<std::shared_ptr<const FontFile>, FontFileError> build_font_file(FontBytes shared) {
    if (!shared) return FontFileError{FontFileFailure::NotAFont, Error("the font data is empty")};
    // The face takes its own share of the bytes; `shared` is used again below for the record and
    // the colour tables.
    auto face = FontFace::create(shared);
    if (!face) return FontFileError{FontFileFailure::NotAFont, std::move(face).error()};
    auto file = std::make_shared<FontFile>(FontFile{shared, std::move(face).value(), {}, {}, default_units_per_em, {}});
    const std::span<const uint8_t> bytes(*shared);
    file->svg = parse_svg_table(shared);
    file->colr = parse_colr_table(bytes);
    // The directory gives the offset unchecked, so the 20 bytes up to the end of the units-per-em
    // field must be inside the file before the read. Without such a table the default stays.
    if (const auto head = find_font_table(bytes, "head"); head && head->offset + head_min_bytes <= bytes.size())
        file->units_per_em = static_cast<float>(read_be16(bytes, head->offset + head_units_per_em_offset));
    // What the face and the tables hold beyond the file's bytes, which are counted already.
    const uint64_t built = file->face.memory_bytes() + (file->svg ? svg_table_bytes(*file->svg) : 0) +
                           (file->colr ? colr_bytes(*file->colr) : 0);
    // The amount is known only once everything is built. On refusal `file` is dropped here, and
    // the face and tables with it.
    auto held = core::font_budget().reserve(built);
    if (!held) return FontFileError{FontFileFailure::OverBudget, Error(core::font_budget().refusal(built))};
    file->built = std::move(*held);
    return std::shared_ptr<const FontFile>(std::move(file));
}

Result<std::shared_ptr<const FontFile>, FontFileError> font_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return FontFileError{FontFileFailure::Unreadable, Error::msg("{}", std::strerror(errno))};
    // A directory, pipe or device has no meaningful size to reserve and read.
    if (!S_ISREG(st.st_mode)) return FontFileError{FontFileFailure::Unreadable, Error("not a regular file")};
    const FontFileKey key{path.string(), static_cast<uint64_t>(st.st_size),
                          int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    auto& cache = font_file_cache();
    // Clears entries whose fonts are gone, so the map does not grow with every file ever loaded.
    std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = cache.find(key); it != cache.end())
        if (auto alive = it->second.lock()) return alive;
    FontBytes bytes = reserve_font_bytes(key.size);
    if (!bytes) return FontFileError{FontFileFailure::OverBudget, Error(core::font_budget().refusal(key.size))};
    std::ifstream in(path, std::ios::binary);
    // Asks for exactly the size seen by stat; a file that has shrunk since then fails here instead
    // of leaving zeros at the end.
    if (!in || !in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size())))
        return FontFileError{FontFileFailure::Unreadable, Error::msg("{}", std::strerror(errno))};
    auto built = build_font_file(std::move(bytes));
    // Only successes are remembered, so a failed file is tried afresh next time. The entry is weak
    // and keeps no font alive.
    if (built) cache[key] = *built;
    return built;
}

uint32_t font_insert(FontTable& fonts, std::shared_ptr<const FontFile> file) {
    if (!file) return 0;
    LoadedFont font;
    // This and the pointers below point at members but own the whole FontFile, so any one of them
    // keeps the bytes, the face and the budget charge alive.
    font.font = std::shared_ptr<const FontFace>(file, &file->face);
    if (file->svg) {
        font.svg = std::shared_ptr<const SvgGlyphTable>(file, &*file->svg);
        log::info(log_target, "font_load: detected OT-SVG table with {} records", file->svg->records.size());
    }
    if (file->colr) {
        font.colr = std::shared_ptr<const ColrGlyphs>(file, &*file->colr);
        font.palette = std::shared_ptr<const std::vector<Rgba8>>(file, &file->colr->palette);
        log::info(log_target, "font_load: detected COLR v0 table with {} base glyphs, {} palette entries",
                  file->colr->base_glyphs.size(), file->colr->palette.size());
    }
    font.units_per_em = file->units_per_em;
    if (file->svg || file->colr) font.raw_bytes = file->bytes;
    const uint32_t handle = fonts.insert(std::move(font));
    // The font moved into insert is not kept on failure, so the file lives on only if someone else
    // holds it.
    if (handle == 0) log::error(log_target, "font_load failed: the font table is full ({} fonts)", fonts.live_count());
    return handle;
}

// Does not use the file cache: loading the same bytes twice builds and charges two separate fonts.
uint32_t font_load(FontTable& fonts, std::span<const uint8_t> bytes, std::string_view source) {
    FontBytes copy = reserve_font_bytes(bytes.size());
    if (!copy) {
        log::warn(log_target, "font_load refused: {}: {}", source, core::font_budget().refusal(bytes.size()));
        return 0;
    }
    std::copy(bytes.begin(), bytes.end(), copy->begin());
    auto file = build_font_file(std::move(copy));
    if (!file) {
        // Running out of budget is logged as a warning, like the refused copy above; a file that
        // gives no font is an error.
        if (file.error().failure == FontFileFailure::OverBudget)
            log::warn(log_target, "font_load refused: {}: {}", source, file.error().error);
        else
            log::error(log_target, "font_load failed: {}: {}", source, file.error().error);
        return 0;
    }
    return font_insert(fonts, std::move(file).value());
}

}  // namespace quorvane::gpu
