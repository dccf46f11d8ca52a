/*
 * Gives guests fonts by handle: built-in ones, files from the mod folders, text measuring, and
 * recolouring of palettes and SVG glyphs. Handle 0 means the default font when measuring, but it
 * is ignored or refused when freeing or recolouring; as a return value it means failure. Loads of
 * the same file share their data, so the recolouring functions first give the font a private copy
 * of what they change. They then drop the font's glyphs from the atlas and raise its version,
 * because the glyphs drawn so far show the old colours.
 */
#include "host/font_functions.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "core/bytes.h"
#include "core/log.h"
#include "core/memory_budget.h"
#include "core/utf8.h"
#include "gpu/font_directory.h"
#include "gpu/glyph_advance.h"
#include "host/guest_paths.h"
#include "wasm/guest_memory.h"

namespace quorvane::host {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view log_target = "runtime::wasm_imports";
constexpr uint32_t code_point_m = 77;
constexpr size_t colour_text_bytes = 7;  // "#rrggbb"
constexpr uint64_t metrics_bytes = 12;

// A handle other than 0 passes through without a check that such a font exists; the callers deal
// with an unknown one.
uint32_t resolve_default(const FontStateView& state, int32_t handle) {
    return handle == 0 ? state.default_font : static_cast<uint32_t>(handle);
}

// Writes exactly seven characters and no terminator. Each component keeps its low eight bits, so
// 255, 128, 0 gives "#ff8000" and 256 counts as 0.
void hex_colour(char* out, int32_t r, int32_t g, int32_t b, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const uint8_t v[3] = {uint8_t(r), uint8_t(g), uint8_t(b)};
    out[0] = '#';
    for (int i = 0; i < 3; ++i) {
        out[1 + 2 * i] = digits[v[i] >> 4];
        out[2 + 2 * i] = digits[v[i] & 0xF];
    }
}
}  // namespace

// Must run before handle 0 or a built-in id is used, since it sets both the list and the default,
// which is the first built-in font.
void load_builtin_fonts(FontHostState& state) {
    state.builtin_fonts = gpu::load_builtin_fonts(state.fonts);
    state.default_font = state.builtin_fonts[0];
}

int32_t font_get_builtin(const FontStateView& state, int32_t id) {
    // A negative id becomes a very large unsigned number, so the one comparison rejects it too.
    const auto index = static_cast<uint32_t>(id);
    if (index >= state.builtin_fonts.size()) return 0;
    return static_cast<int32_t>(state.builtin_fonts[index]);
}

int32_t font_load_file(const FontStateView& state, const ModFolders& folders, std::span<const uint8_t> memory,
                       int32_t path_ptr, int32_t path_len) {
    const std::string path_text = wasm::GuestView(memory).read_text(path_ptr, path_len);
    // An empty path ends here without a log line; the failures further down are logged.
    if (path_text.empty()) return 0;
    auto found = find_mod_file(folders, path_text);
    if (!found.ok()) {
        log::error(log_target, "font_load_file: path leaves the mods folder: {}", loggable_guest_text(path_text));
        return 0;
    }
    if (!*found) {
        log::error(log_target, "font_load_file: not found: {}", loggable_guest_text(path_text));
        return 0;
    }
    const fs::path& file = **found;
    std::error_code ec;
    const uint64_t size = fs::file_size(file, ec);
    if (ec) {
        log::error(log_target, "font_load_file: {}: {}", loggable_guest_text(path_text), ec.message());
        return 0;
    }
    // Checked from the file's size before its contents are loaded, so an oversized file costs no
    // memory.
    if (size > max_font_file_bytes) {
        log::error(log_target, "font_load_file: {}: {} bytes is over the {}-byte limit for fonts",
                   loggable_guest_text(path_text), size, max_font_file_bytes);
        return 0;
    }
    // A file loaded before (and still loaded) shares everything built from it; a new one counts
    // against the process's font budget.
    auto data = gpu::font_file(file);
    if (!data) {
        const gpu::FontFileError& why = data.error();
        switch (why.failure) {
            // The guest gets 0 for each of these failures; just the log tells them apart. Running
            // out of budget is a warning, as the file itself may be fine.
            case gpu::FontFileFailure::OverBudget:
                log::warn(log_target, "font_load_file: {} refused: {}", loggable_guest_text(path_text), why.error);
                return 0;
            case gpu::FontFileFailure::Unreadable:
                log::error(log_target, "font_load_file: {}: {}", loggable_guest_text(path_text), why.error);
                return 0;
            case gpu::FontFileFailure::NotAFont:
                // The file first, then what the font library found wrong with it.
                log::error(log_target, "font_load_file: {}: {}", loggable_guest_text(path_text), why.error);
                log::info(log_target, "font_load_file: {} -> handle 0", loggable_guest_text(path_text));
                return 0;
        }
    }
    const uint32_t handle = gpu::font_insert(state.fonts, std::move(data).value());
    log::info(log_target, "font_load_file: {} -> handle {}", loggable_guest_text(path_text), handle);
    return static_cast<int32_t>(handle);
}

