/*
 * Draws one frame: it turns the frame's draw operations into GPU commands and submits them.
 * render_frame plans the frame, gets the pipelines its passes need, then has encode_and_submit
 * upload the atlas, instances and uniforms before it encodes the passes in plan order. Batches
 * refer to the uploaded data by instance index and uniform slot, so uploads and encoding must work
 * from the same plan. The instance buffers, atlas texture and uniform buffer live on between
 * frames, and are thrown away when the GPU refuses a frame. Within a pass, PassContext remembers
 * what is bound and drops repeated calls.
 */
#include "gpu/render_encode.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/log.h"
#include "core/log_escape.h"
#include "gpu/device.h"
#include "gpu/font_table.h"
#include "gpu/frame_end.h"
#include "gpu/glyph_atlas.h"
#include "gpu/headless.h"
#include "gpu/texture_cache.h"
#include "gpu/virtual_screen.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";
// Dawn's text of a refused frame may run long; a log line carries at most this much of it.
constexpr size_t max_logged_refusal_bytes = 2000;

// Sizes a mesh may reach before it is expanded into its own vertex buffer; far above what a
// command buffer can carry, so only a corrupt record meets them.
constexpr uint64_t max_mesh_expanded_vertices = 1u << 22;

const char* surface_status_name(WGPUSurfaceGetCurrentTextureStatus s) {
    switch (s) {
        case WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal: return "success";
        case WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal: return "suboptimal";
        case WGPUSurfaceGetCurrentTextureStatus_Timeout: return "timeout";
        case WGPUSurfaceGetCurrentTextureStatus_Outdated: return "outdated";
        case WGPUSurfaceGetCurrentTextureStatus_Lost: return "surface lost";
        default: return "error";
    }
}

// A suboptimal texture can still be drawn to, so it counts as success and causes no reconfiguring.
bool surface_ok(WGPUSurfaceGetCurrentTextureStatus s) {
    return s == WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal ||
           s == WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal;
}

// Tries twice: when the first attempt gives no usable texture, the surface is configured again and
// asked once more, and a second failure is returned as an error. On success the returned Texture
// owns the reference that the surface handed out.
Result<Texture> acquire_surface_texture(GpuState& state) {
    WGPUSurfaceTexture st{};
    wgpuSurfaceGetCurrentTexture(state.surface.get(), &st);
    if (surface_ok(st.status) && st.texture) return Texture(st.texture);
    // A texture may come along with a failing status; its reference is dropped here, because no
    // wrapper has taken it.
    if (st.texture) wgpuTextureRelease(st.texture);
    log::warn(log_target, "get_current_texture failed: {}, reconfiguring surface ({}x{})", surface_status_name(st.status),
              state.surface_config.width, state.surface_config.height);
    const SurfaceConfig& config = state.surface_config;
    // The window's size is preferred, and an axis whose window size is 0 falls back to the size
    // the surface already has. Each axis is decided by itself.
    configure_surface(state, config.window_width != 0 ? config.window_width : config.width,
                      config.window_height != 0 ? config.window_height : config.height);
    // Cleared so that a pointer left from the first attempt, already released above, cannot be
    // wrapped or released a second time.
    st = {};
    wgpuSurfaceGetCurrentTexture(state.surface.get(), &st);
    if (surface_ok(st.status) && st.texture) return Texture(st.texture);
    if (st.texture) wgpuTextureRelease(st.texture);
    return Error::msg("get_current_texture failed: {}", surface_status_name(st.status));
}

// Makes an empty buffer, with CopyDst so that a queue write can fill it. The result is not checked
// here: upload_instances wraps the call in create_checked, while for meshes the error scope around
// the whole frame catches a refusal.
Buffer vertex_buffer(GpuState& state, std::string_view label, uint64_t bytes) {
    WGPUBufferDescriptor desc{};
    desc.label = string_view(label);
    desc.usage = WGPUBufferUsage_Vertex | WGPUBufferUsage_CopyDst;
    desc.size = bytes;
    return Buffer(wgpuDeviceCreateBuffer(state.device.get(), &desc));
}

// Plain textures are searched first, so they win when a handle is in both maps. The pointer leads
// into the state's map and must be used before that map changes.
const GpuTexture* find_texture(const GpuState& state, uint32_t handle) {
    if (auto it = state.textures.find(handle); it != state.textures.end()) return &it->second;
    if (auto it = state.render_targets.find(handle); it != state.render_targets.end()) return &it->second;
    return nullptr;
}

// Handle 0, an unknown handle and a texture without a bind group all end in the font's group, so
// the draw still has something bound at group 1 and is not dropped.
WGPUBindGroup texture_group(const GpuState& state, uint32_t handle) {
    const GpuTexture* t = handle ? find_texture(state, handle) : nullptr;
    if (t && t->bind_group && t->bind_group->get()) return t->bind_group->get();
    return state.quad.font_bg.get();
}

