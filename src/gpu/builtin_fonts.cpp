/*
 * Gives access to the font files linked into the executable and loads them into a font table. One
 * constant table, indexed by font id, holds the start, the end and the role of each font, and the
 * three functions read from it without a range check, so an id must be below builtin_font_count.
 * The returned bytes are views of static data and stay valid for the whole run.
 */
#include "gpu/builtin_fonts.h"

#include <fmt/format.h>

#include "gpu/font_table.h"

// Defined by the generated assembly that embeds the font files at build time.
extern "C" {
extern const uint8_t quorvane_builtin_font_0[], quorvane_builtin_font_0_end[];
extern const uint8_t quorvane_builtin_font_1[], quorvane_builtin_font_1_end[];
extern const uint8_t quorvane_builtin_font_2[], quorvane_builtin_font_2_end[];
extern const uint8_t quorvane_builtin_font_3[], quorvane_builtin_font_3_end[];
extern const uint8_t quorvane_builtin_font_4[], quorvane_builtin_font_4_end[];
extern const uint8_t quorvane_builtin_font_5[], quorvane_builtin_font_5_end[];
}

namespace quorvane::gpu {

namespace {
struct Embedded {
    const uint8_t* begin;
    const uint8_t* end;
    std::string_view role;
};
// The rows stand in the order of the BuiltinFont values, since the value is the index: Body is 2
// and picks the third row.
const Embedded embedded[builtin_font_count] = {
    {quorvane_builtin_font_0, quorvane_builtin_font_0_end, "mono"},
    {quorvane_builtin_font_1, quorvane_builtin_font_1_end, "chunky"},
    {quorvane_builtin_font_2, quorvane_builtin_font_2_end, "body"},
    {quorvane_builtin_font_3, quorvane_builtin_font_3_end, "display"},
    {quorvane_builtin_font_4, quorvane_builtin_font_4_end, "display"},
    {quorvane_builtin_font_5, quorvane_builtin_font_5_end, "colour display"},
};
}  // namespace

std::span<const uint8_t> builtin_font_bytes(BuiltinFont font) {
    const Embedded& e = embedded[static_cast<size_t>(font)];
    // Nothing stores a length; it is the distance between the two symbols.
    return {e.begin, static_cast<size_t>(e.end - e.begin)};
}

std::string_view builtin_font_role(BuiltinFont font) { return embedded[static_cast<size_t>(font)].role; }

std::array<uint32_t, builtin_font_count> load_builtin_fonts(FontTable& fonts) {
    std::array<uint32_t, builtin_font_count> handles{};
    for (size_t id = 0; id < builtin_font_count; ++id)
        handles[id] = font_load(fonts, builtin_font_bytes(static_cast<BuiltinFont>(id)), fmt::format("built-in font {}", id));
    return handles;
}

}  // namespace quorvane::gpu
