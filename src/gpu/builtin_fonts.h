#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// The six fonts embedded in the runtime, complete font files, loaded at start in id order.
namespace quorvane::gpu {

class FontTable;

enum class BuiltinFont : uint8_t {
    Mono = 0,           // Source Code Pro Regular, CFF outlines
    Chunky = 1,         // Lilita One Regular, TrueType
    Body = 2,           // Atkinson Hyperlegible Regular, TrueType
    Display = 3,        // a display face with CFF outlines
    DisplayAlt = 4,     // a second display face with CFF outlines
    ColourDisplay = 5,  // a TrueType display face whose letters and digits are SVG colour glyphs
};
constexpr size_t builtin_font_count = 6;

std::span<const uint8_t> builtin_font_bytes(BuiltinFont);
std::string_view builtin_font_role(BuiltinFont);  // "mono", "chunky", "body", "display", …

// Loads the six into `fonts` in id order; each entry is a handle (0 for one that failed, logged).
std::array<uint32_t, builtin_font_count> load_builtin_fonts(FontTable& fonts);

}  // namespace quorvane::gpu