// Meshes arrive indexed; they are expanded so one plain draw covers them. Indices past the
// vertex list drop their triangle instead of reading outside it.
std::vector<TriVertex> expand_mesh(const MeshBatch& m) {
    std::vector<TriVertex> out;
    // Whole triangles only: 8 indices give 2 triangles, and the last 2 indices are ignored.
    const size_t tris = m.indices.size() / 3;
    // The limit is 4194304 vertices, so 1398101 triangles (4194303 vertices) pass and one more
    // does not. A mesh above it comes back empty, which draw_mesh_batch takes as nothing to draw.
    // The product is made in 64 bits so that it cannot wrap first.
    if (static_cast<uint64_t>(tris) * 3 > max_mesh_expanded_vertices) return out;
    out.reserve(tris * 3);
    for (size_t t = 0; t < tris; ++t) {
        const uint16_t a = m.indices[t * 3], b = m.indices[t * 3 + 1], c = m.indices[t * 3 + 2];
        if (a >= m.vertices.size() || b >= m.vertices.size() || c >= m.vertices.size()) continue;
        out.push_back(m.vertices[a]);
        out.push_back(m.vertices[b]);
        out.push_back(m.vertices[c]);
    }
    return out;
}

// The pipeline a quad batch of the built-in kinds draws with. The solid and sprite pipelines
// draw their batches more cheaply than the general one, with the same pixels (cheaper_or_general
// picks between them). They skip the room-plane test, so projected passes draw with the general
// one.
QuadPipelineId quad_batch_pipeline(const QuadBatch& b, const QuadResources& quad, bool projected) {
    // Tested first, so a full-screen copy ignores its blend mode and shading.
    if (b.kind == BatchKind::FullScreenCopy) return QuadPipelineId::FullViewportRt;
    const QuadPipelineId id = quad_pipeline_for_blend_mode(b.blend_mode);
    if (id != general_pipeline || projected) return id;
    if (b.shading == QuadShading::Solid) return cheaper_or_general(quad, QuadPipelineId::SolidAlpha);
    if (b.shading == QuadShading::Sprite) return cheaper_or_general(quad, QuadPipelineId::SpriteAlpha);
    return id;
}

// As quad_batch_pipeline, for text: alpha-blended glyphs on unprojected passes have their own.
QuadPipelineId glyph_run_pipeline(const GlyphRun& run, const QuadResources& quad, bool projected) {
    const QuadPipelineId id = quad_pipeline_for_blend_mode(run.blend_mode);
    if (id != general_pipeline || projected) return id;
    return cheaper_or_general(quad, QuadPipelineId::GlyphAlpha);
}

// The console's screenshots go onto the flat picture, never onto a room plane.
bool shows_overlays(const PassJob& job) {
    return (job.target == PassTarget::Screen && !job.projected) || job.target == PassTarget::VirtualScreen;
}

// Every built-in pipeline the plan's passes draw with.
QuadPipelineMask pipelines_used(const FramePlan& plan, const QuadResources& quad) {
    // Must make the same choices as the draw functions, which is why both sides call the same
    // helpers. A pipeline left out of this mask is not waited for, and a batch whose pipeline is
    // still null when it is drawn is skipped. A new kind of draw with a built-in pipeline
    // therefore has to be added here too.
    QuadPipelineMask mask = 0;
    for (const PassJob& job : plan.passes) {
        // A pass that draws no segment has no batches to look at, and its segment index is not to
        // be used.
        if (!job.draws_segment()) continue;
        const PassSegment& seg = plan.segments[job.segment];
        for (const DrawBatch& b : seg.batches) {
            if (const auto* q = std::get_if<QuadBatch>(&b)) {
                // Custom shaders have no bit in the mask; draw_quad_batch looks their pipelines up
                // by handle.
                if (q->kind != BatchKind::CustomShader) mask |= pipeline_bit(quad_batch_pipeline(*q, quad, job.projected));
            } else {
                mask |= pipeline_bit(tri_pipeline_for_blend_mode(std::get<MeshBatch>(b).blend_mode));
            }
        }
        for (const GlyphRun& run : seg.glyph_runs) mask |= pipeline_bit(glyph_run_pipeline(run, quad, job.projected));
        // Overlays are drawn outside the batches, so the pipeline encode_segment uses for them is
        // added by hand.
        if (shows_overlays(job) && plan.overlay_count > 0) mask |= pipeline_bit(QuadPipelineId::Alpha);
    }
    return mask;
}

// What a pass has bound, so consecutive batches set only what changes.
struct BoundState {
    // Starts empty for each pass, as WebGPU carries no bindings from one render pass to the next.
    // It stays true only while binding goes through PassContext's setters; a direct call on the
    // pass encoder in the middle of a segment would leave it stale, and a needed call could then
    // be dropped.
    WGPURenderPipeline pipeline = nullptr;
    WGPUBindGroup uniforms = nullptr;
    uint32_t uniform_offset = 0;
    WGPUBindGroup group = nullptr;
    WGPUBuffer slot0 = nullptr;
    WGPUBuffer slot1 = nullptr;
    std::optional<PixelRect> scissor;
};

// Lives for one encode_segment call and holds references into the plan and the state, so neither
// may be replaced meanwhile. uniform_offset is in bytes, not slots.
struct PassContext {
    GpuState& state;
    const FramePlan& plan;
    WGPURenderPassEncoder pass;
    const PassJob& job;
    uint32_t uniform_offset;
    std::vector<Buffer>& frame_buffers;  // kept until the submission
    BoundState bound{};

