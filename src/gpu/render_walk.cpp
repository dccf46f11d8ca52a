/*
 * Turns a frame's list of draw records into a FramePlan: a sequence of pass segments, each with
 * quad batches, mesh batches and glyph runs that point into shared instance arrays. walk_draw_list
 * feeds the records in order to a Walk, which either updates its state (transforms, scissor, blend
 * mode, target, room plane) or emits geometry under that state. Neighbouring quads that agree on
 * kind and handles gather in one open batch, and close_batch stamps the current scissor and blend
 * mode on it, so it has to run before either changes. Covered pixels, instances and segments are
 * counted along the way, and records past a budget are skipped and tallied.
 */
#include "gpu/render_walk.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.h"
#include "gpu/device.h"
#include "gpu/geometry.h"
#include "gpu/text_draw.h"

namespace quorvane::gpu {
namespace {

using gpu::DrawKind;
using gpu::DrawOp;

constexpr std::string_view log_target = "runtime::gpu";
// Floor for a quad's sides, in the units of the pass, so that a zero-sized rectangle or a
// zero-length line still has a positive size.
constexpr float min_quad_size = 0.001f;
constexpr float outline_default_thickness = 2.0f;
// Under a headset text is rasterised at this many pixels per unit: the virtual screen has twice
// the logical resolution, and room planes are seen close up.
constexpr float headset_text_raster_scale = 2.0f;

// The numbers themselves go into the mode field of instances and vertices, so renumbering an entry
// changes what the GPU receives.
enum class FragmentMode : uint8_t {
    Solid = 0, AlphaMask = 1, RgbTexture = 2, FilledCircle = 3, CircleOutline = 4,
    FilledPointyHex = 5, PointyHexOutline = 6, FilledFlatHex = 7, FlatHexOutline = 8,
    Modulate2x = 9, TargetComposite = 10, Gain = 11,
};

// Small whole numbers are exact in a float, which is why shading_of may compare modes with ==.
float mode_value(FragmentMode m) { return static_cast<float>(static_cast<uint8_t>(m)); }

QuadInstance make_instance(float x, float y, float w, float h, std::array<float, 4> color) {
    return solid_instance(x, y, w, h, color);
}

// Corner and size as they are before rotation; the angle, in radians, turns the quad about its
// centre.
struct Placement {
    float x, y, w, h, rotation;
};

// Reduces a transform to what a quad can hold: a corner, a size and one angle. Without rotation or
// shear the corner is mapped directly and the size scaled. Otherwise the sides take the lengths of
// the matrix columns and the centre is mapped: a 4x2 quad under a quarter turn (a 0, b 1, c -1, d
// 0) keeps its sides of 4 and 2 and gets the angle pi/2. Callers with an angle of their own pass
// axis_aligned_only to keep the transform's angle out.
Placement place(const Transform2x3& t, float x, float y, float w, float h, bool axis_aligned_only) {
    if ((t.b == 0.0f && t.c == 0.0f) || axis_aligned_only) {
        const auto p = t.apply(x, y);
        return {p[0], p[1], std::max(std::fabs(t.a * w + t.c * h), min_quad_size),
                std::max(std::fabs(t.b * w + t.d * h), min_quad_size), 0.0f};
    }
    const float sw = std::max(std::fabs(w * std::sqrt(t.a * t.a + t.b * t.b)), min_quad_size);
    const float sh = std::max(std::fabs(h * std::sqrt(t.c * t.c + t.d * t.d)), min_quad_size);
    const auto centre = t.apply(x + w / 2, y + h / 2);
    return {centre[0] - sw / 2, centre[1] - sh / 2, sw, sh, std::atan2(t.b, t.a)};
}

// Null for a missing map as for a missing handle, so callers need a single test.
const GpuTexture* find(const std::unordered_map<uint32_t, GpuTexture>* map, uint32_t handle) {
    if (!map) return nullptr;
    auto it = map->find(handle);
    return it == map->end() ? nullptr : &it->second;
}

// What neighbouring quads must share to be one batch. The default is the solid kind, which also
// carries circles and hexagons, as those differ only in the instance's mode. The second handle is
// the texture of a custom-shader quad.
struct BatchKey {
    BatchKind kind = BatchKind::Solid;
    uint32_t handle = 0;
    uint32_t second = 0;
};

// A side the planner can clip to: positive and finite, else nothing is drawn there.
float fill_side(float v) { return std::isfinite(v) && v > 0 ? v : 0.0f; }

// Square units of the box [x0, x1] × [y0, y1] left after clipping; 0 for an empty or
// not-a-number box.
double clipped_area(const FillClip& clip, float x0, float y0, float x1, float y1) {
    const float left = std::max(x0, clip.low[0]), top = std::max(y0, clip.low[1]);
    const float right = std::min(x1, clip.high[0]), bottom = std::min(y1, clip.high[1]);
    // Written as a negation because comparisons with NaN are false: a NaN coordinate, passed first
    // to max and min, comes out of them unchanged and ends here.
    if (!(right > left && bottom > top)) return 0;
    return double(right - left) * double(bottom - top);
}

// Which budget ended the current part; walk_draw_list keeps a separate tally of skipped records
// for each.
enum class Cut : uint8_t { None, Instances, Fill, Segments };

// What a part of the frame may reach before the rest of it is skipped.
struct PartLimits {
    // These are totals counted from the start of the frame, not from the start of the part.
    uint64_t instances = 0;
    double fill = 0;
    uint64_t segments = 0;
};

// The state of one pass over the draw list. It holds references to the settings, text resources
// and plan, so they must outlive it. Positions are transformed as records arrive, so the plan
// carries no transforms.
class Walk {
public:
    // Opens the first segment at once, because the rest of the class relies on segments.back()
    // existing. fill_area reads that segment and the plan's headset and logical size, which must
    // therefore be set before the walk is built.
    Walk(const PlanSettings& settings, const TextResources& text, FramePlan& plan)
        : m_settings(settings), m_text(text), m_plan(plan), m_count_fill(settings.fill_limit_pixels != no_fill_budget) {
        m_plan.segments.emplace_back();
        m_fill_area = fill_area();
    }

