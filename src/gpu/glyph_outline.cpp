/*
 * Appends one command per call, in call order, with the points packed from the front of the values
 * and the unused ones zero, so a reader needs the verb to know how many count.
 */
#include "gpu/glyph_outline.h"

namespace quorvane::gpu {

void GlyphPathBuilder::move_to(float x, float y) { m_commands.push_back({PathVerb::MoveTo, {x, y}}); }

void GlyphPathBuilder::line_to(float x, float y) { m_commands.push_back({PathVerb::LineTo, {x, y}}); }

void GlyphPathBuilder::quad_to(float x1, float y1, float x, float y) {
    m_commands.push_back({PathVerb::QuadTo, {x1, y1, x, y}});
}

void GlyphPathBuilder::curve_to(float x1, float y1, float x2, float y2, float x, float y) {
    m_commands.push_back({PathVerb::CurveTo, {x1, y1, x2, y2, x, y}});
}

void GlyphPathBuilder::close() { m_commands.push_back({PathVerb::Close, {}}); }

}  // namespace quorvane::gpu