    void set_pipeline(WGPURenderPipeline p) {
        if (p == bound.pipeline) return;
        wgpuRenderPassEncoderSetPipeline(pass, p);
        bound.pipeline = p;
    }
    void set_uniforms() { set_uniforms_at(uniform_offset); }
    void set_uniforms_at(uint32_t offset) {
        // All slots share one bind group and differ by dynamic offset, so group and offset must
        // both match before the call may be dropped.
        if (bound.uniforms == state.quad.uniform_bg.get() && bound.uniform_offset == offset) return;
        wgpuRenderPassEncoderSetBindGroup(pass, 0, state.quad.uniform_bg.get(), 1, &offset);
        bound.uniforms = state.quad.uniform_bg.get();
        bound.uniform_offset = offset;
    }
    // A draw's uniforms and GPU scissor; none skips it. Projected passes clip per fragment
    // through the slot of the draw's rectangle, inside the eye's viewport.
    std::optional<PixelRect> bind_scissor(const ScissorState& s) {
        // Without a scissor the draw uses the pass's own uniform slot and may fill the whole
        // viewport.
        if (!s.enabled) {
            set_uniforms();
            return job.viewport;
        }
        if (job.projected) {
            const PassSegment& seg = plan.segments[job.segment];
            const auto it = seg.scissor_index.find(s);
            // A rectangle with no slot of its own cannot be clipped in a projected pass, so the
            // draw is skipped rather than shown unclipped.
            if (it == seg.scissor_index.end()) return std::nullopt;
            // Each rectangle has one slot per eye, side by side. With first slot 10, rectangle
            // index 2, two eyes and eye 1, the slot is 10 + 2 * 2 + 1 = 15; with a stride of 256
            // that is byte offset 3840.
            set_uniforms_at((seg.scissor_slot_first + it->second * plan.eye_count + job.eye) * state.quad.uniform_stride);
            return job.viewport;
        }
        set_uniforms();
        // On a flat pass the GPU's scissor does the clipping, so the rectangle is converted with
        // the pass's scale and viewport. An empty result reaches the callers as a skipped draw.
        return scissor_from_clip_rect({s.x, s.y, s.w, s.h}, job.scale[0], job.scale[1], job.viewport.x,
                                      job.viewport.y, job.viewport.width, job.viewport.height);
    }
    void set_group(WGPUBindGroup g) {
        if (g == bound.group) return;
        wgpuRenderPassEncoderSetBindGroup(pass, 1, g, 0, nullptr);
        bound.group = g;
    }
    void set_buffer(uint32_t slot, WGPUBuffer b) {
        // A reference, so that the assignment below updates the record itself. Slot 0 holds
        // vertices and slot 1 instances; a mesh replaces slot 0 alone, so a quad batch after it
        // sets slot 0 again and finds slot 1 still bound.
        WGPUBuffer& current = slot == 0 ? bound.slot0 : bound.slot1;
        if (b == current) return;
        wgpuRenderPassEncoderSetVertexBuffer(pass, slot, b, 0, WGPU_WHOLE_SIZE);
        current = b;
    }
    void set_scissor(const PixelRect& r) {
        // An empty record equals no rectangle, so the first call in a segment always reaches the
        // GPU, even if the pass had its scissor set before the segment began.
        if (bound.scissor == r) return;
        wgpuRenderPassEncoderSetScissorRect(pass, r.x, r.y, r.width, r.height);
        bound.scissor = r;
    }
};

// Picks pipeline and bind group by kind, then draws the shared six-vertex quad once per instance,
// starting at the batch's first_instance in the frame-wide instance buffer. A batch that lacks a
// pipeline or a scissor is left out and the rest of the pass goes on.
void draw_quad_batch(PassContext& c, const QuadBatch& b, WGPUBuffer instances) {
    WGPURenderPipeline pipeline = nullptr;
    WGPUBindGroup group = nullptr;
    switch (b.kind) {
        case BatchKind::Solid:
            pipeline = c.state.quad.pipeline(quad_batch_pipeline(b, c.state.quad, c.job.projected));
            // Solid quads have no texture of their own, so the font's group fills group 1.
            group = c.state.quad.font_bg.get();
            break;
        case BatchKind::Textured:
        case BatchKind::FullScreenCopy:
            pipeline = c.state.quad.pipeline(quad_batch_pipeline(b, c.state.quad, c.job.projected));
            group = texture_group(c.state, b.handle);
            break;
        case BatchKind::CustomShader: {
            // A custom shader draws only when it has not failed, is in this frame's set and has a
            // finished pipeline. Otherwise its batch is skipped without an error, so a shader that
            // is not ready does not hold up the frame.
            if (c.state.failed_shader_handles.count(b.handle) || !c.state.frame_custom_shaders.contains(b.handle))
                return;
            auto it = c.state.ready_shader_pipelines.find(b.handle);
            if (it == c.state.ready_shader_pipelines.end() || !it->second) return;
            pipeline = it->second->get();
            // For this kind, handle names the shader and second_handle the texture.
            group = texture_group(c.state, b.second_handle);
            break;
        }
    }
    if (!pipeline) return;
    const auto scissor = c.bind_scissor(b.scissor);
    if (!scissor) return;
    c.set_pipeline(pipeline);
    c.set_group(group);
    c.set_buffer(0, c.state.quad.quad_verts.get());
    c.set_buffer(1, instances);
    c.set_scissor(*scissor);
    wgpuRenderPassEncoderDraw(c.pass, 6, b.instance_count, 0, b.first_instance);
}