    // The budget the open part has passed, checked before each record: the record that crossed
    // one still drew.
    Cut passed(const PartLimits& limits) const {
        // The tests are strict, so a part sitting exactly on a limit of 100 instances may still
        // draw one more record. When several budgets are passed together, the first test here
        // names the cut.
        if (instances() > limits.instances) return Cut::Instances;
        if (m_count_fill && m_fill > limits.fill) return Cut::Fill;
        if (m_plan.segments.size() > limits.segments) return Cut::Segments;
        return Cut::None;
    }
    // Quads and glyphs fill separate arrays, so the limit is held against the longer one and not
    // the sum.
    uint64_t instances() const { return std::max(m_plan.quad_instances.size(), m_plan.glyph_instances.size()); }

    void visit(const DrawOp& op) {
        switch (op.kind()) {
            case DrawKind::Clear: {
                const auto& c = op.as<draw::Clear>();
                PassSegment& seg = m_plan.segments.back();
                // Only a segment's first clear is charged; a later one just replaces the colour.
                if (m_count_fill && !seg.clear) {
                    charge_pass();
                    // A render target's clear covers all of it, whatever is drawn over it.
                    if (seg.is_render_target) m_fill += double(m_fill_area.width) * m_fill_area.height;
                }
                seg.clear = std::array<float, 4>{finite_float(c.r), finite_float(c.g), finite_float(c.b), finite_float(c.a)};
                break;
            }
            case DrawKind::Sprite: sprite(op.as<draw::Sprite>()); break;
            case DrawKind::Rect: rect(op.as<draw::Rect>()); break;
            case DrawKind::Line: line(op.as<draw::Line>()); break;
            case DrawKind::Circle: circle(op.as<draw::Circle>()); break;
            case DrawKind::Hexagon: hexagon(op.as<draw::Hexagon>()); break;
            case DrawKind::CustomShaderQuad: custom_quad(op.as<draw::CustomShaderQuad>()); break;
            case DrawKind::Mesh: mesh(op.as<draw::Mesh>()); break;
            case DrawKind::PushTransform: {
                const auto& p = op.as<draw::PushTransform>();
                // No batch is closed here: instances store positions already transformed, so quads
                // under different transforms can share a batch.
                m_transforms.push_back(compose(m_transforms.back(), {p.a, p.b, p.c, p.d, p.tx, p.ty}));
                break;
            }
            case DrawKind::PopTransform:
                // The bottom entry is the camera: never popped.
                if (m_transforms.size() > 1) m_transforms.pop_back();
                break;
            case DrawKind::Camera: {
                // Inside a render target this is the target's own stack: the screen's camera
                // comes back with the screen.
                const auto& c = op.as<draw::Camera>();
                // Replaces the bottom entry and not the top. Transforms pushed earlier were
                // composed with the old camera and keep it, so with entries above it the new
                // camera shows once they are popped.
                m_transforms.front() = Transform2x3{c.scale, 0, 0, c.scale, c.tx, c.ty};
                break;
            }
            case DrawKind::PushRoomPlane: {
                const auto& p = op.as<draw::PushRoomPlane>();
                RoomPlane plane{{p.origin_x, p.origin_y, p.origin_z},
                                {p.x_step_x, p.x_step_y, p.x_step_z},
                                {p.y_step_x, p.y_step_y, p.y_step_z},
                                p.width,
                                p.height};
                close_batch();
                // The bottom entry is empty and stands for the screen, so popping an inner plane
                // brings back the outer one, and popping the last brings back the screen.
                m_planes.push_back(plane);
                open_segment_at_top();
                break;
            }
            case DrawKind::PopRoomPlane:
                close_batch();
                if (m_planes.size() > 1) m_planes.pop_back();
                open_segment_at_top();
                break;
            case DrawKind::Text: text(op.as<draw::Text>()); break;
            case DrawKind::BeginRenderTarget: begin_render_target(op.as<draw::BeginRenderTarget>().render_target); break;
            case DrawKind::EndRenderTarget: end_render_target(); break;
            case DrawKind::SetBlendMode: {
                uint8_t mode = op.as<draw::SetBlendMode>().mode;
                // An unknown mode falls back to 0, the mode each part starts with.
                if (mode >= gpu::blend_mode_count) mode = 0;
                // Setting the mode already in force keeps the batch open.
                if (mode != m_blend) {
                    close_batch();
                    m_blend = mode;
                }
                break;
            }
            case DrawKind::SetScissor: set_scissor(op.as<draw::SetScissor>()); break;
            case DrawKind::ClearScissor:
                if (m_scissor.enabled) {
                    close_batch();
                    m_scissor = {};
                }
                break;
            case DrawKind::LayerBreak:
                // An ordinary layer break resets the transforms but leaves the target, room plane,
                // scissor and blend mode as they are. A break that begins a new piece never gets
                // here: walk_draw_list handles it through start_part.
                open_segment_at_top();
                m_transforms.assign(1, Transform2x3{});
                break;
            case DrawKind::ComputeDispatch: break;  // run before the renderer
        }
    }

