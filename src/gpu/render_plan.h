#pragma once
// The GPU-free half of the frame renderer: one walk over a frame's draw records that yields the
// pass segments with their quad and mesh batches and glyph runs, the instance lists, the
// letterbox, the uniform blocks and the pass schedule. The encoder turns this into Dawn calls.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/log_rate.h"
#include "gpu/geometry.h"
#include "gpu/gpu_objects.h"
#include "gpu/headset.h"
#include "gpu/pipelines.h"
#include "gpu/draw_op.h"
#include "gpu/wgsl_guard.h"

namespace quorvane::gpu {

class FontTable;
struct GlyphAtlas;

// The fixed-aspect canvas, whatever the surface.
constexpr float fixed_canvas_width = 1280.0f;
constexpr float fixed_canvas_height = 800.0f;

// A frame's quad and glyph instances each fit one vertex buffer of the size every WebGPU device
// accepts (maxBufferSize 256 MiB). Once either list passes the planning limit, the frame's
// remaining records are dropped; the margin leaves room for the one record that crossed it (a
// command buffer's text holds at most about a million glyphs) and the overlays.
constexpr uint64_t max_frame_instances = (256ull << 20) / 64;
constexpr uint64_t frame_instance_planning_limit = max_frame_instances * 3 / 4;

// The pixels a frame's quads, glyphs and triangles may cover together, each counted after
// clipping to its target (and scissor) in that target's pixels: this many times the frame
// target's pixels, and never less than that many of the fixed canvas. No game comes near it (a
// screen painted over 64 times a frame); past it the frame's remaining records are skipped, so
// a frame of a million screen-sized quads costs what 64 do, not minutes of a software
// rasteriser with the main thread held.
constexpr uint64_t fill_budget_target_multiple = 64;
uint64_t frame_fill_budget_pixels(uint32_t target_width, uint32_t target_height);
// The turns a frame's custom-shader quads may ask for: each pixel a quad covers (clipped, as for
// the fill budget) weighs the turns its shader may take (ShaderWork::turns). This many per
// frame target pixel, never fewer than for the fixed canvas: one full-screen quad of a shader
// with a loop. A quad that would pass it is skipped, the rest of the frame still drawn, so no
// frame asks a software rasteriser for minutes of shader work.
constexpr uint64_t shader_turns_per_target_pixel = max_guest_shader_turns;
uint64_t frame_shader_turn_budget(uint32_t target_width, uint32_t target_height);

// A fill limit that is no limit: the walk then counts nothing.
constexpr uint64_t no_fill_budget = UINT64_MAX;

// Each render pass but the frame's first costs this many pixels of the fill budget, whatever it
// draws: a pass has a price of its own on a software rasteriser (ten thousand passes that each
// clear a 1 × 1 target take seconds). A render target's clear counts its pixels on top.
constexpr uint64_t pass_fill_pixels = 65536;

// A frame's uniform slots (one per segment and eye, then a headset's scissor rectangles) fit one
// buffer of at most this many: 16 MiB at the usual 256-byte stride, and never more than the
// device's buffers hold. The segments may take a quarter of them; past that the rest of the part
// is skipped, and scissor rectangles past the slots are not drawn.
constexpr uint64_t max_frame_uniform_slots = 65536;

// A part of the frame (see draw::LayerBreak::piece) that begins when a budget is already passed
// still gets this share of that budget: the console draws after a mod that took all of it.
constexpr uint64_t later_part_share = 8;  // one eighth

// The frame's warnings of budgets passed, each at most once a second; kept by whoever plans
// frame after frame.
struct PlanWarnings {
    core::LogRate fill;
    core::LogRate shader_turns;
    core::LogRate instances;
    core::LogRate segments;
    core::LogRate scissors;
};

// Instance and uniform buffers grow by powers of two from these floors, never shrinking.
constexpr uint64_t min_instance_buffer_bytes = 4096;
constexpr uint64_t min_uniform_buffer_slots = 64;

// The console panel shows at most this many screenshot overlays.
constexpr size_t max_screenshot_overlays = 32;

// (x, y) → (a·x + c·y + tx, b·x + d·y + ty).
struct Transform2x3 {
    float a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    bool operator==(const Transform2x3&) const = default;
    std::array<float, 2> apply(float x, float y) const { return {a * x + c * y + tx, b * x + d * y + ty}; }
    bool is_identity() const { return *this == Transform2x3{}; }
};
// The transform that applies `inner` first, then `outer`.
Transform2x3 compose(const Transform2x3& outer, const Transform2x3& inner);

struct ScissorState {
    bool enabled = false;
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const ScissorState&) const = default;
};
// Equal rectangles hash alike: -0 as 0.
struct ScissorHash {
    size_t operator()(const ScissorState&) const;
};

enum class BatchKind : uint32_t { Solid = 0, Textured = 1, FullScreenCopy = 2, CustomShader = 3 };