// Every mesh gets a vertex buffer of its own for this frame. The cheap reasons to skip are tested
// before the mesh is expanded, so a skipped mesh makes no buffer.
void draw_mesh_batch(PassContext& c, const MeshBatch& m) {
    if (m.vertices.empty() || m.indices.empty()) return;
    WGPURenderPipeline pipeline = c.state.quad.pipeline(tri_pipeline_for_blend_mode(m.blend_mode));
    if (!pipeline) return;
    const auto scissor = c.bind_scissor(m.scissor);
    if (!scissor) return;
    const std::vector<TriVertex> verts = expand_mesh(m);
    if (verts.empty()) return;
    const uint64_t bytes = verts.size() * sizeof(TriVertex);
    Buffer vb = vertex_buffer(c.state, "tri_verts", bytes);
    // Queue writes take effect before command buffers submitted after them, so the vertices are in
    // place when the pass runs, although the pass is already being recorded.
    wgpuQueueWriteBuffer(c.state.queue.get(), vb.get(), 0, verts.data(), bytes);
    c.set_pipeline(pipeline);
    c.set_group(m.has_texture ? texture_group(c.state, m.texture) : c.state.quad.font_bg.get());
    c.set_buffer(0, vb.get());
    c.set_scissor(*scissor);
    wgpuRenderPassEncoderDraw(c.pass, static_cast<uint32_t>(verts.size()), 1, 0, 0);
    // Kept after the draw is recorded. While it is held, no later mesh can get the same handle,
    // which set_buffer would mistake for a buffer already bound.
    c.frame_buffers.push_back(std::move(vb));
}

}  // namespace

// Collects what the planner needs from the GPU state. The result holds pointers into that state,
// so it must not outlive it.
PlanSettings plan_settings(const GpuState& state) {
    PlanSettings s;
    s.surface_width = state.surface_config.width;
    s.surface_height = state.surface_config.height;
    s.fixed_aspect = state.fixed_aspect;
    s.surface_scale = state.surface_scale;
    s.render_scale = state.pixels_per_logical;
    s.surface_format = state.surface_format;
    s.full_screen_fast_path = state.full_screen_fast_path;
    s.letterbox_color = state.letterbox_color;
    // Seconds since the state was created, on the steady clock, so setting the system clock does
    // not make shader time jump.
    s.time = std::chrono::duration<float>(std::chrono::steady_clock::now() - state.created_at).count();
    s.textures = &state.textures;
    s.render_targets = &state.render_targets;
    s.fill_limit_pixels = frame_fill_budget_pixels(s.surface_width, s.surface_height);
    s.shader_turns = &state.frame_shader_turns;
    s.shader_turn_limit = frame_shader_turn_budget(s.surface_width, s.surface_height);
    // Whichever is smaller: the fixed cap or the number of slots that fit the largest buffer. A
    // limit of 1 MiB with a stride of 256 allows 4096 slots. The max with 1 keeps a stride of 0
    // from dividing by zero.
    s.uniform_slot_limit = std::min<uint64_t>(
        max_frame_uniform_slots, state.max_buffer_bytes / std::max<uint32_t>(1, state.quad.uniform_stride));
    return s;
}

// Does one of three things: nothing when the version is already uploaded, a write of the changed
// rows when the size is the same, or a new texture when there is none or the size differs.
void FrameRenderer::upload_atlas(GpuState& state, GlyphAtlas& atlas) {
    if (m_atlas_texture && atlas.version == m_atlas_version) return;
    // Four bytes per pixel are needed, and writing from a shorter array would read past its end.
    // The stored version stays as it was, so the next frame tries again.
    if (atlas.pixels.size() < uint64_t{atlas.width} * atlas.height * 4) return;
    if (m_atlas_texture && m_atlas_width == atlas.width && m_atlas_height == atlas.height) {
        const auto rows = atlas.dirty_rows;
        // The range is taken and cleared together, so rows marked later start a new range.
        atlas.dirty_rows.reset();
        if (rows && rows->end > rows->first) {
            // The end is cut to the atlas height, and the start is then checked against it. Rows
            // 500 to 600 of a 512-row atlas write 12 rows; a range starting at 512 or later writes
            // none.
            const uint32_t end = std::min(rows->end, atlas.height);
            if (end > rows->first) {
                WGPUTexelCopyTextureInfo dst{};
                dst.texture = m_atlas_texture.get();
                dst.origin = {0, rows->first, 0};
                dst.aspect = WGPUTextureAspect_All;
                // Queue writes need no 256-byte row padding, unlike texture-to-buffer copies, so
                // the rows can be passed tightly packed.
                const WGPUTexelCopyBufferLayout layout{0, atlas.width * 4, end - rows->first};
                const WGPUExtent3D extent{atlas.width, end - rows->first, 1};
                // Start of the first changed row: for row 10 of a 1024-pixel-wide atlas, 10 * 1024
                // * 4 = 40960.
                const size_t offset = size_t{rows->first} * atlas.width * 4;
                wgpuQueueWriteTexture(state.queue.get(), &dst, atlas.pixels.data() + offset,
                                      size_t{end - rows->first} * atlas.width * 4, &layout, &extent);
            }
        }
        m_atlas_version = atlas.version;
        return;
    }
    WGPUTextureDescriptor desc{};
    desc.label = string_view("glyph_atlas");
    desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    desc.dimension = WGPUTextureDimension_2D;
    desc.size = {atlas.width, atlas.height, 1};
    desc.format = WGPUTextureFormat_RGBA8Unorm;
    desc.mipLevelCount = 1;
    desc.sampleCount = 1;
    Texture texture(wgpuDeviceCreateTexture(state.device.get(), &desc));
    WGPUTexelCopyTextureInfo dst{};
    dst.texture = texture.get();
    dst.aspect = WGPUTextureAspect_All;
    const WGPUTexelCopyBufferLayout layout{0, atlas.width * 4, atlas.height};
    const WGPUExtent3D extent{atlas.width, atlas.height, 1};
    wgpuQueueWriteTexture(state.queue.get(), &dst, atlas.pixels.data(), atlas.pixels.size(), &layout, &extent);
    TextureView view(wgpuTextureCreateView(texture.get(), nullptr));
    // The group refers to the new view, so group, view and texture are replaced together; a group
    // left from the old texture would draw glyphs from the wrong picture.
    m_atlas_bg = make_texture_bind_group(state, "glyph_atlas_bg", view.get());
    m_atlas_view = std::move(view);
    m_atlas_texture = std::move(texture);
    m_atlas_width = atlas.width;
    m_atlas_height = atlas.height;
    m_atlas_version = atlas.version;
    // The whole atlas has just been written, so rows still marked need no second upload.
    atlas.dirty_rows.reset();
}

