/*
 * Turns a frame's draw records into a FramePlan without making a GPU call. plan_frame settles the
 * logical size and the usable headset eyes, lets walk_draw_list fill the segments and instance
 * lists, then adds the background quad and overlays, numbers the scissor slots, fills the uniforms
 * and schedules the passes. These steps share one plan and depend on their order, because later
 * ones keep indexes into lists that earlier ones fill or shift. A block's position in
 * plan.uniforms is its slot number, so numbering, filling and scheduling must agree on segment ×
 * eyes + eye. The budget and buffer growth functions are plain arithmetic on sizes.
 */
#include "gpu/render_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/log.h"
#include "gpu/device.h"
#include "gpu/geometry.h"
#include "gpu/render_walk.h"
#include "gpu/text_draw.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";
// The console panel covers this much of the screen and is laid out in this many rows.
constexpr float console_panel_fraction = 0.8f;
constexpr float console_rows = 38.0f;
// Fixed in logical pixels, while the row height follows the screen: on an 800 high canvas a row is
// 0.8 × 800 / 38, about 16.8.
constexpr float console_column_px = 16.0f;

uint32_t saturate_u32(float v) {
    // Written as a negated comparison so that NaN lands here too, along with zero and negatives;
    // converting any of them but zero could be undefined.
    if (!(v > 0.0f)) return 0;
    // 4294967040 is the largest float below 2^32. The next float up no longer fits, and casting it
    // would be undefined behaviour.
    if (v >= 4294967040.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

// The smallest power of two that holds need, but not less than floor: with a floor of 4096, 100
// gives 4096 and 5000 gives 8192. A need above 2^63 has no such power in 64 bits and must not be
// passed.
uint64_t next_pow2_at_least(uint64_t need, uint64_t floor) {
    return std::max<uint64_t>(floor, std::bit_ceil(std::max<uint64_t>(need, 1)));
}

// Paints the canvas in the frame's clear colour as an ordinary quad, for passes whose own clear
// has to be something else: the letterbox colour, or transparent on the virtual screen. Reads
// screen_clear, so that must be settled first.
void insert_background_quad(FramePlan& plan) {
    const std::array<float, 4> color = plan.screen_clear.value_or(std::array<float, 4>{0, 0, 0, 1});
    // At the front of the list, so the quad has instance 0, which is what a default QuadBatch's
    // first_instance names.
    plan.quad_instances.insert(plan.quad_instances.begin(),
                               solid_instance(0, 0, fixed_canvas_width, fixed_canvas_height, color));
    // Every quad already listed moved up by one, so each existing batch follows it. This has to
    // run before the new batch goes in, or that one would be shifted off instance 0. Glyph runs
    // index their own list and stay as they are.
    for (auto& seg : plan.segments)
        for (auto& b : seg.batches)
            if (auto* q = std::get_if<QuadBatch>(&b)) q->first_instance += 1;
    // The batch goes to the front of the first segment that is not a render target, so the
    // segment's own content is drawn over it; the loop ends there because one quad is enough.
    for (auto& seg : plan.segments) {
        if (seg.is_render_target) continue;
        QuadBatch bg;
        bg.instance_count = 1;
        bg.shading = QuadShading::Solid;
        seg.batches.insert(seg.batches.begin(), bg);
        break;
    }
    plan.background_quad = true;
}

// Adds one quad per screenshot at the end of the instance list, belonging to no batch. They are
// found again through first_overlay_instance and overlay_count, so nothing may be inserted before
// them or appended after them later.
void append_overlays(FramePlan& plan, const PlanSettings& st) {
    const float panel = console_panel_fraction * plan.logical_size[1];
    const float row = panel / console_rows;
    plan.first_overlay_instance = static_cast<uint32_t>(plan.quad_instances.size());
    for (const auto& o : st.overlays) {
        float bw = console_column_px * static_cast<float>(o.columns);
        float bh = static_cast<float>(o.rows) * row;
        const float image_aspect = static_cast<float>(o.width) / static_cast<float>(std::max<uint32_t>(1, o.height));
        // The floor of 1 keeps an overlay of zero rows from dividing by zero.
        const float box_aspect = bw / std::max(bh, 1.0f);
        // Shrinks one side so the image fits its box with its proportions kept. On an 800 high
        // canvas, 20 columns by 10 rows is a box of about 320 × 168, aspect 1.9; a 1600 × 900
        // image is narrower at 1.78, so it keeps the height and becomes about 299 wide.
        if (image_aspect <= box_aspect) bw = image_aspect * bh;
        else bh = bw / image_aspect;
        // A slide of 1 puts the panel's top at the screen's top, and 0 puts it a full panel height
        // above, so the screenshots move in and out with the console.
        QuadInstance q = solid_instance(0, panel * (st.console_slide - 1) + static_cast<float>(o.top) * row, bw, bh, {1, 1, 1, 1});
        q.uv_size[0] = 1;
        q.uv_size[1] = 1;
        q.mode = rgb_texture_mode;
        plan.quad_instances.push_back(q);
    }
    plan.overlay_count = static_cast<uint32_t>(st.overlays.size());
}

// Null for a missing map as well as for an unknown handle. The result points into the map and
// lasts only as long as its entry.
const GpuTexture* find(const std::unordered_map<uint32_t, GpuTexture>* map, uint32_t handle) {
    if (!map) return nullptr;
    auto it = map->find(handle);
    return it == map->end() ? nullptr : &it->second;
}

// Only real render targets are drawn into: a compute colour texture shares the map but has no
// render-attachment use, and drawing into it would lose the whole frame to a validation error.
const GpuTexture* pass_target(const PlanSettings& st, const PassSegment& seg) {
    const GpuTexture* rt = find(st.render_targets, seg.render_target);
    return rt && rt->is_render_target ? rt : nullptr;
}

bool finite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// A side of the virtual screen in logical pixels: at least 1, and 1 for what is not a number.
float screen_side(float v) { return std::isfinite(v) ? std::max(1.0f, v) : 1.0f; }

// The eyes Dawn may see: finite matrices, viewports cut to the frame target, none left empty.
std::vector<EyeView> checked_eyes(const XrEyeViews& views, uint32_t target_width, uint32_t target_height) {
    // Skipped eyes leave no gap, so an eye index anywhere in the plan counts the kept eyes and may
    // differ from the index in XrEyeViews.
    std::vector<EyeView> out;
    for (size_t i = 0; i < views.eyes.size(); ++i) {
        EyeView e = views.eyes[i];
        if (!finite(e.projection) || !finite(e.view)) {
            log::debug(log_target, "headset eye {} skipped: its matrices are not finite", i);
            continue;
        }
        // The edges are worked out in 64 bits: x 4294967000 plus width 1000 would wrap to 704 in
        // 32 bits and pass for a small rectangle.
        const uint64_t x0 = std::min<uint64_t>(e.viewport_x, target_width);
        const uint64_t y0 = std::min<uint64_t>(e.viewport_y, target_height);
        const uint64_t x1 = std::min<uint64_t>(uint64_t{e.viewport_x} + e.viewport_width, target_width);
        const uint64_t y1 = std::min<uint64_t>(uint64_t{e.viewport_y} + e.viewport_height, target_height);
        if (x1 <= x0 || y1 <= y0) continue;  // wholly outside the target: no pass
        // A rectangle that sticks out is cut, not moved: x 1500 and width 1000 on a 2000 wide
        // target leaves 500 pixels from 1500.
        e.viewport_x = static_cast<uint32_t>(x0);
        e.viewport_y = static_cast<uint32_t>(y0);
        e.viewport_width = static_cast<uint32_t>(x1 - x0);
        e.viewport_height = static_cast<uint32_t>(y1 - y0);
        out.push_back(e);
    }
    return out;
}

// Empty when there is no headset or no eye survives the checks; the frame is then planned as an
// ordinary screen frame with one eye per slot group.
std::optional<HeadsetPlan> headset_plan(const PlanSettings& st) {
    if (!st.eyes || st.eyes->eyes.empty()) return std::nullopt;
    HeadsetPlan h;
    h.eyes = checked_eyes(*st.eyes, std::max<uint32_t>(1, st.surface_width), std::max<uint32_t>(1, st.surface_height));
    if (h.eyes.empty()) return std::nullopt;
    h.screen_size = {screen_side(st.eyes->screen_width), screen_side(st.eyes->screen_height)};
    const float side_limit = static_cast<float>(std::max<uint32_t>(1, st.max_texture_side));
    // Two texels per logical pixel on each axis, up to the device's limit. The minimum is taken as
    // a float before the cast, so a huge screen size can't overflow the integer.
    for (int i = 0; i < 2; ++i) h.texture_size[i] = static_cast<uint32_t>(std::min(h.screen_size[i] * 2, side_limit));
    // A full mip chain down to 1 × 1, sized by the longer side: 1280 × 800 logical gives 2560 ×
    // 1600 texels, and the bit width of 2560 is 12 levels.
    h.levels = static_cast<uint32_t>(std::bit_width(std::max(h.texture_size[0], h.texture_size[1])));
    // A pose that is not a number shows no screen; the eyes are still cleared.
    const Mat4 model = plane_model_matrix(st.eyes->screen_origin, st.eyes->screen_first_axis, st.eyes->screen_second_axis);
    if (finite(model)) {
        const size_t shown = std::min<size_t>(h.eyes.size(), max_screen_eyes);
        for (size_t e = 0; e < shown; ++e)
            h.screen_matrices.push_back(mat4_mul(mat4_mul(h.eyes[e].projection, h.eyes[e].view), model));
    }
    return h;
}

bool is_flat(const PassSegment& seg) { return !seg.is_render_target && !seg.room_plane; }
bool is_plane(const PassSegment& seg) { return !seg.is_render_target && seg.room_plane; }

// Projected passes clip scissors per fragment, through a uniform slot per distinct rectangle,
// as far as the slots reach: the draws under a rectangle past them are not drawn.
void collect_distinct_scissors(FramePlan& plan, const PlanSettings& st) {
    // The first slots hold one block per segment and eye, and scissor slots follow. With 3
    // segments and 2 eyes, slots 0 to 5 are taken; a first segment with two rectangles gets 6 to 9
    // and the next segment starts at 10.
    uint64_t next_slot = uint64_t{plan.segments.size()} * plan.eye_count;
    for (PassSegment& seg : plan.segments) {
        seg.scissor_slot_first = static_cast<uint32_t>(std::min<uint64_t>(next_slot, UINT32_MAX));
        if (seg.is_render_target) continue;
        auto add = [&](const ScissorState& s) {
            // Disabled scissors need no slot, since the segment's own block serves them, and a
            // rectangle seen before in this segment shares its slots.
            if (!s.enabled || seg.scissor_index.contains(s)) return;
            // A rectangle takes one slot per eye, so it is admitted only if the whole group fits
            // under the limit.
            if (next_slot + uint64_t{seg.distinct_scissors.size() + 1} * plan.eye_count > st.uniform_slot_limit) {
                ++plan.scissors_left_out;
                return;
            }
            seg.scissor_index.emplace(s, static_cast<uint32_t>(seg.distinct_scissors.size()));
            seg.distinct_scissors.push_back(s);
        };
        for (const DrawBatch& b : seg.batches)
            std::visit([&](const auto& batch) { add(batch.scissor); }, b);
        // Batches first, then runs: fill_uniforms writes the blocks in the order of
        // distinct_scissors, and the indexes stored here must match it.
        for (const GlyphRun& run : seg.glyph_runs) add(run.scissor);
        next_slot += static_cast<uint32_t>(seg.distinct_scissors.size()) * plan.eye_count;
    }
}

Mat4 eye_matrix(const EyeView& eye, const Mat4& model) {
    return mat4_mul(mat4_mul(eye.projection, eye.view), model);
}

// Appends blocks strictly in slot order. Segments that get no pass still get theirs, because
// leaving one out would shift the slot of every segment after it.
void fill_uniforms(FramePlan& plan, const PlanSettings& st) {
    const uint32_t eyes = plan.eye_count;
    plan.uniforms.clear();
    plan.uniforms.reserve(plan.segments.size() * eyes);
    for (const auto& seg : plan.segments) {
        std::array<float, 2> size = plan.logical_size;
        std::optional<Mat4> model;
        if (seg.is_render_target) {
            // A render target that can't be found keeps the logical size. Its block only holds the
            // place, as schedule_flat_passes gives it no pass.
            if (const GpuTexture* rt = find(st.render_targets, seg.render_target))
                size = {static_cast<float>(rt->width), static_cast<float>(rt->height)};
        } else if (plan.headset && seg.room_plane) {
            // Room planes use their own pixel size and go through each eye's projection, so their
            // blocks differ per eye. Flat segments get equal blocks for all eyes, and their passes
            // use the first.
            size = {seg.room_plane->width, seg.room_plane->height};
            model = plane_model_matrix(seg.room_plane->origin, seg.room_plane->x_step, seg.room_plane->y_step);
        } else if (plan.headset) {
            size = plan.headset->screen_size;
        }
        for (uint32_t e = 0; e < eyes; ++e) {
            Uniforms u = default_uniforms(size[0], size[1], plan.gamma_correct);
            u.time = st.time;
            if (model) {
                const Mat4 m = eye_matrix(plan.headset->eyes[e], *model);
                std::copy(m.begin(), m.end(), u.view_proj);
                u.projected = 1.0f;
            }
            plan.uniforms.push_back(u);
        }
    }
    // Then the scissor slots, in the order collect_distinct_scissors numbered them.
    for (size_t i = 0; i < plan.segments.size(); ++i) {
        for (const ScissorState& s : plan.segments[i].distinct_scissors) {
            for (uint32_t e = 0; e < eyes; ++e) {
                // Copied from the segment's block for the same eye, so the clipped draws keep its
                // size and projection. It must be a copy: writing the rectangle into the original
                // would clip the segment's other draws too.
                Uniforms u = plan.uniforms[i * eyes + e];
                u.scissor[0] = s.x;
                u.scissor[1] = s.y;
                u.scissor[2] = s.w;
                u.scissor[3] = s.h;
                plan.uniforms.push_back(u);
            }
        }
    }
}

// Schedules, in segment order, the passes that draw into render targets and the flat picture, so a
// target drawn earlier in the frame is ready for later segments that read it.
void schedule_flat_passes(FramePlan& plan, const PlanSettings& st) {
    bool first_screen = true;
    for (uint32_t i = 0; i < plan.segments.size(); ++i) {
        const PassSegment& seg = plan.segments[i];
        // A segment with only a clear still counts as drawing, so a render target can be cleared
        // without any content.
        if (seg.draws_nothing()) continue;
        PassJob job;
        job.segment = i;
        job.uniform_offset_slot = i * plan.eye_count;
        if (seg.is_render_target) {
            const GpuTexture* rt = pass_target(st, seg);
            // No pass for a handle that is unknown or not drawable; the other segments go on.
            if (!rt) continue;
            job.target = PassTarget::RenderTarget;
            job.viewport = {0, 0, rt->width, rt->height};
            if (seg.clear) {
                job.load = LoadOp::Clear;
                job.clear_color = *seg.clear;
            }
        } else if (plan.headset) {
            // Planes come after the eye stage; without flat content there is no virtual screen.
            if (seg.room_plane || !plan.headset->flat_content) continue;
            const HeadsetPlan& h = *plan.headset;
            job.target = PassTarget::VirtualScreen;
            job.viewport = {0, 0, h.texture_size[0], h.texture_size[1]};
            // Target pixels per logical pixel: 2 on each axis, less where the device's limit cut
            // the texture.
            job.scale = {static_cast<float>(h.texture_size[0]) / h.screen_size[0],
                         static_cast<float>(h.texture_size[1]) / h.screen_size[1]};
            // Only the first flat pass clears. Later ones load, or they would wipe what the
            // earlier segments drew; the clear is transparent.
            if (first_screen) {
                job.load = LoadOp::Clear;
                job.clear_color = {0, 0, 0, 0};
                first_screen = false;
            }
        } else {
            // Room-plane content only exists under a headset.
            if (seg.room_plane) continue;
            job.target = PassTarget::Screen;
            job.viewport = plan.viewport;
            job.set_viewport = plan.bars;
            // The floor of 1 matters because a logical side can round to 0: a surface 1 pixel wide
            // at scale 3 does.
            job.scale = {static_cast<float>(plan.viewport.width) / std::max(plan.logical_size[0], 1.0f),
                         static_cast<float>(plan.viewport.height) / std::max(plan.logical_size[1], 1.0f)};
            if (first_screen) {
                job.load = LoadOp::Clear;
                // A pass's clear ignores the viewport and fills the whole target, so with bars it
                // uses the bar colour, and the canvas gets its own from the background quad.
                if (plan.bars) job.clear_color = st.letterbox_color;
                else job.clear_color = plan.screen_clear.value_or(std::array<float, 4>{0, 0, 0, 1});
                first_screen = false;
            }
        }
        plan.passes.push_back(job);
    }
}

PixelRect eye_rect(const EyeView& e) { return {e.viewport_x, e.viewport_y, e.viewport_width, e.viewport_height}; }

// The eye stage: the virtual screen's mip chain, then each eye's rectangle showing it (or only
// cleared when there is no flat picture), then the room planes through each eye.
void schedule_headset_passes(FramePlan& plan) {
    const HeadsetPlan& h = *plan.headset;
    const auto eyes = static_cast<uint32_t>(h.eyes.size());
    const auto eye_pass = [&](PassTarget target, uint32_t eye) {
        PassJob job;
        job.target = target;
        job.eye = eye;
        job.viewport = eye_rect(h.eyes[eye]);
        job.set_viewport = true;
        // The eyes share one target and a clear covers all of it, so only the first eye clears; a
        // clear for the second would erase the first eye's picture.
        job.load = eye == 0 ? LoadOp::Clear : LoadOp::Load;
        job.clear_color = {0, 0, 0, 1};
        return job;
    };
    if (!h.flat_content) {
        for (uint32_t e = 0; e < eyes; ++e) plan.passes.push_back(eye_pass(PassTarget::EyeClear, e));
    } else {
        // Starts at 1, as the flat passes drew level 0, and rises one at a time because each level
        // is made from the one above it.
        for (uint32_t level = 1; level < h.levels; ++level) {
            PassJob job;
            job.target = PassTarget::ScreenMip;
            job.mip_level = level;
            job.load = LoadOp::Clear;
            job.clear_color = {0, 0, 0, 0};
            // The shorter side reaches zero early and is held at 1: 1600 >> 11 is 0 while 2560 >>
            // 11 is 1.
            job.viewport = {0, 0, std::max<uint32_t>(1, h.texture_size[0] >> level),
                            std::max<uint32_t>(1, h.texture_size[1] >> level)};
            plan.passes.push_back(job);
        }
        // Eyes past max_screen_eyes have no screen matrix and get no pass here, but the room
        // planes below are still drawn for them.
        for (uint32_t e = 0; e < std::min(eyes, max_screen_eyes); ++e)
            plan.passes.push_back(eye_pass(PassTarget::EyeScreen, e));
    }
    for (uint32_t i = 0; i < plan.segments.size(); ++i) {
        const PassSegment& seg = plan.segments[i];
        if (!is_plane(seg) || (seg.batches.empty() && seg.glyph_runs.empty())) continue;
        // One pass per plane and eye, in segment order, each with that eye's own uniform block.
        for (uint32_t e = 0; e < eyes; ++e) {
            PassJob job = eye_pass(PassTarget::Screen, e);
            job.segment = i;
            job.load = LoadOp::Load;  // the eye stage cleared the frame target
            job.projected = true;
            job.uniform_offset_slot = i * plan.eye_count + e;
            plan.passes.push_back(job);
        }
    }
}

// Once a second at most: a mod that draws too much draws too much every frame.
template <typename... Args>
void warn_once_a_second(const PlanSettings& st, core::LogRate PlanWarnings::*kind, fmt::format_string<Args...> format,
                        Args&&... args) {
    std::string note;
    if (st.warnings) {
        core::LogRate& rate = st.warnings->*kind;
        // Asked before the text is formatted, so a warning held back costs almost nothing. Each
        // kind has its own rate, so one budget's warnings don't silence another's.
        if (!rate.allow(st.now)) return;
        note = rate.held_back_note();
    }
    log::warn(log_target, "{}{}", fmt::format(format, std::forward<Args>(args)...), note);
}

}  // namespace

size_t ScissorHash::operator()(const ScissorState& s) const {
    size_t h = s.enabled ? 1 : 0;
    for (float v : {s.x, s.y, s.w, s.h}) {
        // 0 and -0 compare equal but have different bits; hashed as they are, equal rectangles
        // could land in different buckets and be stored twice.
        const uint32_t bits = std::bit_cast<uint32_t>(v == 0.0f ? 0.0f : v);
        // Multiplying before each addition makes the order of the sides count, so swapping x and y
        // normally gives another hash.
        h = h * 0x9E3779B97F4A7C15ull + bits;
    }
    return h;
}

uint64_t frame_shader_turn_budget(uint32_t target_width, uint32_t target_height) {
    const uint64_t canvas = uint64_t(fixed_canvas_width) * uint64_t(fixed_canvas_height);
    // One side is widened before the product, which would otherwise wrap in 32 bits on large
    // targets.
    return shader_turns_per_target_pixel * std::max(uint64_t{target_width} * target_height, canvas);
}

uint64_t frame_fill_budget_pixels(uint32_t target_width, uint32_t target_height) {
    const uint64_t canvas = uint64_t(fixed_canvas_width) * uint64_t(fixed_canvas_height);
    // A 1920 × 1080 target gives 2073600 × 64 = 132710400 pixels. A 640 × 480 one is smaller than
    // the canvas, so the canvas's 1024000 × 64 counts instead.
    return fill_budget_target_multiple * std::max(uint64_t{target_width} * target_height, canvas);
}

// The outer matrix is applied to both of the inner one's columns and to its offset, then the outer
// offset is added. With outer scale 2 and inner shift 10, tx is 20, so x = 1 goes to 22; the other
// order would give 12.
Transform2x3 compose(const Transform2x3& o, const Transform2x3& i) {
    return {o.a * i.a + o.c * i.b,          o.b * i.a + o.d * i.b,          o.a * i.c + o.c * i.d,
            o.b * i.c + o.d * i.d,          o.a * i.tx + o.c * i.ty + o.tx, o.b * i.tx + o.d * i.ty + o.ty};
}

// Fixed aspect ignores the surface entirely. Otherwise the surface is divided by the scale and
// rounded: 1920 × 1080 at 1.5 gives 1280 × 720. A zero surface side counts as 1, and the scale is
// held above zero for the division.
std::array<float, 2> logical_screen_size(uint32_t w, uint32_t h, bool fixed_aspect, float surface_scale) {
    if (fixed_aspect) return {fixed_canvas_width, fixed_canvas_height};
    const float s = std::max(surface_scale, 0.001f);
    return {static_cast<float>(saturate_u32(std::round(static_cast<float>(std::max<uint32_t>(1, w)) / s))),
            static_cast<float>(saturate_u32(std::round(static_cast<float>(std::max<uint32_t>(1, h)) / s)))};
}

Mat4 plane_model_matrix(const std::array<float, 3>& o, const std::array<float, 3>& x, const std::array<float, 3>& y) {
    // Column 2 is second × first, in that order, so the plane's normal faces the same way for
    // the virtual screen and every room plane.
    const std::array<float, 3> n{y[1] * x[2] - y[2] * x[1], y[2] * x[0] - y[0] * x[2], y[0] * x[1] - y[1] * x[0]};
    // Column by column: first axis, second axis, normal, origin. A plane pixel (x, y, 0, 1) thus
    // becomes origin + x × first + y × second. The normal is not made unit length; it grows with
    // the two axes.
    return {x[0], x[1], x[2], 0, y[0], y[1], y[2], 0, n[0], n[1], n[2], 0, o[0], o[1], o[2], 1};
}

FramePlan plan_frame(std::span<const gpu::DrawOp> ops, const PlanSettings& st, const TextResources& text) {
    FramePlan plan;
    plan.logical_size = logical_screen_size(st.surface_width, st.surface_height, st.fixed_aspect, st.surface_scale);
    // An sRGB format encodes colours when they are written, so the flag that goes into the
    // uniforms is set only for the other formats.
    plan.gamma_correct = !is_srgb_format(st.surface_format);
    plan.headset = headset_plan(st);
    // Set before the walk, since the segment limit depends on the number of eyes.
    if (plan.headset) plan.eye_count = static_cast<uint32_t>(plan.headset->eyes.size());
    walk_draw_list(ops, st, text, plan);
    // The walk only counts what it leaves out. The warnings come after it, so each gives the whole
    // frame's totals in one message.
    if (plan.dropped_records > 0)
        warn_once_a_second(st, &PlanWarnings::instances,
                           "frame draws {} quads and {} glyphs; {} records to the ends of their parts are dropped",
                           plan.quad_instances.size(), plan.glyph_instances.size(), plan.dropped_records);
    if (plan.fill_skipped_records > 0)
        warn_once_a_second(st, &PlanWarnings::fill,
                           "frame covers {:.0f} pixels, past its fill budget of {} ({} times the frame's pixels); {} "
                           "records to the ends of their parts are skipped",
                           plan.fill_pixels, st.fill_limit_pixels, fill_budget_target_multiple, plan.fill_skipped_records);
    if (plan.shader_turn_skipped_quads > 0)
        warn_once_a_second(st, &PlanWarnings::shader_turns,
                           "frame's custom shaders ask for more than {} turns ({} per frame pixel); {} of their "
                           "quads are skipped",
                           st.shader_turn_limit, shader_turns_per_target_pixel, plan.shader_turn_skipped_quads);
    if (plan.segment_skipped_records > 0)
        warn_once_a_second(st, &PlanWarnings::segments,
                           "frame has more than {} pass segments; {} records to the ends of their parts are skipped",
                           frame_segment_limit(st, plan.eye_count), plan.segment_skipped_records);
    // Done once the walk has laid out the frame's text, because glyphs made on the way can change
    // the atlas, and the division needs its size at the end.
    if (text.atlas) normalise_glyph_uvs(plan.glyph_instances, text.atlas->width, text.atlas->height);

    if (plan.headset) {
        // Must be found before the background quad goes in, since that quad is itself a flat batch
        // and would make any screen segment count as content.
        plan.headset->flat_content = std::any_of(plan.segments.begin(), plan.segments.end(), [](const PassSegment& s) {
            return is_flat(s) && (!s.batches.empty() || !s.glyph_runs.empty());
        });
    }
    for (const auto& seg : plan.segments) {
        // The first screen clear in the frame wins, even if its segment is not the first. The
        // background quad and the flat passes both read it from the plan.
        if (!seg.is_render_target && seg.clear) {
            plan.screen_clear = seg.clear;
            break;
        }
    }
    plan.viewport = letterbox_viewport(st.surface_width, st.surface_height, st.fixed_aspect);
    if (st.fixed_aspect) {
        const uint32_t w = std::max<uint32_t>(1, st.surface_width), h = std::max<uint32_t>(1, st.surface_height);
        // True when the viewport leaves any part of the surface uncovered.
        plan.bars = plan.viewport.x != 0 || plan.viewport.y != 0 || plan.viewport.width < w || plan.viewport.height < h;
    }
    // Under a headset the bars have no meaning: the eyes cover the target.
    if (plan.headset ? plan.headset->flat_content : plan.bars) insert_background_quad(plan);
    if (st.overlays_visible) append_overlays(plan, st);
    else plan.first_overlay_instance = static_cast<uint32_t>(plan.quad_instances.size());
    // Without a headset the lists stay empty and the uniforms end after the segments' blocks.
    if (plan.headset) collect_distinct_scissors(plan, st);
    if (plan.scissors_left_out > 0)
        warn_once_a_second(st, &PlanWarnings::scissors,
                           "frame has more headset scissor rectangles than its {} uniform slots hold; {} are not drawn",
                           st.uniform_slot_limit, plan.scissors_left_out);
    fill_uniforms(plan, st);
    schedule_flat_passes(plan, st);
    // After the flat passes, because the eyes show the virtual screen that those passes draw.
    if (plan.headset) schedule_headset_passes(plan);
    return plan;
}

// A buffer that is large enough keeps its size, so a smaller frame never shrinks it, and nothing
// needed from an empty buffer gives 0 instead of the floor.
uint64_t grown_instance_buffer_bytes(uint64_t current, uint64_t need) {
    if (current >= need) return current;
    return next_pow2_at_least(need, min_instance_buffer_bytes);
}

// The same rule counted in slots, not bytes: going from 64 slots to a need of 65 gives 128.
uint64_t grown_uniform_slots(uint64_t current, uint64_t need) {
    if (current >= need) return current;
    return next_pow2_at_least(need, min_uniform_buffer_slots);
}

}  // namespace quorvane::gpu