void font_free(const FontStateView& state, int32_t handle) {
    // Zero stands for the default font elsewhere, so a guest that passes it must not free
    // anything.
    if (handle == 0) return;
    const auto h = static_cast<uint32_t>(handle);
    state.fonts.remove(h);
    // The glyphs are stored in the atlas under the font's handle and would otherwise keep their
    // place after the font is gone.
    gpu::remove_font_glyphs(state.glyph_atlas, h);
}

float measure_text(const FontStateView& state, std::span<const uint8_t> memory, int32_t handle, float size, int32_t str_ptr,
                   int32_t str_len) {
    const uint32_t font = resolve_default(state, handle);
    const auto text = wasm::GuestView(memory).range(str_ptr, str_len);
    if (!text) return 0.0f;
    float width = 0.0f;
    const std::string_view chars = core::bytes_text(*text);
    // Adds up the advance of each code point by itself, with no adjustment between pairs and no
    // special case for line breaks. The decoder reports how many bytes it used, and that moves the
    // loop on.
    for (size_t i = 0; i < chars.size();) {
        size_t length;
        const char32_t cp = core::decode_utf8_at(chars, i, &length);
        width += gpu::glyph_advance(state.fonts, state.glyph_atlas, font, cp, size);
        i += length;
    }
    return width;
}

void font_metrics(const FontStateView& state, std::span<uint8_t> memory, int32_t handle, float size, int32_t out_ptr) {
    const uint32_t font = resolve_default(state, handle);
    // Estimates for a handle with no loaded font: at size 10 they give 6, 12 and 8. A font without
    // horizontal line metrics replaces the advance alone and keeps the other two.
    float advance = 0.6f * size;
    float line_height = 1.2f * size;
    float ascent = 0.8f * size;
    if (const gpu::LoadedFont* loaded = state.fonts.get(font)) {
        advance = loaded->font->advance_width(loaded->font->glyph_index(code_point_m), size);
        if (const auto lines = loaded->font->horizontal_line_metrics(size)) {
            ascent = lines->ascent;
            line_height = lines->new_line_size;
        }
    }
    // The guest reads three consecutive floats in this order: advance, line height, ascent.
    const float metrics[3] = {advance, line_height, ascent};
    static_assert(sizeof metrics == metrics_bytes);
    wasm::GuestView(memory).write_record(uint32_t(out_ptr), metrics);
}

int32_t font_set_palette(const FontStateView& state, int32_t handle, int32_t index, int32_t r, int32_t g, int32_t b,
                         int32_t a) {
    // Zero is not resolved to the default font here, unlike in the measuring functions.
    if (handle == 0) return 0;
    gpu::LoadedFont* font = state.fonts.get(static_cast<uint32_t>(handle));
    if (!font || !font->palette) return 0;
    const uint16_t entry = static_cast<uint16_t>(index);
    if (entry >= font->palette->size()) return 0;
    // The palette may be the file's, shared with every other load of it: this font gets its own.
    auto palette = std::make_shared<std::vector<gpu::Rgba8>>(*font->palette);
    (*palette)[entry] = {uint8_t(r), uint8_t(g), uint8_t(b), uint8_t(a)};
    // Replacing the pointer leaves other holders of the old palette with their colours unchanged.
    font->palette = std::move(palette);
    // Glyphs already in the atlas were drawn with the old palette and must be drawn again.
    gpu::remove_font_glyphs(state.glyph_atlas, static_cast<uint32_t>(handle));
    state.glyph_atlas.version += 1;
    return 1;
}