// Quads and glyphs go into separate buffers through the same steps. If either upload fails, the
// error ends the frame before a pass is encoded.
Result<void> FrameRenderer::upload_instances(GpuState& state, const FramePlan& plan) {
    auto upload = [&](Buffer& buffer, uint64_t& capacity, const std::vector<QuadInstance>& list,
                      std::string_view label) -> Result<void> {
        if (list.empty()) return ok();
        const uint64_t need = list.size() * sizeof(QuadInstance);
        // Growth is capped at the device's limit, so extra room alone cannot make an upload fail.
        // With a limit of 256 MiB, a need of 200 that would grow to 300 gets 256; a need of 300
        // also gets 256, which is too small and becomes the error below.
        const uint64_t grown = std::min(grown_instance_buffer_bytes(buffer ? capacity : 0, need), state.max_buffer_bytes);
        if (grown < need)
            return Error::msg("{} {} bytes pass the GPU's buffer limit of {}", label, need, state.max_buffer_bytes);
        if (!buffer || grown != capacity) {
            // A buffer Dawn refused is never kept: every frame drawn with it would be refused.
            buffer = TRY(create_checked(state.wait_instance.get(), state.device.get(),
                                        [&] { return vertex_buffer(state, label, grown); }));
            // Reached only once creation has succeeded; after a failure the old buffer and its
            // capacity still belong together.
            capacity = grown;
        }
        wgpuQueueWriteBuffer(state.queue.get(), buffer.get(), 0, list.data(), need);
        return ok();
    };
    TRY(upload(m_instances, m_instance_bytes, plan.quad_instances, "instances"));
    TRY(upload(m_glyph_instances, m_glyph_bytes, plan.glyph_instances, "glyph_instances"));
    return ok();
}

// Writes every uniform block of the plan in one go, first making the buffer anew if the slot count
// has to change. A frame whose bytes equal those already written costs no GPU write.
Result<void> FrameRenderer::upload_uniforms(GpuState& state, const FramePlan& plan) {
    QuadResources& q = state.quad;
    const uint64_t slots = grown_uniform_slots(q.uniform_slots, plan.uniforms.size());
    if (slots != q.uniform_slots) {
        const uint64_t bytes = slots * q.uniform_stride;
        if (bytes > state.max_buffer_bytes)
            return Error::msg("{} uniform slots pass the GPU's buffer limit of {} bytes", plan.uniforms.size(),
                              state.max_buffer_bytes);
        WGPUBufferDescriptor desc{};
        desc.label = string_view("uniforms");
        desc.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
        desc.size = bytes;
        Buffer buffer = TRY(create_checked(state.wait_instance.get(), state.device.get(),
                                           [&] { return Buffer(wgpuDeviceCreateBuffer(state.device.get(), &desc)); }));
        WGPUBindGroupEntry entry{};
        entry.buffer = buffer.get();
        // The binding covers one block, not the whole buffer; the dynamic offset given at each
        // bind picks the slot.
        entry.size = sizeof(Uniforms);
        // A bind group stays tied to the buffer it was made with, so it is made again whenever the
        // buffer is.
        q.uniform_bg = make_quad_bind_group(state.device.get(), q, q.uniform_bgl.get(), "uniform_bg", entry);
        q.uniforms = std::move(buffer);
        q.uniform_slots = static_cast<uint32_t>(slots);
        // Nothing has been written to the new buffer yet. If the old record stayed, the comparison
        // below could skip the first write and leave the slots zero.
        q.written_uniforms.clear();
    }
    if (plan.uniforms.empty()) return ok();
    // Only custom shaders read the time; without one it stays 0, so a frame like the last one
    // writes nothing.
    bool custom_shaders = false;
    for (const PassSegment& seg : plan.segments)
        for (const DrawBatch& b : seg.batches)
            if (const auto* qb = std::get_if<QuadBatch>(&b); qb && qb->kind == BatchKind::CustomShader)
                custom_shaders = true;
    // One write of the whole slot range; the gaps between blocks stay zero.
    std::vector<uint8_t> bytes(plan.uniforms.size() * q.uniform_stride, 0);
    for (size_t i = 0; i < plan.uniforms.size(); ++i) {
        // A copy, so zeroing the time leaves the plan as it was.
        Uniforms block = plan.uniforms[i];
        if (!custom_shaders) block.time = 0;
        // Blocks start at multiples of the stride: with a stride of 256, block 2 begins at byte
        // 512.
        std::memcpy(bytes.data() + i * q.uniform_stride, &block, sizeof(Uniforms));
    }
    // It is enough that the start of the last write matches. After a frame of 5 slots, a frame
    // with the same first 3 writes nothing, and the record keeps all 5.
    if (q.written_uniforms.size() >= bytes.size() && std::equal(bytes.begin(), bytes.end(), q.written_uniforms.begin()))
        return ok();
    wgpuQueueWriteBuffer(state.queue.get(), q.uniforms.get(), 0, bytes.data(), bytes.size());
    q.written_uniforms = std::move(bytes);
    return ok();
}

