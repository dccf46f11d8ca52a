/*
 * Turns CPU pixels into sampled GPU textures with their mip levels and keeps them in
 * state.textures by handle. An upload checks the pixels, builds the smaller levels, creates the
 * texture, queues one write per level, then makes the view and bind group; the map entry is added
 * last, so a refused upload leaves no entry and a later call tries again. An entry stays as it was
 * first uploaded until it is released.
 */
#include "gpu/texture_cache.h"

#include <chrono>
#include <cstdlib>

#include "core/log.h"
#include "core/result.h"
#include "gpu/device.h"
#include "gpu/mip_chain.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";

// Rows are tightly packed at w * 4 bytes, so `bytes` must hold at least w * h * 4; anything beyond
// that is ignored. The queue copies the data during the call, so the caller may free it
// afterwards.
void write_level(WGPUQueue queue, WGPUTexture texture, uint32_t level, uint32_t w, uint32_t h,
                 std::span<const uint8_t> bytes) {
    WGPUTexelCopyTextureInfo dst{};
    dst.texture = texture;
    dst.mipLevel = level;
    dst.aspect = WGPUTextureAspect_All;
    const WGPUTexelCopyBufferLayout layout{0, w * 4, h};
    const WGPUExtent3D extent{w, h, 1};
    wgpuQueueWriteTexture(queue, &dst, bytes.data(), size_t{w} * h * 4, &layout, &extent);
}

// Whether the slot's pixels can be uploaded as they are; else why not.
Result<void> check_cpu_pixels(uint32_t handle, const CpuTexture& slot) {
    if (slot.pixels.empty()) return Error::msg("ensure_texture_gpu: handle {} has no CPU pixels to upload", handle);
    // The host checks sizes when it decodes; these guard the GPU against a table that lies.
    if (slot.width > max_texture_side_px || slot.height > max_texture_side_px)
        return Error::msg("texture {} is {}x{}; the limit is {} per side", handle, slot.width, slot.height,
                          max_texture_side_px);
    // Widened to 64 bits before multiplying, so the product cannot wrap. A 3x2 texture needs 24
    // bytes: 23 are refused, while 30 pass and the last 6 are not uploaded.
    if (slot.pixels.size() < uint64_t{slot.width} * slot.height * 4)
        return Error::msg("texture {} has {} bytes of pixels for {}x{}", handle, slot.pixels.size(), slot.width,
                          slot.height);
    return ok();
}

}  // namespace

BindGroup make_texture_bind_group(GpuState& state, std::string_view label, WGPUTextureView view) {
    WGPUBindGroupEntry entry{};
    entry.textureView = view;
    return make_quad_bind_group(state.device.get(), state.quad, state.quad.font_bgl.get(), label, entry);
}