    void finish() {
        // Without this the quads since the last state change would be in the instance array but in
        // no batch.
        close_batch();
        m_plan.fill_pixels = m_fill;
    }
    double fill_pixels() const { return m_fill; }

    // Another part of the frame begins: what the part before left open (render targets, room
    // planes, transforms, a scissor, a blend mode) is closed, and it starts on the screen.
    void start_part() {
        // Has to come before the resets below, since close_batch stamps the scissor and blend mode
        // in force at that moment.
        close_batch();
        m_targets.assign(1, {0, 0});
        m_transform_saves.clear();
        m_transforms.assign(1, Transform2x3{});
        m_scissor_saves.clear();
        m_scissor = {};
        m_planes.assign(1, std::nullopt);
        m_blend = 0;
        // The fill, screen-pass and shader-turn counts are not reset, as they belong to the whole
        // frame.
        open_segment_at_top();
    }

private:
    const Transform2x3& top() const { return m_transforms.back(); }

    // The render-target stack reads as the screen once emptied by unbalanced ends.
    std::pair<uint32_t, uint32_t> top_target() const {
        return m_targets.empty() ? std::pair<uint32_t, uint32_t>{0, 0} : m_targets.back();
    }
    bool target_is_screen() const { return top_target().first == 0; }

    // A draw in a render target that samples that same target: Dawn refuses a pass that reads
    // its own attachment, and with it the whole frame.
    bool samples_own_target(uint32_t texture, std::string_view what) const {
        // Handle 0 means no texture, and on the screen there is no target to clash with. Only the
        // innermost open target is compared, as that is the one being drawn into.
        if (texture == 0 || target_is_screen() || top_target().second != texture) return false;
        log::debug(log_target, "{} skipped: it samples render target {}, which it draws into", what, texture);
        return true;
    }

    void begin_render_target(uint32_t handle) {
        close_batch();
        // The target starts without a scissor and with a lone identity transform; what was in
        // force outside is saved for the matching end.
        m_scissor_saves.push_back(m_scissor);
        m_scissor = {};
        m_transform_saves.push_back(std::move(m_transforms));
        // The move above leaves the old vector without dependable contents, so the bottom entry
        // that top() needs is put back here.
        m_transforms.assign(1, Transform2x3{});
        m_targets.push_back({1, handle});
        open_segment_at_top();
    }

    // Balanced or not: with nothing open the screen keeps its own stacks and stays the target.
    void end_render_target() {
        close_batch();
        if (!m_scissor_saves.empty()) {
            m_scissor = m_scissor_saves.back();
            m_scissor_saves.pop_back();
        } else {
            m_scissor = {};
        }
        if (!m_transform_saves.empty()) {
            m_transforms = std::move(m_transform_saves.back());
            m_transform_saves.pop_back();
        }
        // This may remove the screen's own entry after an unbalanced end. top_target reads the
        // empty stack as the screen, and a later begin and end still pair up on top of it.
        if (!m_targets.empty()) m_targets.pop_back();
        open_segment_at_top();
    }

    // The rectangle follows the transform's translation and scale but not its rotation: a GPU
    // scissor is axis-aligned.
    void set_scissor(const draw::SetScissor& s) {
        // A new scissor replaces the old one and is not intersected with it. Its size scales with
        // the transform: 20x10 under a scale of 2 becomes 40x20.
        const Transform2x3& t = top();
        const auto p = t.apply(s.x, s.y);
        const ScissorState next{true, p[0], p[1], std::fabs(t.a * s.w + t.c * s.h), std::fabs(t.b * s.w + t.d * s.h)};
        // An unchanged rectangle does not split the batch.
        if (next == m_scissor) return;
        close_batch();
        m_scissor = next;
    }

    // The drawable size of the open segment in its own units, and how many target pixels one
    // square unit covers. An empty result means nothing drawn there costs any fill.
    FillArea fill_area() const {
        const PassSegment& seg = m_plan.segments.back();
        if (seg.is_render_target) {
            const GpuTexture* rt = find(m_settings.render_targets, seg.render_target);
            // A compute colour texture may sit in the same map, but it cannot be drawn into, so it
            // counts as missing.
            if (!rt || !rt->is_render_target) return {};
            return {static_cast<float>(rt->width), static_cast<float>(rt->height), 1.0};
        }
        if (m_plan.headset) {
            const HeadsetPlan& h = *m_plan.headset;
            // A room plane is drawn through every eye; its projected size is not known here, so
            // a plane unit counts as one pixel of each.
            if (seg.room_plane)
                return {fill_side(seg.room_plane->width), fill_side(seg.room_plane->height),
                        static_cast<double>(h.eyes.size())};
            // Pixels per unit across times pixels per unit down: a 1280x720 screen on a 2560x1440
            // texture gives 2 x 2 = 4.
            return {h.screen_size[0], h.screen_size[1],
                    double(h.texture_size[0]) / h.screen_size[0] * double(h.texture_size[1]) / h.screen_size[1]};
        }
        if (seg.room_plane) return {};  // room-plane content only exists under a headset
        const PixelRect vp = letterbox_viewport(m_settings.surface_width, m_settings.surface_height, m_settings.fixed_aspect);
        // The floor of 1 keeps the divisions below from dividing by zero. With a 1920x1080
        // viewport over 960x540 logical units, each square unit counts as 4 pixels.
        const float w = std::max(m_plan.logical_size[0], 1.0f), h = std::max(m_plan.logical_size[1], 1.0f);
        return {w, h, double(vp.width) / w * double(vp.height) / h};
    }