// Each size is zeroed along with its buffer, so the next upload starts from nothing. The missing
// atlas texture also gets upload_atlas past its version check, though the version has not changed.
void FrameRenderer::make_frame_state_anew(GpuState& state) {
    m_instances.reset();
    m_instance_bytes = 0;
    m_glyph_instances.reset();
    m_glyph_bytes = 0;
    m_atlas_texture.reset();  // uploaded again whole
    m_atlas_bg.reset();
    m_atlas_view.reset();
    state.quad.uniform_slots = 0;  // made again at the next upload
    state.quad.written_uniforms.clear();
}

// Defaulted here, where VirtualScreen is a complete type, as destroying m_virtual_screen requires.
FrameRenderer::FrameRenderer() = default;
FrameRenderer::~FrameRenderer() = default;

// Creates the flat picture's screen when a headset frame first has flat content, then sizes its
// texture and writes the eye matrices for this frame. On other frames it returns whatever exists,
// possibly null, without updating it, so the caller must check for flat content itself.
VirtualScreen* FrameRenderer::prepare_virtual_screen(GpuState& state, const FramePlan& plan) {
    if (!plan.headset || !plan.headset->flat_content) return m_virtual_screen.get();
    if (!m_virtual_screen && !m_virtual_screen_failed) {
        auto made = VirtualScreen::create(state);
        if (made.ok()) {
            m_virtual_screen = std::move(*made);
        } else {
            // Remembered so that creation is not tried, and the warning not logged, on every later
            // frame.
            m_virtual_screen_failed = true;
            log::warn(log_target, "headset frames show no flat picture: {}", made.error().to_string());
        }
    }
    if (!m_virtual_screen) return nullptr;
    const HeadsetPlan& h = *plan.headset;
    m_virtual_screen->ensure_texture(state, h.texture_size[0], h.texture_size[1], h.levels);
    m_virtual_screen->write_eye_uniforms(state, h.screen_matrices, h.screen_size);
    return m_virtual_screen.get();
}

namespace {

std::string_view pass_label(const PassJob& job) {
    switch (job.target) {
        case PassTarget::RenderTarget: return "rt_pass";
        case PassTarget::ScreenMip: return "screen_mip";
        case PassTarget::EyeScreen: return "eye_screen";
        case PassTarget::EyeClear: return "eye_clear";
        case PassTarget::Screen:
        case PassTarget::VirtualScreen: break;
    }
    return "screen_pass";
}

}  // namespace

// Does nothing without a surface or when the frame's texture is already held, so it may be called
// ahead of render_frame; encode_and_submit then takes over what was acquired.
Result<void> acquire_frame_surface(GpuState& state) {
    if (!state.surface || state.frame_surface_view) return ok();
    state.frame_surface_texture = TRY(acquire_surface_texture(state));
    state.frame_surface_view = TextureView(wgpuTextureCreateView(state.frame_surface_texture.get(), nullptr));
    return ok();
}