// True means the handle has a GPU texture, whether made now or earlier. A present handle returns
// before `slot` is looked at, so changed pixels reach the GPU only after release_texture_gpu.
bool ensure_texture_gpu(GpuState& state, uint32_t handle, const CpuTexture& slot) {
    if (state.textures.contains(handle)) return true;
    // Must come before the pixel check: a zero side needs 0 bytes, so any non-empty buffer would
    // pass it. Returns without a log line.
    if (slot.width == 0 || slot.height == 0) return false;
    if (auto usable = check_cpu_pixels(handle, slot); !usable) {
        log::warn(log_target, "{}", usable.error().message());
        return false;
    }
    // Being set is enough, whatever the value. The timing covers building the mip levels and
    // queuing the writes, not the GPU finishing them.
    const bool profile = std::getenv("QUORVANE_PROFILE_ASSETS") != nullptr;
    const auto started = std::chrono::steady_clock::now();

    // Counts the full-size level too, so 1 means no smaller levels and an empty chain.
    const uint32_t levels = mip_level_count(slot.width, slot.height, slot.nearest);
    // The levels are built before the texture and the upload exist: what the build holds for a
    // while and what the upload and the copy hold never add up.
    const std::vector<MipLevel> chain =
        levels > 1 ? build_mip_chain(slot.width, slot.height, slot.pixels, levels) : std::vector<MipLevel>{};
    WGPUTextureDescriptor desc{};
    desc.label = string_view("guest_texture");
    // CopyDst is what lets write_level fill the texture; TextureBinding is what lets the bind
    // group sample it.
    desc.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
    desc.dimension = WGPUTextureDimension_2D;
    desc.size = {slot.width, slot.height, 1};
    desc.format = WGPUTextureFormat_RGBA8UnormSrgb;
    desc.mipLevelCount = levels;
    desc.sampleCount = 1;
    auto made = create_checked(state.wait_instance.get(), state.device.get(),
                               [&] { return Texture(wgpuDeviceCreateTexture(state.device.get(), &desc)); });
    if (!made) {
        // Drawn as its tint, and tried again by the next upload of the handle.
        if (state.warnings.resource_failed.allow())
            log::warn(log_target, "texture {} of {}x{} was not made: {}{}", handle, slot.width, slot.height,
                      made.error(), state.warnings.resource_failed.held_back_note());
        return false;
    }
    auto texture = std::make_shared<Texture>(std::move(*made));

    write_level(state.queue.get(), texture->get(), 0, slot.width, slot.height, slot.pixels);
    // Counted from the dimensions, so surplus bytes in the buffer are left out. A 4x4 texture with
    // three levels gives 64 + 16 + 4 = 84.
    uint64_t uploaded = uint64_t{slot.width} * slot.height * 4;
    // The chain leaves out the full-size level, so chain[0] goes to level 1.
    for (size_t i = 0; i < chain.size(); ++i) {
        write_level(state.queue.get(), texture->get(), static_cast<uint32_t>(i + 1), chain[i].width, chain[i].height,
                    chain[i].rgba);
        uploaded += uint64_t{chain[i].width} * chain[i].height * 4;
    }
    // A null descriptor gives a view over the whole texture, all mip levels included.
    auto view = std::make_shared<TextureView>(wgpuTextureCreateView(texture->get(), nullptr));
    auto bind_group = std::make_shared<BindGroup>(make_texture_bind_group(state, "guest_texture_bg", view->get()));

    GpuTexture gpu;
    gpu.uploaded_bytes = uploaded;
    gpu.view = std::move(view);
    gpu.bind_group = std::move(bind_group);
    gpu.texture = std::move(texture);
    gpu.width = slot.width;
    gpu.height = slot.height;
    gpu.format = desc.format;
    gpu.usage = desc.usage;
    gpu.level_count = levels;
    gpu.is_render_target = false;
    state.textures.insert_or_assign(handle, std::move(gpu));
    // Releasing a handle does not take it off this list, so one uploaded again after a release is
    // appended again.
    state.uploaded_texture_handles.push_back(handle);

    if (profile) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        log::info(log_target, "asset_profile gpu_upload handle={} dims={}x{} bytes={} upload_ms={:.3}", handle,
                  slot.width, slot.height, slot.pixels.size(), ms);
    }
    return true;
}

// The map is checked first, so a handle already uploaded costs no table lookup. A failed upload is
// not reported to the caller; the handle just stays absent.
void ensure_texture_gpu_by_handle(GpuState& state, uint32_t handle, const TextureSource& table) {
    if (state.textures.contains(handle)) return;
    const std::optional<CpuTexture> slot = table.live_texture(handle);
    if (!slot) return;
    ensure_texture_gpu(state, handle, *slot);
}

// An unknown handle is ignored. Only the map's references go: the texture lives on while another
// shared pointer holds it.
void release_texture_gpu(GpuState& state, uint32_t handle) { state.textures.erase(handle); }

// Null when absent. The pointer survives other insertions, even a rehash, but not the release of
// its own handle.
const GpuTexture* find_gpu_texture(const std::unordered_map<uint32_t, GpuTexture>& map, uint32_t handle) {
    auto it = map.find(handle);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace quorvane::gpu
