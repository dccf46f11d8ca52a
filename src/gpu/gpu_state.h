#pragma once
// The App's GPU state: device and queue, an optional window surface, the quad renderer's fixed
// resources and the GPU caches of guest handles. Frame thread only; it has no lock.
#include <array>
#include <atomic>
#include <map>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/log_rate.h"
#include "gpu/background_worker.h"
#include "gpu/gpu_objects.h"
#include "gpu/pipelines.h"

namespace quorvane::gpu {

// Chosen once by the desktop front end, before the first GPU state exists.
enum class SurfaceColorPolicy : uint8_t {
    ModernLinear = 0,   // sRGB surface where offered; blending in linear light
    LegacyEncoded = 1,  // plain 8-bit surface; blending on gamma-encoded values
};
std::string_view policy_name(SurfaceColorPolicy);

// Shared with the device callbacks, which may run after a failed wait has returned; the GPU
// state outlives the device it watches, so the callbacks never see it dangling.
struct DeviceEvents {
    std::atomic<bool> lost{false};
};

// The surface configuration, kept without a surface too: then its size and format describe the
// offscreen target.
struct SurfaceConfig {
    WGPUTextureUsage usage = WGPUTextureUsage_RenderAttachment;
    WGPUTextureFormat format = WGPUTextureFormat_Undefined;
    uint32_t width = 1280;
    uint32_t height = 800;
    // The window's own size; larger than width × height when the surface was cut down to the
    // device's largest texture (configure_surface).
    uint32_t window_width = 0;
    uint32_t window_height = 0;
    WGPUPresentMode present_mode = WGPUPresentMode_Fifo;
    uint32_t desired_maximum_frame_latency = 2;
    WGPUCompositeAlphaMode alpha_mode = WGPUCompositeAlphaMode_Auto;
};

// The frame readback's mappable copy target, kept for the next screenshot of the same size:
// a fresh 4 MB mappable buffer costs far more than the copy itself.
struct ReadbackStaging {
    Buffer buffer;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t allocations = 0;  // buffers created over the state's life, for tests and benchmarks
};

// A guest shader's module being made on the shader worker (custom_shaders.h).
class GuestModuleJob;

// A custom-shader pipeline whose creation has not been taken over yet: first its module, made on
// the shader worker, then the pipeline, compiled on Dawn's threads. The builder looks at it again
// each frame, waiting a bounded time, until Dawn has answered.
struct PendingShaderPipeline {
    std::shared_ptr<GuestModuleJob> module;
    std::shared_ptr<AsyncPipeline> pipeline;  // once the module is made
};

// A compute pipeline being compiled on Dawn's threads; the compute pass owns its meaning.
struct ComputePipelineCreation;

// Where one frame's start and end timestamps are read back. Several exist so a frame can write
// its timestamps while the readbacks of earlier frames are still in flight: a frame the GPU or
// Dawn finishes late still gets its sample, only later.
struct TimestampSlot {
    Buffer staging;  // mapped for reading once the frame's copy into it is done
    // The byte shared with the mapping callback (a TimestampReadback).
    std::shared_ptr<std::atomic<uint8_t>> readback = std::make_shared<std::atomic<uint8_t>>(0);
    WGPUFuture mapped{};  // the mapping's completion while one is requested
    uint64_t frame = 0;   // the frame whose timestamps the slot holds
    bool stalled = false; // a frame waited for this mapping in vain; none waits for it again
};
// Frames in flight, plus the frames whose mappings Dawn has not reported yet, plus one.
constexpr uint32_t timestamp_slot_count = 4;
constexpr uint32_t timestamp_query_count = 2 * timestamp_slot_count;
constexpr uint64_t timestamp_pair_bytes = 2 * sizeof(uint64_t);
// A query resolve must start on a 256-byte boundary.
constexpr uint64_t timestamp_resolve_stride = 256;
constexpr uint64_t timestamp_resolve_bytes = timestamp_resolve_stride * timestamp_slot_count;

// A guest shader a frame runs: a custom shader's handle, or a compute shader's.
struct FrameGuestShader {
    bool compute = false;
    uint32_t handle = 0;
    bool operator==(const FrameGuestShader&) const = default;
};

// A submitted frame the GPU may still be drawing.
struct FrameInFlight {
    WGPUFuture done{};
    uint64_t number = 0;
    std::chrono::steady_clock::time_point submitted;
    std::vector<std::string> shaders;  // the guest shaders it runs, at most max_named_frame_shaders
    bool outlived_wait = false;        // a frame step waited for it in vain; none waits for it again
    // The guest shaders it runs (at most max_retired_frame_shaders), for retiring them when it
    // holds the GPU too long; since when it has been the oldest frame in flight, once known.
    std::vector<FrameGuestShader> guest_shaders;
    std::optional<std::chrono::steady_clock::time_point> oldest_since;
    bool shaders_retired = false;
};
constexpr size_t max_named_frame_shaders = 4;
constexpr size_t max_retired_frame_shaders = 64;

// Warnings that frames repeat, each kind said at most once a second.
struct GpuWarnings {
    core::LogRate missing_shader;   // custom-shader quads naming no live shader
    core::LogRate compute_refused;  // dispatches the device would refuse
    core::LogRate compute_budget;   // dispatches past the frame's invocation budget
    core::LogRate frame_dropped;    // frames not drawn while the GPU still draws an older one
    core::LogRate shader_budget;    // custom shaders past the frame's count of distinct ones
    core::LogRate frame_refused;    // frames Dawn refused, whose state is then made anew
    core::LogRate resource_failed;  // textures and buffers Dawn could not make
};

struct GpuState {
    GpuState() = default;
    GpuState(const GpuState&) = delete;
    GpuState& operator=(const GpuState&) = delete;

