/*
 * Builds a GPU state that has no window surface, and manages the offscreen texture its frames are
 * drawn into. The size in surface_config drives everything: a resize changes it and drops whatever
 * was made for the old size, and ensure_headless_target creates the texture again when it is next
 * asked for. After a frame is submitted, mark_headless_frame_rendered flags it as pending. The
 * scale is recomputed with each accepted resize, and guest_window_size reports it to the guests.
 */
#include "gpu/headless.h"

#include <cmath>
#include <limits>

#include "core/log.h"
#include "gpu/device.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";
constexpr float fixed_aspect_ratio = 1.6f;
constexpr uint32_t logical_width = 1280;
constexpr uint32_t logical_height = 800;

// Rounds half away from zero and saturates into u32 (NaN and negatives give 0).
uint32_t saturating_u32(float v) {
    v = std::round(v);
    // Written as a negation so that NaN, which fails every ordered comparison, also ends here.
    if (!(v > 0.0f)) return 0;
    // This is the largest float below 2^32. Converting a float of 2^32 or more to uint32_t would
    // be undefined, so the cast must stay behind this test.
    if (v >= 4294967040.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

}  // namespace

float render_scale(uint32_t width, uint32_t height, bool fixed_aspect, float surface_scale) {
    const float w = static_cast<float>(std::max<uint32_t>(1, width));
    if (fixed_aspect) {
        const float h = static_cast<float>(std::max<uint32_t>(1, height));
        const float r = w / h;
        float content = w;
        // Only a target wider than 1.6 is narrowed to its content: 1920x1080 gives 1080 * 1.6 =
        // 1728 pixels and a scale of 1.35. Within 0.001 of the ratio, as with 2561x1600, the full
        // width counts.
        if (r > fixed_aspect_ratio && std::fabs(r - fixed_aspect_ratio) >= 0.001f)
            content = std::min(w, static_cast<float>(saturating_u32(std::max(std::round(h * fixed_aspect_ratio), 1.0f))));
        return content / static_cast<float>(logical_width);
    }
    // The logical width is rounded to whole units first, so the result can differ slightly from
    // surface_scale: 1001 pixels at 1.5 make 667 units and a scale of about 1.5007.
    const uint32_t logical = saturating_u32(w / std::max(surface_scale, 0.001f));
    return w / static_cast<float>(std::max<uint32_t>(1, logical));
}

GuestWindowSize guest_window_size(const GpuState& state) {
    GuestWindowSize size;
    // With a fixed aspect the guests keep the default 1280x800, whatever the target's size.
    // Otherwise 1920x1080 at a surface scale of 1.5 is reported as 1280x720.
    if (!state.fixed_aspect) {
        const float scale = std::max(state.surface_scale, 0.001f);
        size.width = std::max<uint32_t>(1, saturating_u32(std::max(1.0f, float(state.surface_config.width)) / scale));
        size.height = std::max<uint32_t>(1, saturating_u32(std::max(1.0f, float(state.surface_config.height)) / scale));
    }
    const float ppl = state.pixels_per_logical;
    size.scale = (ppl > 0.0f && std::isfinite(ppl)) ? ppl : 1.0f;
    return size;
}

Result<void> create_headless_gpu(std::unique_ptr<GpuState>& slot, const HeadlessSettings& settings) {
    if (slot) return ok();
    // The instance is released when this returns; the state keeps its own reference for waits.
    Instance instance = TRY(create_instance());
    Adapter adapter = TRY(request_adapter(instance.get(), nullptr));
    if (!adapter) return Error::msg("no suitable GPU adapter for headless rendering");
    const AdapterDescription info = TRY(describe_adapter(adapter.get()));
    log::info(log_target, "[gpu] headless adapter: name='{}' backend={} type={} driver='{}'", info.name,
              backend_name(info.backend), adapter_type_name(info.type), info.driver);
    DeviceParts device = TRY(request_device(instance.get(), adapter.get()));
    auto state = TRY(create_gpu(Instance(), Surface(), std::move(adapter), std::move(device), settings.policy));
    // Must be set before the scale is computed here and before the resize below, since both read
    // it.
    state->fixed_aspect = settings.fixed_aspect;
    state->pixels_per_logical = render_scale(state->surface_config.width, state->surface_config.height,
                                             state->fixed_aspect, state->surface_scale);
    if (settings.letterbox_color) state->letterbox_color = *settings.letterbox_color;
    if (settings.requested_size)
        resize_headless_target(*state, (*settings.requested_size)[0], (*settings.requested_size)[1]);
    // The slot is filled only after every step that can fail, which keeps it empty on an early
    // return.
    slot = std::move(state);
    return ok();
}

void resize_headless_target(GpuState& state, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || state.surface) return;
    SurfaceConfig& config = state.surface_config;
    if (config.width == width && config.height == height) return;
    log::info(log_target, "headless resize {}x{} -> {}x{}", config.width, config.height, width, height);
    config.width = width;
    config.height = height;
    state.headless_view.reset();
    state.headless_target.reset();
    state.headless_frame_pending = false;
    state.readback_pixels.reset();
    state.readback_staging.buffer.reset();  // sized for the old target
    state.pixels_per_logical = render_scale(width, height, state.fixed_aspect, state.surface_scale);
}

WGPUTextureView ensure_headless_target(GpuState& state) {
    const SurfaceConfig& config = state.surface_config;
    if (state.headless_target && (wgpuTextureGetWidth(state.headless_target.get()) != config.width ||
                                  wgpuTextureGetHeight(state.headless_target.get()) != config.height)) {
        state.headless_view.reset();
        state.headless_target.reset();
        state.headless_frame_pending = false;
        state.readback_pixels.reset();
        state.readback_staging.buffer.reset();
    }
    if (!state.headless_target) {
        WGPUTextureDescriptor desc{};
        desc.label = string_view("headless_screen");
        desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
        desc.dimension = WGPUTextureDimension_2D;
        desc.size = {std::max<uint32_t>(1, config.width), std::max<uint32_t>(1, config.height), 1};
        desc.format = state.surface_format;
        desc.mipLevelCount = 1;
        desc.sampleCount = 1;
        state.headless_target = Texture(wgpuDeviceCreateTexture(state.device.get(), &desc));
        state.headless_view = TextureView(wgpuTextureCreateView(state.headless_target.get(), nullptr));
    }
    // The state keeps ownership of the view, so the returned handle is good only until the target
    // is next dropped.
    return state.headless_view.get();
}

void mark_headless_frame_rendered(GpuState& state) {
    state.headless_frame_pending = true;
    // Pixels read back earlier belong to the previous frame and must not pass for this one.
    state.readback_pixels.reset();
}

}  // namespace quorvane::gpu