    // Reads instances that layout_text has already appended, so it must run after the layout. One
    // clip serves them all, because the scissor cannot change within a text record.
    void count_glyphs(uint32_t first, uint32_t count) {
        const FillClip clip = fill_clip(m_fill_area, m_scissor);
        for (uint32_t i = first; i < first + count; ++i) m_fill += quad_fill_pixels(m_plan.glyph_instances[i], clip);
    }

    // Estimates each triangle as the smaller of its own area and its clipped bounding box; the
    // true visible area exceeds neither. The triangle (0,0), (10,0), (0,10) has an area of 50, but
    // under a 5x5 clip at the origin it counts as 25.
    void count_triangles(const std::vector<TriVertex>& v, const std::vector<uint16_t>& indices) {
        const FillClip clip = fill_clip(m_fill_area, m_scissor);
        double area = 0;
        // Adding 2 to i, and not taking 2 from the size, avoids unsigned wrap-around for an empty
        // list. One or two leftover indices form no triangle and are ignored.
        for (size_t i = 0; i + 2 < indices.size(); i += 3) {
            // Triangles that point past the vertices are left out of the estimate, so v is never
            // read out of range.
            if (indices[i] >= v.size() || indices[i + 1] >= v.size() || indices[i + 2] >= v.size()) continue;
            const float* a = v[indices[i]].pos;
            const float* b = v[indices[i + 1]].pos;
            const float* c = v[indices[i + 2]].pos;
            const double own = std::fabs(double(b[0] - a[0]) * (c[1] - a[1]) - double(c[0] - a[0]) * (b[1] - a[1])) / 2;
            const double box = clipped_area(clip, std::min({a[0], b[0], c[0]}), std::min({a[1], b[1], c[1]}),
                                            std::max({a[0], b[0], c[0]}), std::max({a[1], b[1], c[1]}));
            area += std::min(own, box);
        }
        m_fill += area * clip.pixels_per_unit;
    }

    // Turns the instances added since m_batch_first into one batch of the open segment. With none
    // added it emits nothing, so calling it twice in a row is harmless. m_key is kept, and the
    // next quad may carry on with the same key in a new batch.
    void close_batch() {
        const auto end = static_cast<uint32_t>(m_plan.quad_instances.size());
        if (end > m_batch_first) {
            QuadBatch b;
            b.scissor = m_scissor;
            b.kind = m_key.kind;
            b.handle = m_key.handle;
            b.second_handle = m_key.second;
            b.first_instance = m_batch_first;
            b.instance_count = end - m_batch_first;
            b.blend_mode = m_blend;
            b.shading = m_batch_shading.value_or(QuadShading::General);
            m_plan.segments.back().batches.emplace_back(b);
        }
        m_batch_first = end;
        m_batch_shading.reset();
        m_new_batch = true;
    }

    void open_segment_at_top() {
        close_batch();
        // A segment nothing was drawn into is taken over: a million layer breaks in a row are
        // one segment, not a million uniform slots.
        if (m_plan.segments.empty() || !m_plan.segments.back().draws_nothing()) {
            // A new segment has not paid for its pass yet, while one that is taken over keeps its
            // flag.
            m_plan.segments.emplace_back();
            m_segment_charged = false;
        }
        PassSegment& s = m_plan.segments.back();
        s.is_render_target = top_target().first;
        s.render_target = top_target().second;
        // A room plane applies to screen segments only. Inside a render target it is set aside,
        // and it comes back when the target ends.
        s.room_plane = target_is_screen() ? m_planes.back() : std::nullopt;
        m_key = {};
        // Comes last because it reads the target and room plane just written to the segment.
        m_fill_area = fill_area();
    }

    // The first thing drawn into a segment makes it a pass; each but the frame's first screen
    // pass costs pass_fill_pixels.
    void charge_pass() {
        // A target the GPU does not have is no pass.
        if (!m_count_fill || m_fill_area.pixels_per_unit <= 0 || std::exchange(m_segment_charged, true)) return;
        // The || stops at a render target, so only screen passes advance the counter. A target
        // pass followed by two screen passes costs two charges: the target's and the second screen
        // pass's.
        if (m_plan.segments.back().is_render_target || m_screen_passes++ > 0) m_fill += double(pass_fill_pixels);
    }