    // Declared first, destroyed last: Dawn's callbacks and bounded waits need them until the
    // device is gone.
    std::shared_ptr<DeviceEvents> device_events;
    Instance wait_instance;  // futures are waited on here, also when `instance` is absent

    Instance instance;  // absent for a windowless state
    SurfaceConfig surface_config;
    WGPUTextureFormat surface_format = WGPUTextureFormat_Undefined;
    SurfaceColorPolicy color_policy = SurfaceColorPolicy::ModernLinear;
    Device device;
    Queue queue;
    // After the device, so it goes first: Dawn crashes releasing a configured surface whose
    // device is already gone.
    Surface surface;  // absent for a windowless state
    WGPUBackendType adapter_backend = WGPUBackendType_Undefined;
    uint32_t min_uniform_offset_alignment = 256;
    // The device's limits that guest drawing meets.
    uint64_t max_buffer_bytes = uint64_t{256} << 20;
    uint32_t max_texture_side = 8192;
    uint32_t max_compute_invocations_per_workgroup = 256;
    // Other threads may call the device: guest shader modules are then made on the shader worker.
    bool threaded_device = false;
    std::unique_ptr<BackgroundWorker> shader_worker;  // started by the first guest shader

    QuadResources quad;

    std::array<float, 4> letterbox_color{0.0f, 0.0f, 0.0f, 1.0f};
    // A sprite that copies a surface-sized render target onto the whole screen draws through
    // its own pipeline. create_gpu turns it on.
    bool full_screen_fast_path = false;
    bool fixed_aspect = false;
    float surface_scale = 1.0f;  // surface pixels per logical unit's worth of window scale
    float surface_clamp = 1.0f;  // surface pixels per window pixel: below 1 only when cut down
    float pixels_per_logical = 1.0f;

    bool timestamps_enabled = false;
    float timestamp_period_ns = 0.0f;
    QuerySet timestamp_queries;  // a start and an end query per slot
    Buffer timestamp_resolve;    // each slot's pair at its own aligned offset
    std::array<TimestampSlot, timestamp_slot_count> timestamp_slots;
    // Each submitted frame not yet seen finished, oldest first.
    std::deque<FrameInFlight> frames_in_flight;
    uint64_t last_submitted_frame = 0;  // the number of the newest frame tracked
    // The guest shaders the frame being encoded runs, named for the warning of a frame that
    // outlives its wait; the frame's end moves them into its record.
    std::vector<std::string> frame_shaders;
    std::vector<FrameGuestShader> frame_guest_shaders;  // the same, for retiring them
    bool timestamp_conversion_made = false;
    // A software rasteriser's present waits for the frame to be drawn, which a guest's shader can
    // make minutes: its frames are presented once drawn (finish_frame), the present of one the
    // GPU is still on put off until it is.
    bool presents_wait_for_drawing = false;
    std::optional<uint64_t> deferred_present;  // the frame whose present waits
    // The surface texture and view taken for the frame being drawn (acquire_frame_surface),
    // until its render takes them.
    Texture frame_surface_texture;
    TextureView frame_surface_view;
    uint64_t settled_frames = 0;  // frame steps settled so far

    std::chrono::steady_clock::time_point created_at;
    std::chrono::steady_clock::time_point frame_clock_start;

    std::unordered_map<uint32_t, GpuTexture> textures;  // guest textures
    std::vector<uint32_t> uploaded_texture_handles;     // drained by the next texture step
    std::unordered_map<uint32_t, GpuTexture> render_targets;  // and compute colour textures
    std::unordered_map<uint32_t, ComputeStateTexture> compute_state_textures;
    std::unordered_map<uint32_t, std::shared_ptr<RenderPipeline>> ready_shader_pipelines;
    std::unordered_map<uint32_t, PendingShaderPipeline> pending_shader_pipelines;
    std::unordered_set<uint32_t> failed_shader_handles;
    // The custom shaders the frame being built draws, each with the turns one invocation of it
    // may take: the render plan weighs their pixels by them.
    std::unordered_map<uint32_t, uint32_t> frame_shader_turns;
    // The custom shaders the frame being drawn may draw with: the first
    // max_custom_shaders_per_frame distinct ones it names.
    std::unordered_set<uint32_t> frame_custom_shaders;

    // Compute, all by guest handle: pipelines ready, compiling or failed; the one layout and
    // parameter buffer; bind groups by (state_in, state_out, color_out).
    std::unordered_map<uint32_t, std::shared_ptr<ComputePipeline>> compute_pipelines;
    std::unordered_map<uint32_t, std::shared_ptr<ComputePipelineCreation>> pending_compute_pipelines;
    std::unordered_set<uint32_t> failed_compute_shaders;
    BindGroupLayout compute_layout;
    PipelineLayout compute_pipeline_layout;
    Buffer compute_params;
    std::map<std::array<uint32_t, 3>, BindGroup> compute_bind_groups;
    uint32_t max_compute_workgroups_per_dimension = 0;  // read from the device on first need
    // How long one frame waits, in all, for guest pipelines still compiling; those not ready
    // are looked at again next frame. 0 takes over none this frame, however far Dawn got: tests
    // set it to see a pending pipeline's quads skipped.
    std::chrono::nanoseconds guest_pipeline_wait = std::chrono::milliseconds(500);

    GpuWarnings warnings;

    Texture headless_target;
    TextureView headless_view;
    bool headless_frame_pending = false;
    std::optional<std::vector<uint8_t>> readback_pixels;
    ReadbackStaging readback_staging;

    bool device_lost() const { return device_events && device_events->lost.load(); }
};

}  // namespace quorvane::gpu