// Plans, waits for pipelines, then encodes inside an error scope. An error means this frame was
// not drawn; the renderer stays usable and the next call starts over with a new plan.
Result<void> FrameRenderer::render_frame(GpuState& state, std::span<const gpu::DrawOp> ops, bool overlays_visible,
                                         FontTable& fonts, GlyphAtlas& atlas, uint32_t default_font,
                                         float console_slide, bool offscreen, const XrEyeViews* eyes) {
    const auto t0 = std::chrono::steady_clock::now();
    ++m_frame_count;

    PlanSettings settings = plan_settings(state);
    if (eyes && !eyes->eyes.empty()) {
        // 0 means not asked yet. The answer is kept as at least 1, so the device is asked once; if
        // the query fails, the planner's default is used from then on.
        if (m_max_texture_side == 0) {
            WGPULimits limits{};
            m_max_texture_side = wgpuDeviceGetLimits(state.device.get(), &limits) == WGPUStatus_Success
                                     ? std::max<uint32_t>(1, limits.maxTextureDimension2D)
                                     : settings.max_texture_side;
        }
        settings.eyes = eyes;
        settings.max_texture_side = m_max_texture_side;
    }
    std::vector<OverlayPlacement> overlays;
    if (overlays_visible) {
        overlays.reserve(m_overlays.size());
        // Placements keep the order of m_overlays, because encode_segment pairs overlay instances
        // with their textures by position.
        for (const auto& o : m_overlays) overlays.push_back(o.placement);
        settings.overlays = overlays;
        settings.overlays_visible = true;
        settings.console_slide = console_slide;
    }
    settings.warnings = &m_plan_warnings;
    settings.now = t0;
    TextResources text{&fonts, &atlas, default_font};
    // Planning is given the atlas as well, so the atlas is uploaded only afterwards, in
    // encode_and_submit.
    m_last_plan = plan_frame(ops, settings, text);
    const FramePlan& plan = m_last_plan;
    const auto t1 = std::chrono::steady_clock::now();

    // The first frame that draws with a pipeline still compiling waits for it here, bounded.
    take_finished_pipelines(state.quad, state.wait_instance.get());
    const QuadPipelineMask needed = pipelines_used(plan, state.quad);
    Result<void> ready = ensure_pipelines(state.quad, state.device.get(), state.wait_instance.get(), needed);
    // One of the cheaper pipelines that failed leaves its batches to the general one.
    if (!ready.ok() && (needed & first_pipelines)) {
        // Asks again after the failure, since cheaper_or_general may now answer differently. If
        // the mask comes out the same there is nothing to fall back on, and the first error
        // stands.
        const QuadPipelineMask instead = pipelines_used(plan, state.quad);
        if (instead != needed)
            ready = ensure_pipelines(state.quad, state.device.get(), state.wait_instance.get(), instead);
    }
    TRY_CTX(std::move(ready), "drawing frame {}", m_frame_count);
    const VirtualScreen* screen = prepare_virtual_screen(state, plan);
    // A screen can still hold a texture from an earlier frame, so this frame must have flat
    // content of its own before the screen is drawn.
    const bool screen_ready = screen && screen->has_texture() && plan.headset && plan.headset->flat_content;

    // Everything from the uploads to the submission in one scope: a frame Dawn refuses makes the
    // renderer's buffers anew, so the next frame draws again.
    wgpuDevicePushErrorScope(state.device.get(), WGPUErrorFilter_Validation);
    // The result is held rather than returned at once, so the scope pushed above is popped after a
    // failure too.
    Result<void> drawn = encode_and_submit(state, plan, atlas, offscreen, screen, screen_ready);
    auto refused = pop_error_scope(state.wait_instance.get(), state.device.get());
    if (!drawn) {
        if (state.warnings.resource_failed.allow())
            log::warn(log_target, "frame {} was not drawn: {}{}", m_frame_count, drawn.error(),
                      state.warnings.resource_failed.held_back_note());
    } else if (refused && *refused) {
        if (state.warnings.frame_refused.allow())
            log::warn(log_target, "frame {} was refused by the GPU: {}; its buffers are made anew{}", m_frame_count,
                      core::loggable_text(**refused, max_logged_refusal_bytes), state.warnings.frame_refused.held_back_note());
        make_frame_state_anew(state);
        // The commands had already been submitted by then, but the caller must not take the frame
        // as shown.
        drawn = Error::msg("the GPU refused the frame");
    }
    const auto t2 = std::chrono::steady_clock::now();
    m_cpu_times.plan_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    // Counted from the end of planning, so waiting for pipelines and for the GPU's verdict is
    // included.
    m_cpu_times.encode_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    return drawn;
}

