#pragma once
#include <array>
#include <cstdint>
#include <vector>

// Records a glyph outline as the font parser delivers it, for the renderer to fill (colour
// layers). Points stay in the parser's coordinates; nothing is checked, merged or scaled.
namespace quorvane::gpu {

enum class PathVerb : uint8_t { MoveTo = 0, LineTo = 1, QuadTo = 2, CurveTo = 3, Close = 4 };

struct PathCommand {
    PathVerb verb = PathVerb::Close;
    // move/line: x, y; quad: x1, y1, x, y; curve: x1, y1, x2, y2, x, y; close: none.
    std::array<float, 6> values{};
};
static_assert(sizeof(PathCommand) == 28);

class GlyphPathBuilder {
public:
    void move_to(float x, float y);
    void line_to(float x, float y);
    void quad_to(float x1, float y1, float x, float y);
    void curve_to(float x1, float y1, float x2, float y2, float x, float y);
    void close();

    const std::vector<PathCommand>& commands() const { return m_commands; }

private:
    std::vector<PathCommand> m_commands;
};

}  // namespace quorvane::gpu