// How much of the quad shader a batch needs: the common draws have pipelines of their own.
enum class QuadShading : uint8_t {
    General = 0,  // any fragment mode
    Solid = 1,    // only plain rectangles (mode 0)
    Sprite = 2,   // only sprites read at the base level without filtering (mode 2, no mip levels)
};

struct QuadBatch {
    ScissorState scissor;
    BatchKind kind = BatchKind::Solid;
    uint32_t handle = 0;         // texture or render target (1, 2), shader (3)
    uint32_t second_handle = 0;  // the texture a custom shader samples
    uint32_t first_instance = 0;
    uint32_t instance_count = 0;
    uint8_t blend_mode = 0;
    QuadShading shading = QuadShading::General;
};

struct MeshBatch {
    std::vector<TriVertex> vertices;
    std::vector<uint16_t> indices;
    bool has_texture = false;
    uint32_t texture = 0;
    ScissorState scissor;
    uint8_t blend_mode = 0;
};

using DrawBatch = std::variant<QuadBatch, MeshBatch>;

struct GlyphRun {
    ScissorState scissor;
    uint32_t first_instance = 0;
    uint32_t instance_count = 0;
    uint8_t blend_mode = 0;
};

// A world-space plane that room-plane records draw onto under a headset: plane pixel (x, y) sits
// at origin + x × x_step + y × y_step.
struct RoomPlane {
    std::array<float, 3> origin{};
    std::array<float, 3> x_step{};
    std::array<float, 3> y_step{};
    float width = 0, height = 0;
    bool operator==(const RoomPlane&) const = default;
};

struct PassSegment {
    std::vector<DrawBatch> batches;
    std::vector<GlyphRun> glyph_runs;
    uint32_t is_render_target = 0;  // 0 screen, 1 render target
    uint32_t render_target = 0;
    std::optional<RoomPlane> room_plane;  // screen segments only
    std::optional<std::array<float, 4>> clear;
    // Under a headset, screen segments only: each enabled scissor of the batches, then of the
    // glyph runs, once, in first-seen order, and the first of their uniform slots
    // (slot = first + rectangle index × eyes + eye); the index of each, by rectangle.
    std::vector<ScissorState> distinct_scissors;
    std::unordered_map<ScissorState, uint32_t, ScissorHash> scissor_index;
    uint32_t scissor_slot_first = 0;

    bool draws_nothing() const { return batches.empty() && glyph_runs.empty() && !clear; }
};

// A screenshot the console panel shows: its place in console rows and columns and its size.
struct OverlayPlacement {
    int32_t top = 0;  // console lines from the panel's top
    int32_t rows = 0;
    int32_t columns = 0;
    uint32_t width = 0;  // image pixels
    uint32_t height = 0;
};

// What the walk reads besides the records. Built from the GPU state by `plan_settings`; tests
// fill it by hand.
struct PlanSettings {
    uint32_t surface_width = 1280;
    uint32_t surface_height = 800;
    bool fixed_aspect = false;
    float surface_scale = 1.0f;
    float render_scale = 1.0f;  // surface pixels per logical unit
    WGPUTextureFormat surface_format = WGPUTextureFormat_BGRA8UnormSrgb;
    bool full_screen_fast_path = false;
    const XrEyeViews* eyes = nullptr;  // this frame's headset, none without one
    uint32_t max_texture_side = 8192;  // the device's maxTextureDimension2D
    std::array<float, 4> letterbox_color{0, 0, 0, 1};
    float time = 0;
    bool overlays_visible = false;
    float console_slide = 0;
    std::span<const OverlayPlacement> overlays;
    // The GPU copies of guest textures and of render targets (and compute colour textures).
    const std::unordered_map<uint32_t, GpuTexture>* textures = nullptr;
    const std::unordered_map<uint32_t, GpuTexture>* render_targets = nullptr;
    // Past this many quad or glyph instances the frame's remaining records are dropped.
    uint64_t instance_limit = frame_instance_planning_limit;
    // Past this many covered pixels the frame's remaining records are skipped; no_fill_budget
    // counts nothing.
    uint64_t fill_limit_pixels = frame_fill_budget_pixels(1280, 800);
    // The turns each custom shader the frame draws may take (GpuState::frame_shader_turns): one
    // it does not name takes the most a shader may. None: custom shaders are not weighed.
    const std::unordered_map<uint32_t, uint32_t>* shader_turns = nullptr;
    uint64_t shader_turn_limit = frame_shader_turn_budget(1280, 800);
    // The uniform slots one buffer of the device holds, at most max_frame_uniform_slots.
    uint64_t uniform_slot_limit = max_frame_uniform_slots;
    // Where the warnings' last times are kept, and the time now; without it every frame over a
    // budget warns.
    PlanWarnings* warnings = nullptr;
    std::chrono::steady_clock::time_point now{};
};