// Uploads, picks the target, then records one render pass per job. The uploads come first, so if
// one fails, a surface texture already acquired stays in the state for the next frame.
Result<void> FrameRenderer::encode_and_submit(GpuState& state, const FramePlan& plan, GlyphAtlas& atlas, bool offscreen,
                                              const VirtualScreen* screen, bool screen_ready) {
    upload_atlas(state, atlas);
    TRY(upload_instances(state, plan));
    TRY(upload_uniforms(state, plan));

    // The frame target, first match wins: offscreen, else the window surface.
    Texture surface_texture;
    TextureView surface_view;
    WGPUTextureView target = nullptr;
    const bool to_offscreen = offscreen || !state.surface;
    if (to_offscreen) {
        target = ensure_headless_target(state);
        // The target is about to be drawn over, so pixels kept from an earlier readback would no
        // longer match it.
        state.readback_pixels.reset();
    } else {
        if (!state.frame_surface_view) TRY(acquire_frame_surface(state));
        // Moved out of the state, so the next frame acquires its own texture, while these locals
        // keep this one alive until the frame is finished.
        surface_texture = std::move(state.frame_surface_texture);
        surface_view = std::move(state.frame_surface_view);
        target = surface_view.get();
    }
    state.frame_clock_start = std::chrono::steady_clock::now();

    CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(state.device.get(), nullptr));
    // Declared outside the loop so that mesh buffers from every pass last until finish_frame has
    // submitted them.
    std::vector<Buffer> frame_buffers;
    FrameTimestamps timestamps(state, m_timing);
    for (const PassJob& job : plan.passes) {
        WGPUTextureView view = target;
        switch (job.target) {
            case PassTarget::RenderTarget: {
                auto it = state.render_targets.find(plan.segments[job.segment].render_target);
                // A target that is gone or cannot be drawn to loses its pass; the continue goes on
                // to the next job.
                if (it == state.render_targets.end() || !it->second.view || !it->second.is_render_target) continue;
                view = it->second.view->get();
                break;
            }
            case PassTarget::VirtualScreen:
            case PassTarget::ScreenMip:
                if (!screen_ready) continue;
                // Mip passes write their own level, while the flat picture itself goes into level
                // 0.
                view = screen->level_view(job.target == PassTarget::ScreenMip ? job.mip_level : 0);
                if (!view) continue;
                break;
            case PassTarget::Screen:
            case PassTarget::EyeScreen:
            case PassTarget::EyeClear: break;
        }
        WGPURenderPassColorAttachment color{};
        color.view = view;
        color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
        // Load keeps what earlier passes left in the view, so several passes can build up one
        // picture.
        color.loadOp = job.load == LoadOp::Clear ? WGPULoadOp_Clear : WGPULoadOp_Load;
        color.storeOp = WGPUStoreOp_Store;
        color.clearValue = {job.clear_color[0], job.clear_color[1], job.clear_color[2], job.clear_color[3]};
        WGPURenderPassDescriptor rp{};
        const std::string_view label = pass_label(job);
        rp.label = string_view(label);
        rp.colorAttachmentCount = 1;
        rp.colorAttachments = &color;
        // The frame's time runs from its first pass on the frame target to its last.
        if (view == target) rp.timestampWrites = timestamps.next_screen_pass();
        RenderPass pass(wgpuCommandEncoderBeginRenderPass(encoder.get(), &rp));
        if (job.set_viewport) {
            wgpuRenderPassEncoderSetViewport(pass.get(), float(job.viewport.x), float(job.viewport.y),
                                             float(job.viewport.width), float(job.viewport.height), 0, 1);
            // An eye's passes keep to its rectangle even where they draw nothing of their own.
            if (plan.headset)
                wgpuRenderPassEncoderSetScissorRect(pass.get(), job.viewport.x, job.viewport.y, job.viewport.width,
                                                    job.viewport.height);
        }
        if (job.target == PassTarget::ScreenMip) screen->draw_mip(pass.get(), job.mip_level);
        // screen_ready already implies that the plan has a headset, so the pointer may be
        // followed. The eye is checked against the number of matrices written for this frame.
        if (job.target == PassTarget::EyeScreen && screen_ready && job.eye < plan.headset->screen_matrices.size())
            screen->draw_eye(pass.get(), job.eye);
        if (job.draws_segment()) encode_segment(state, plan, job, pass.get(), frame_buffers);
        wgpuRenderPassEncoderEnd(pass.get());
    }
    finish_frame(state, std::move(encoder), to_offscreen ? Present::No : Present::Yes, timestamps, m_timing);
    // Marked after the submission, so a readback finds a finished frame waiting.
    if (to_offscreen) mark_headless_frame_rendered(state);
    return ok();
}

// Later draws cover earlier ones, so the order here is what the viewer sees: batches at the
// bottom, then overlays, then text.
void FrameRenderer::encode_segment(GpuState& state, const FramePlan& plan, const PassJob& job,
                                   WGPURenderPassEncoder pass, std::vector<Buffer>& frame_buffers) {
    const PassSegment& seg = plan.segments[job.segment];
    PassContext c{state, plan, pass, job, job.uniform_offset_slot * state.quad.uniform_stride, frame_buffers};
    for (const DrawBatch& b : seg.batches) {
        if (const auto* q = std::get_if<QuadBatch>(&b)) {
            if (m_instances) draw_quad_batch(c, *q, m_instances.get());
        } else {
            draw_mesh_batch(c, std::get<MeshBatch>(b));
        }
    }
    if (shows_overlays(job) && plan.overlay_count > 0 && m_instances) {
        c.set_pipeline(state.quad.pipeline(QuadPipelineId::Alpha));
        c.set_uniforms();
        c.set_buffer(0, state.quad.quad_verts.get());
        c.set_buffer(1, m_instances.get());
        c.set_scissor(job.viewport);
        // Bounded by both the plan and the current list. An overlay without a texture is skipped
        // but keeps its place: with first_overlay_instance 40, skipping overlay 1 still leaves
        // overlay 2 with instance 42.
        for (uint32_t i = 0; i < plan.overlay_count && i < m_overlays.size(); ++i) {
            if (!m_overlays[i].bind_group) continue;
            c.set_group(m_overlays[i].bind_group->get());
            wgpuRenderPassEncoderDraw(pass, 6, 1, 0, plan.first_overlay_instance + i);
        }
    }
    if (!seg.glyph_runs.empty() && m_glyph_instances && m_atlas_bg) {
        c.set_buffer(0, state.quad.quad_verts.get());
        c.set_group(m_atlas_bg.get());
        // Replaces the quad instances in slot 1, because glyph runs count their first_instance
        // within the glyph buffer.
        c.set_buffer(1, m_glyph_instances.get());
        for (const GlyphRun& run : seg.glyph_runs) {
            const auto scissor = c.bind_scissor(run.scissor);
            if (!scissor) continue;
            c.set_pipeline(state.quad.pipeline(glyph_run_pipeline(run, state.quad, c.job.projected)));
            c.set_scissor(*scissor);
            wgpuRenderPassEncoderDraw(pass, 6, run.instance_count, 0, run.first_instance);
        }
    }
}

}  // namespace quorvane::gpu