    // Adds one quad, first closing the open batch when the key differs in a way that matters for
    // its kind. Scissor and blend mode are not compared here, because their changes close the
    // batch themselves.
    void append(const BatchKey& key, const QuadInstance& q) {
        bool close = false;
        switch (key.kind) {
            // Solid quads use no handles, so the kind alone decides.
            case BatchKind::Solid: close = m_key.kind != BatchKind::Solid; break;
            case BatchKind::Textured:
            case BatchKind::FullScreenCopy: close = m_key.kind != key.kind || m_key.handle != key.handle; break;
            case BatchKind::CustomShader:
                close = m_key.kind != BatchKind::CustomShader || m_key.handle != key.handle || m_key.second != key.second;
                break;
        }
        if (close) close_batch();
        // Set only after close_batch, which labels the finished batch with the old key.
        m_key = key;
        const QuadShading shading = shading_of(q);
        // A batch keeps a special shading only while its quads agree on it: two solid quads give
        // Solid, and a circle added to them makes the batch General for good.
        if (!m_batch_shading) m_batch_shading = shading;
        else if (*m_batch_shading != shading) m_batch_shading = QuadShading::General;
        if (m_count_fill) {
            charge_pass();
            // A batch has one scissor in one segment: its first quad sets the clip for the rest.
            if (m_new_batch) m_batch_clip = fill_clip(m_fill_area, m_scissor);
            m_new_batch = false;
            m_fill += quad_fill_pixels(q, m_batch_clip);
        }
        m_plan.quad_instances.push_back(q);
    }

    static QuadShading shading_of(const QuadInstance& q) {
        if (q.mode == mode_value(FragmentMode::Solid)) return QuadShading::Solid;
        // For plain sprites extra is either 0 or a level count of at least 2, so 1.5 separates
        // those without mip levels from those with them.
        if (q.mode == mode_value(FragmentMode::RgbTexture) && q.extra < 1.5f) return QuadShading::Sprite;
        return QuadShading::General;
    }

    // A sprite whose texels land one on each target pixel, centre on centre: its base level is
    // exactly what filtering would give, so it skips the mip levels.
    bool one_to_one(const draw::Sprite& s, const Placement& p, const GpuTexture& tex) const {
        if (p.rotation + s.rotation != 0.0f) return false;
        const PassSegment& seg = m_plan.segments.back();
        // In a render target one unit is one pixel, so only the screen needs these further tests.
        if (!seg.is_render_target) {
            // Logical units are target pixels only on an unscaled, unletterboxed screen.
            if (m_plan.headset || m_settings.render_scale != 1.0f || m_settings.fixed_aspect) return false;
            if (m_plan.logical_size[0] != static_cast<float>(m_settings.surface_width) ||
                m_plan.logical_size[1] != static_cast<float>(m_settings.surface_height))
                return false;
        }
        const float tw = static_cast<float>(tex.width), th = static_cast<float>(tex.height);
        const float u0 = s.u0 * tw, v0 = s.v0 * th;
        auto whole = [](float v) { return v == std::floor(v); };
        // Compares the drawn size with the texel range: a 64-texel-wide texture with u from 0 to
        // 0.5 must be drawn exactly 32 wide, from a whole position and a whole texel. A flipped UV
        // range gives a negative size and never matches.
        return p.w == (s.u1 - s.u0) * tw && p.h == (s.v1 - s.v0) * th && whole(p.x) && whole(p.y) && whole(u0) &&
               whole(v0);
    }

    // Chooses texture, shading mode and batch kind for a sprite. Uploaded textures are looked up
    // before render targets, so a handle present in both means the texture. The modes are tried in
    // order: mask, gain, doubling, target composite, plain.
    void sprite(const draw::Sprite& s) {
        if (samples_own_target(s.texture, "sprite")) return;
        const Placement p = place(top(), s.x, s.y, s.w, s.h, false);
        QuadInstance q = make_instance(p.x, p.y, p.w, p.h, {s.r, s.g, s.b, s.a});
        q.rotation = p.rotation + s.rotation;
        const GpuTexture* tex = s.texture ? find(m_settings.textures, s.texture) : nullptr;
        const GpuTexture* rt = s.texture && !tex ? find(m_settings.render_targets, s.texture) : nullptr;
        if (!tex && !rt) {
            // Not on the GPU (yet): a tinted rectangle.
            q.mode = mode_value(FragmentMode::Solid);
            append({}, q);
            return;
        }
        const uint32_t levels = tex ? std::max<uint32_t>(1, tex->level_count) : 1;
        // Compute colour textures are found through rt too, but without the flag they are shaded
        // like ordinary textures.
        const bool is_target = !tex && rt->is_render_target;
        q.uv_pos[0] = s.u0;
        q.uv_pos[1] = s.v0;
        q.uv_size[0] = s.u1 - s.u0;
        q.uv_size[1] = s.v1 - s.v0;
        if (s.alpha_mask) {
            q.mode = mode_value(FragmentMode::AlphaMask);
            q.extra = 1.0f;
        } else if (s.gain) {
            q.mode = mode_value(FragmentMode::Gain);
            q.extra = !is_target && levels >= 2 && !s.modulate2x ? static_cast<float>(levels) : 0.0f;
        } else if (s.modulate2x) {
            q.mode = mode_value(FragmentMode::Modulate2x);
        } else if (is_target) {
            q.mode = mode_value(FragmentMode::TargetComposite);
        } else {
            q.mode = mode_value(FragmentMode::RgbTexture);
            // A null tex leaves levels at 1, so the && stops before *tex is read.
            q.extra = levels >= 2 && !one_to_one(s, p, *tex) ? static_cast<float>(levels) : 0.0f;
        }
        // rt is dereferenced only when is_target holds, which implies that it was found.
        const BatchKind kind = is_target && full_screen_copy(s, p, *rt) ? BatchKind::FullScreenCopy : BatchKind::Textured;
        append({kind, s.texture, 0}, q);
    }