// Replaces one colour with another in the text of the font's SVG documents, then parses them
// again. Returns 1 only when at least one occurrence was replaced.
int32_t font_svg_recolor(const FontStateView& state, int32_t handle, int32_t from_r, int32_t from_g, int32_t from_b,
                         int32_t to_r, int32_t to_g, int32_t to_b) {
    if (handle == 0) return 0;
    gpu::LoadedFont* font = state.fonts.get(static_cast<uint32_t>(handle));
    if (!font || !font->svg || !font->raw_bytes) return 0;
    // The bytes may be shared with the face and with other loads of the file: change a copy.
    if (font->raw_bytes.use_count() > 1) {
        // The copy counts against the font budget like a loaded file does. When it is refused, the
        // font keeps its shared bytes and old colours.
        gpu::FontBytes copy = gpu::reserve_font_bytes(font->raw_bytes->size());
        if (!copy) {
            log::warn(log_target, "font_svg_recolor refused: {}", core::font_budget().refusal(font->raw_bytes->size()));
            return 0;
        }
        *copy = *font->raw_bytes;
        font->raw_bytes = std::move(copy);
    }
    // Bound after the possible swap above, so that the table found next and the writes below lie
    // in the private copy.
    auto& raw = *font->raw_bytes;
    const auto table = gpu::font_table_bytes(raw, "SVG ", 10);
    if (!table) return 0;
    // Only the document bytes after the record list are searched: a colour text that happened
    // to match inside the header or a record's offsets must not corrupt the table.
    const uint64_t table_start = static_cast<uint64_t>(table->data() - raw.data());
    // The offset of the record list is a big-endian number at byte 2 of the table. It is held in
    // 64 bits, so the sums below cannot wrap around.
    const uint64_t list_offset = gpu::read_be32(*table, 2);
    if (list_offset + 2 > table->size()) return 0;
    // The list is a two-byte count followed by 12 bytes a record. With the list at offset 10 and 3
    // records, the documents start at 10 + 2 + 36 = 48.
    const uint64_t docs_start = list_offset + 2 + 12 * uint64_t{gpu::read_be16(*table, list_offset)};
    // The first comparison has to come first: it keeps the unsigned subtraction after it from
    // going below zero.
    if (docs_start >= table->size() || table->size() - docs_start < colour_text_bytes) return 0;

    // The searched colour is tried in all lower and all upper case; a mixed spelling such as
    // "#Ff8000" is not found. The new text has the same length, so the offsets in the records stay
    // right.
    char lower[colour_text_bytes], upper[colour_text_bytes], to[colour_text_bytes];
    hex_colour(lower, from_r, from_g, from_b, false);
    hex_colour(upper, from_r, from_g, from_b, true);
    hex_colour(to, to_r, to_g, to_b, false);
    // The table view is used for reading, so the writable pointer is formed from the raw bytes and
    // the table's offset in them.
    uint8_t* docs = raw.data() + table_start + docs_start;
    const uint64_t docs_len = table->size() - docs_start;
    uint64_t replaced = 0;
    // The condition keeps a whole colour text inside the documents: with 10 bytes, the last
    // position tried is 3. It is written as a sum so that it cannot underflow.
    for (uint64_t at = 0; at + colour_text_bytes <= docs_len; ++at) {
        if (std::memcmp(docs + at, lower, colour_text_bytes) == 0 || std::memcmp(docs + at, upper, colour_text_bytes) == 0) {
            std::memcpy(docs + at, to, colour_text_bytes);
            ++replaced;
        }
    }
    // Nothing was changed, so the parsed table and the drawn glyphs are still right and stay.
    if (replaced == 0) return 0;
    // The parsed table came from the bytes before the change and has to be rebuilt from the new
    // ones.
    auto recoloured = gpu::parse_svg_table(font->raw_bytes);
    font->svg = recoloured ? std::make_shared<const gpu::SvgGlyphTable>(std::move(*recoloured)) : nullptr;
    font->failed_glyphs.clear();  // new documents: what failed before may draw now
    // A document kept from before the change would still draw the old colours.
    font->svg_document.reset();
    gpu::remove_font_glyphs(state.glyph_atlas, static_cast<uint32_t>(handle));
    state.glyph_atlas.version += 1;
    return 1;
}

}  // namespace quorvane::host