// Fonts and the atlas the text records lay out through; glyphs are made on first use.
struct TextResources {
    FontTable* fonts = nullptr;  // none: only glyphs already cached are drawn
    GlyphAtlas* atlas = nullptr;
    uint32_t default_font = 0;
};

enum class LoadOp : uint8_t { Load, Clear };

enum class PassTarget : uint8_t {
    Screen,         // the frame target; under a headset the room-plane passes, one per eye
    RenderTarget,
    VirtualScreen,  // level 0 of the headset's virtual screen: the flat picture
    ScreenMip,      // one mip level of the virtual screen from the level above
    EyeScreen,      // one eye's rectangle of the frame target, showing the virtual screen
    EyeClear,       // one eye's rectangle, cleared, when there is no flat picture this frame
};

// One render pass of the schedule, already past the skip rules.
struct PassJob {
    uint32_t segment = 0;
    uint32_t eye = 0;
    PassTarget target = PassTarget::Screen;
    LoadOp load = LoadOp::Load;
    std::array<float, 4> clear_color{0, 0, 0, 1};
    PixelRect viewport;                 // in target pixels
    bool set_viewport = false;          // letterboxed screen passes
    std::array<float, 2> scale{1, 1};   // target pixels per coordinate unit
    uint32_t uniform_offset_slot = 0;
    bool projected = false;   // room-plane content through the eye's projection
    uint32_t mip_level = 0;   // ScreenMip: the level drawn into

    // Whether the pass draws a segment's batches and runs (the eye stage's passes draw none).
    bool draws_segment() const {
        return target == PassTarget::Screen || target == PassTarget::RenderTarget || target == PassTarget::VirtualScreen;
    }
};

// At most this many eyes see the virtual screen; its uniform buffer has one slot each.
constexpr uint32_t max_screen_eyes = 8;

// The headset side of a frame, from the checked eye data.
struct HeadsetPlan {
    std::vector<EyeView> eyes;  // finite matrices, viewports clamped into the frame target
    std::array<float, 2> screen_size{1, 1};  // the virtual screen, logical pixels, at least 1
    std::array<uint32_t, 2> texture_size{2, 2};  // its texels, clamped to the device's side
    uint32_t levels = 1;
    bool flat_content = false;  // some flat batch or text: the virtual screen is drawn and shown
    // Virtual screen pixels to clip space, one per eye shown (at most max_screen_eyes).
    std::vector<Mat4> screen_matrices;
};

struct FramePlan {
    std::array<float, 2> logical_size{1280, 800};
    bool gamma_correct = false;
    std::vector<PassSegment> segments;
    std::vector<QuadInstance> quad_instances;
    std::vector<QuadInstance> glyph_instances;  // texture coordinates normalised to the atlas
    uint64_t dropped_records = 0;  // records past the frame's instance limit, not drawn
    double fill_pixels = 0;        // target pixels the records' quads, glyphs and triangles cover
    uint64_t fill_skipped_records = 0;  // records past the fill budget, not drawn
    double shader_turns = 0;                   // pixels of custom-shader quads times their shaders' turns
    uint64_t shader_turn_skipped_quads = 0;  // custom-shader quads past the shader turn budget, not drawn
    uint64_t segment_skipped_records = 0;  // records past the segment limit, not drawn
    uint64_t scissors_left_out = 0;  // headset scissor rectangles past the uniform slots, not drawn
    std::optional<std::array<float, 4>> screen_clear;
    PixelRect viewport;  // the letterbox viewport, or the whole surface
    bool bars = false;
    bool background_quad = false;
    uint32_t first_overlay_instance = 0;  // overlays are the last `overlay_count` quad instances
    uint32_t overlay_count = 0;
    std::vector<Uniforms> uniforms;  // one per uniform slot, segment × eye, then the scissor slots
    std::vector<PassJob> passes;
    uint32_t eye_count = 1;  // eyes per uniform slot group: 1 without a headset
    std::optional<HeadsetPlan> headset;
};

// The logical size the records' coordinates use.
std::array<float, 2> logical_screen_size(uint32_t surface_width, uint32_t surface_height, bool fixed_aspect,
                                         float surface_scale);

// The whole walk and everything after it that needs no GPU.
FramePlan plan_frame(std::span<const gpu::DrawOp> ops, const PlanSettings&, const TextResources&);

// The model matrix of a plane: plane pixels (x, y, 0, 1) to world space.
Mat4 plane_model_matrix(const std::array<float, 3>& origin, const std::array<float, 3>& first_axis,
                        const std::array<float, 3>& second_axis);

// Buffer sizes after growth for `need`; `current` when it is enough.
uint64_t grown_instance_buffer_bytes(uint64_t current, uint64_t need);
uint64_t grown_uniform_slots(uint64_t current, uint64_t need);

}  // namespace quorvane::gpu