    // Whether the sprite shows a render target over the whole screen pixel for pixel, so that its
    // batch can be marked as a copy. A failed test costs only the shortcut: the sprite is then
    // batched as an ordinary textured quad.
    bool full_screen_copy(const draw::Sprite& s, const Placement& p, const GpuTexture& rt) const {
        const PlanSettings& st = m_settings;
        if (!st.full_screen_fast_path) return false;
        if (s.alpha_mask || s.modulate2x || s.gain || s.a != 1.0f) return false;
        if (m_scissor.enabled || m_blend != 0 || m_plan.headset) return false;
        const PassSegment& seg = m_plan.segments.back();
        if (seg.is_render_target || seg.room_plane) return false;
        // The camera is part of this stack, so a moved or scaled camera rules the copy out as
        // well.
        if (!top().is_identity()) return false;
        if (st.render_scale != 1.0f || !is_srgb_format(st.surface_format)) return false;
        const PixelRect full{0, 0, st.surface_width, st.surface_height};
        if (letterbox_viewport(st.surface_width, st.surface_height, st.fixed_aspect) != full) return false;
        const float sw = static_cast<float>(st.surface_width), sh = static_cast<float>(st.surface_height);
        if (m_plan.logical_size[0] != sw || m_plan.logical_size[1] != sh) return false;
        // The comparisons are exact: on a 1280x720 surface the sprite must lie at 0,0, measure
        // 1280x720 and span UVs 0 to 1.
        if (p.x != 0 || p.y != 0 || p.rotation + s.rotation != 0 || p.w != sw || p.h != sh) return false;
        if (s.u0 != 0 || s.v0 != 0 || s.u1 != 1 || s.v1 != 1) return false;
        return texture_format_key_eq(st.surface_width, st.surface_height, st.surface_format, rt);
    }

    void rect(const draw::Rect& r) {
        const Placement p = place(top(), r.x, r.y, r.w, r.h, false);
        QuadInstance q = make_instance(p.x, p.y, p.w, p.h, {r.r, r.g, r.b, r.a});
        q.rotation = p.rotation;
        append({}, q);
    }

    // Draws a line as a flat quad centred on the midpoint and turned to the line's angle. Under an
    // identity transform, (0,0) to (3,4) with thickness 2 gives length 5, midpoint (1.5, 2) and
    // corner (-1, 1), rotated by atan2(4, 3). The ends go through the transform, but the thickness
    // is used as given.
    void line(const draw::Line& l) {
        const auto p1 = top().apply(l.x0, l.y0);
        const auto p2 = top().apply(l.x1, l.y1);
        const float dx = p2[0] - p1[0], dy = p2[1] - p1[1];
        const float len = std::max(std::sqrt(dx * dx + dy * dy), min_quad_size);
        const float mx = (p1[0] + p2[0]) / 2, my = (p1[1] + p2[1]) / 2;
        QuadInstance q = make_instance(mx - len / 2, my - l.thickness / 2, len, std::max(l.thickness, min_quad_size),
                                       {l.r, l.g, l.b, l.a});
        q.rotation = std::atan2(dy, dx);
        append({}, q);
    }

    // The square around a circle or hexagon. Only the centre goes through the transform; the
    // radius is used as given. The UVs span 0 to 1 across the square.
    QuadInstance round_shape(float cx, float cy, float radius, std::array<float, 4> color) const {
        const auto c = top().apply(cx, cy);
        const float size = std::max(2 * radius, min_quad_size);
        QuadInstance q = make_instance(c[0] - radius, c[1] - radius, size, size, color);
        q.uv_size[0] = 1;
        q.uv_size[1] = 1;
        return q;
    }

    // A radius of 0 would divide by zero; such a shape is invisible anyway.
    static float stroke_ratio(float thickness, float radius) { return radius > 0 ? thickness / radius : 0.0f; }

    void circle(const draw::Circle& c) {
        QuadInstance q = round_shape(c.cx, c.cy, c.radius, {c.r, c.g, c.b, c.a});
        q.mode = mode_value(c.filled ? FragmentMode::FilledCircle : FragmentMode::CircleOutline);
        if (!c.filled) {
            // A thickness of zero or less selects the default, so radius 20 with no thickness
            // given yields a ratio of 2 / 20 = 0.1.
            const float t = c.stroke_thickness > 0 ? c.stroke_thickness : outline_default_thickness;
            q.extra = stroke_ratio(t, c.radius);
        }
        append({}, q);
    }

    void hexagon(const draw::Hexagon& h) {
        QuadInstance q = round_shape(h.cx, h.cy, h.radius, {h.r, h.g, h.b, h.a});
        FragmentMode m;
        if (h.pointy_top) m = h.filled ? FragmentMode::FilledPointyHex : FragmentMode::PointyHexOutline;
        else m = h.filled ? FragmentMode::FilledFlatHex : FragmentMode::FlatHexOutline;
        q.mode = mode_value(m);
        // The thickness is passed on without the default that circles have.
        if (!h.filled) q.extra = stroke_ratio(h.stroke_thickness, h.radius);
        append({}, q);
    }

