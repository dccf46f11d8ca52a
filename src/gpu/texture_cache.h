#pragma once
// GPU copies of guest textures: created on first use, with the full mip chain, and kept until
// the handle is freed.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "gpu/gpu_state.h"

namespace quorvane::gpu {

// What the host's texture table lends for one upload: RGBA8 rows, top first, no padding. The
// pixel span is empty once the CPU copy was released after an earlier upload.
struct CpuTexture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::span<const uint8_t> pixels;
    bool nearest = false;  // the guest asked for nearest filtering: one level only
};

// Where this layer reads guest textures from (the host's texture table). Stale handles and free
// slots give nothing.
class TextureSource {
public:
    virtual ~TextureSource() = default;
    virtual std::optional<CpuTexture> live_texture(uint32_t handle) const = 0;
};

// Largest guest texture side we upload; larger ones would fail the device limit anyway.
constexpr uint32_t max_texture_side_px = 8192;

// True when `textures` holds the handle afterwards. `slot` must be the handle's own slot.
// The bind group through which the quad pipelines sample `view` (group 1 of every quad pipeline).
BindGroup make_texture_bind_group(GpuState&, std::string_view label, WGPUTextureView view);

bool ensure_texture_gpu(GpuState&, uint32_t handle, const CpuTexture& slot);
void ensure_texture_gpu_by_handle(GpuState&, uint32_t handle, const TextureSource&);

// Drops the GPU copy of a freed texture handle.
void release_texture_gpu(GpuState&, uint32_t handle);

const GpuTexture* find_gpu_texture(const std::unordered_map<uint32_t, GpuTexture>&, uint32_t handle);

}  // namespace quorvane::gpu
