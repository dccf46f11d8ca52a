#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"

// Draws an SVG glyph document (from a font's SVG table) into pixels, from memory only: the
// document can reach no file or URL, only data: URLs inside itself.
namespace quorvane::gpu {

// Largest canvas side; a glyph this large is far past what the glyph atlas can hold anyway.
constexpr uint32_t max_svg_canvas_px = 8192;

struct SvgCanvas {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width × height × 4, rows top to bottom, premultiplied alpha
};

// Renders `document` onto a transparent width × height canvas at the identity transform: one
// user unit is one pixel at the document's own size (its width and height, else its viewBox
// size, else the canvas). Errors for a document that does not parse or an oversized canvas.
Result<SvgCanvas> rasterize_svg_document(std::span<const uint8_t> document, uint32_t width, uint32_t height);

}  // namespace quorvane::gpu