    void custom_quad(const draw::CustomShaderQuad& c) {
        if (samples_own_target(c.texture, "custom-shader quad")) return;
        // The transform's rotation is left out, as the record brings its own angle, set below.
        const Placement p = place(top(), c.x, c.y, c.w, c.h, true);
        QuadInstance q = make_instance(p.x, p.y, p.w, p.h, {c.r, c.g, c.b, c.a});
        q.uv_size[0] = 1;
        q.uv_size[1] = 1;
        // Mode 0 is replaced by the plain texture mode; other values reach the shader unchanged.
        q.mode = c.mode == 0.0f ? mode_value(FragmentMode::RgbTexture) : c.mode;
        q.rotation = c.rotation;
        q.extra = c.extra;
        // Asked before append, so a refused quad neither splits the open batch nor takes up an
        // instance.
        if (!admit_shader_turns(c.shader, q)) return;
        append({BatchKind::CustomShader, c.shader, c.texture}, q);
    }

    // Whether the quad's pixels, weighed by its shader's turns, fit the frame's shader turn
    // budget; counted when they do, else the quad is left out.
    bool admit_shader_turns(uint32_t shader, const QuadInstance& q) {
        // Without a table of turns this budget does not apply.
        if (!m_settings.shader_turns) return true;
        const auto it = m_settings.shader_turns->find(shader);
        // A shader missing from the table is weighed at the maximum.
        const double turns = it != m_settings.shader_turns->end() ? it->second : max_guest_shader_turns;
        if (turns <= 0 || m_fill_area.pixels_per_unit <= 0) return true;
        // The clip is made afresh, because m_batch_clip may still belong to a batch this quad will
        // not join.
        const double asked = quad_fill_pixels(q, fill_clip(m_fill_area, m_scissor)) * turns;
        // With a limit of 1000 and 900 used, a 20-pixel quad at 4 turns asks 80 and passes, while
        // at 10 turns it asks 200 and is skipped. A skipped quad uses up nothing, so a smaller one
        // after it may still fit.
        if (m_plan.shader_turns + asked > double(m_settings.shader_turn_limit)) {
            ++m_plan.shader_turn_skipped_quads;
            return false;
        }
        m_plan.shader_turns += asked;
        return true;
    }

    void mesh(const draw::Mesh& m) {
        if (samples_own_target(m.texture, "mesh")) return;
        // Quads drawn earlier must enter the batch list before the mesh, or the draw order would
        // change.
        close_batch();
        MeshBatch b;
        b.vertices.reserve(m.vertices.size());
        for (const auto& v : m.vertices) {
            TriVertex t{};
            const auto p = top().apply(v.x, v.y);
            t.pos[0] = p[0];
            t.pos[1] = p[1];
            t.uv[0] = v.u;
            t.uv[1] = v.v;
            t.color[0] = v.r;
            t.color[1] = v.g;
            t.color[2] = v.b;
            t.color[3] = v.a;
            // The textured flag picks the shading, while the texture handle, stored further down,
            // says what is bound.
            t.mode = mode_value(m.textured ? FragmentMode::Modulate2x : FragmentMode::Solid);
            b.vertices.push_back(t);
        }
        // Indices count from the mesh's own first vertex, so they are copied without an offset.
        b.indices = m.indices;
        if (m_count_fill) {
            charge_pass();
            // Must run before the batch is moved into the segment, which takes the vertices and
            // indices with it.
            count_triangles(b.vertices, b.indices);
        }
        b.has_texture = m.texture != 0;
        b.texture = m.texture;
        b.scissor = m_scissor;
        b.blend_mode = m_blend;
        m_plan.segments.back().batches.emplace_back(std::move(b));
    }

    void text(const draw::Text& t) {
        // Taken before the layout, which appends its glyphs from this index on.
        const auto first = static_cast<uint32_t>(m_plan.glyph_instances.size());
        const uint32_t added = layout_text(t, top(), m_plan.headset ? headset_text_raster_scale : m_settings.render_scale, m_text, m_plan.glyph_instances);
        if (added == 0) return;
        if (m_count_fill) {
            charge_pass();
            count_glyphs(first, added);
        }
        // Glyph runs lie beside the segment's batches and not among them, so text does not close
        // the open quad batch.
        auto& runs = m_plan.segments.back().glyph_runs;
        if (!runs.empty()) {
            GlyphRun& last = runs.back();
            // A run grows only when the new glyphs follow directly in the array under the same
            // scissor and blend mode: a run of 12 from index 0, followed by 5 glyphs from index
            // 12, becomes one run of 17.
            if (last.scissor == m_scissor && last.blend_mode == m_blend &&
                last.first_instance + last.instance_count == first) {
                last.instance_count += added;
                return;
            }
        }
        runs.push_back({m_scissor, first, added, m_blend});
    }

