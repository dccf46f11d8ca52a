#include "gpu/compute.h"

namespace quorvane::gpu {

std::array<WGPUBindGroupLayoutEntry, 4> compute_layout_entries() {
    std::array<WGPUBindGroupLayoutEntry, 4> e{};
    for (uint32_t i = 0; i < e.size(); ++i) {
        e[i].binding = i;
        e[i].visibility = WGPUShaderStage_Compute;
    }
    e[0].buffer.type = WGPUBufferBindingType_Uniform;
    e[0].buffer.minBindingSize = compute_params_bytes;
    e[1].texture.sampleType = WGPUTextureSampleType_Uint;
    e[1].texture.viewDimension = WGPUTextureViewDimension_2D;
    e[2].storageTexture.access = WGPUStorageTextureAccess_WriteOnly;
    e[2].storageTexture.format = WGPUTextureFormat_RGBA32Uint;
    e[2].storageTexture.viewDimension = WGPUTextureViewDimension_2D;
    e[3].storageTexture.access = WGPUStorageTextureAccess_WriteOnly;
    e[3].storageTexture.format = WGPUTextureFormat_RGBA8Unorm;
    e[3].storageTexture.viewDimension = WGPUTextureViewDimension_2D;
    return e;
}

}  // namespace quorvane::gpu