    const PlanSettings& m_settings;
    const TextResources& m_text;
    FramePlan& m_plan;
    // Innermost last and never empty between records, because top() and the camera both need the
    // bottom entry.
    std::vector<Transform2x3> m_transforms{Transform2x3{}};
    std::vector<std::vector<Transform2x3>> m_transform_saves;  // the stacks outside open targets
    std::vector<std::pair<uint32_t, uint32_t>> m_targets{{0, 0}};  // (is render target, handle)
    std::vector<std::optional<RoomPlane>> m_planes{std::nullopt};
    ScissorState m_scissor;
    // Pushed and popped together with m_transform_saves, so both always have the same depth.
    std::vector<ScissorState> m_scissor_saves;
    uint8_t m_blend = 0;
    BatchKey m_key;
    // Instances before this index already belong to closed batches.
    uint32_t m_batch_first = 0;
    std::optional<QuadShading> m_batch_shading;  // of the instances since m_batch_first
    FillArea m_fill_area;  // of the open segment
    FillClip m_batch_clip;  // of the open batch
    bool m_new_batch = true;  // no quad in the open batch yet: its clip is still to be made
    const bool m_count_fill;
    double m_fill = 0;  // target pixels covered so far
    bool m_segment_charged = false;  // the open segment's pass is counted
    uint32_t m_screen_passes = 0;    // screen segments counted so far
};

// A part's limit: the frame's, or when the parts before it already passed that, what they used
// and a share of the frame's on top.
template <typename T>
T part_limit(T frame_limit, T used) {
    // The limit is a running total: with a frame limit of 1000 and 600 used, the part may still go
    // up to 1000. With 1200 used and a later_part_share of 4, it may go up to 1450.
    return used < frame_limit ? frame_limit : used + frame_limit / static_cast<T>(later_part_share);
}

}  // namespace

// Intersects the drawable area with the scissor, in segment units: an area 100 wide and a scissor
// from 80 to 130 leave 80 to 100. When they do not meet, high falls below low, and clipped_area
// then returns 0.
FillClip fill_clip(const FillArea& area, const ScissorState& scissor) {
    FillClip clip{{0, 0}, {area.width, area.height}, static_cast<float>(area.pixels_per_unit)};
    if (scissor.enabled) {
        clip.low[0] = std::max(clip.low[0], scissor.x);
        clip.low[1] = std::max(clip.low[1], scissor.y);
        clip.high[0] = std::min(clip.high[0], scissor.x + scissor.w);
        clip.high[1] = std::min(clip.high[1], scissor.y + scissor.h);
    }
    return clip;
}

// An upper estimate of the pixels a turned quad covers: the smaller of its own area and its
// clipped bounding box. A 10x10 quad at 45 degrees has a box of about 200 square units but counts
// as 100 while unclipped.
double rotated_quad_fill_pixels(const QuadInstance& q, const FillClip& clip) {
    const float x = q.quad_pos[0], y = q.quad_pos[1], w = q.quad_size[0], h = q.quad_size[1];
    if (!(w > 0 && h > 0)) return 0;
    const float c = std::fabs(std::cos(q.rotation)), s = std::fabs(std::sin(q.rotation));
    const float bw = w * c + h * s, bh = w * s + h * c;
    const float cx = x + w / 2, cy = y + h / 2;
    const double box = clipped_area(clip, cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2);
    return std::min(double(w) * double(h), box) * clip.pixels_per_unit;
}

// The braces value-initialise the fields not set here, so callers add only the rotation, UVs and
// mode they need.
QuadInstance solid_instance(float x, float y, float w, float h, std::array<float, 4> color) {
    QuadInstance q{};
    q.quad_pos[0] = x;
    q.quad_pos[1] = y;
    q.quad_size[0] = w;
    q.quad_size[1] = h;
    std::copy(color.begin(), color.end(), q.color);
    return q;
}

uint64_t frame_segment_limit(const PlanSettings& st, uint32_t eyes) {
    // With 4096 uniform slots and 2 eyes this gives 4096 / 4 / 2 = 512 segments. The outer floor
    // always leaves room for one segment, and zero eyes count as one.
    return std::max<uint64_t>(1, st.uniform_slot_limit / 4 / std::max<uint32_t>(1, eyes));
}

// Walks the records in order. Once a budget is passed, the rest of that part is skipped, state
// changes included, until a break that begins a new piece resets both the cut and the state.
void walk_draw_list(std::span<const DrawOp> ops, const PlanSettings& st, const TextResources& text, FramePlan& plan) {
    Walk walk(st, text, plan);
    const PartLimits frame{st.instance_limit, double(st.fill_limit_pixels), frame_segment_limit(st, plan.eye_count)};
    PartLimits limits = frame;
    Cut cut = Cut::None;
    for (const DrawOp& op : ops) {
        if (op.kind() == DrawKind::LayerBreak && op.as<draw::LayerBreak>().piece) {
            // Worked out before start_part, which may add a segment of its own to the count.
            limits = {part_limit(frame.instances, walk.instances()), part_limit(frame.fill, walk.fill_pixels()),
                      part_limit(frame.segments, uint64_t(plan.segments.size()))};
            cut = Cut::None;
            walk.start_part();
            continue;
        }
        // Checked only while nothing is cut, so the first budget passed stays the reason for the
        // rest of the part.
        if (cut == Cut::None) cut = walk.passed(limits);
        switch (cut) {
            case Cut::None: walk.visit(op); break;
            case Cut::Instances: ++plan.dropped_records; break;
            case Cut::Fill: ++plan.fill_skipped_records; break;
            case Cut::Segments: ++plan.segment_skipped_records; break;
        }
    }
    walk.finish();
}

}  // namespace quorvane::gpu
