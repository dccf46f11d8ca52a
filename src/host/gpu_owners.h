#pragma once
// Which guest made each of its GPU objects. Every mod shares the handle tables, so without this
// one mod could free, measure or outlive-use another's textures and targets by guessing their
// handles; and a mod that goes would leave its objects (and their share of the GPU budgets)
// behind for the next. Frame thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quorvane::wasm {
class Caller;
}

namespace quorvane::host {

struct HostState;

enum class GpuObject : uint8_t { Texture, RenderTarget, ComputeTexture, Shader, ComputeShader };
constexpr size_t gpu_object_kinds = 5;

class GpuOwners {
public:
    // `owner` is the instance id of the guest that made the object; a handle recorded again
    // (a table's slot come round to the same handle) takes the new maker.
    void record(GpuObject, uint32_t handle, uint32_t owner);
    // Whether `caller` may act on the handle: it made it, or no guest did (the host's own).
    bool allows(GpuObject, uint32_t handle, uint32_t caller) const;
    void forget(GpuObject, uint32_t handle);
    // The handles of that kind `owner` made, forgotten here.
    std::vector<uint32_t> take(GpuObject, uint32_t owner);
    size_t size(GpuObject kind) const { return m_owners[static_cast<size_t>(kind)].size(); }

private:
    std::array<std::unordered_map<uint32_t, uint32_t>, gpu_object_kinds> m_owners;  // handle → owner
};

// The instance a host function acts for.
uint32_t owner_of(const wasm::Caller&);

// `handle` when `caller` may act on it, else 0, which every GPU host function takes as no object:
// a call on another guest's object is a call on an unknown handle.
int32_t usable_handle(const HostState&, GpuObject, int32_t handle, uint32_t caller);
// The same for the guest a host function acts for.
int32_t usable_handle(const HostState&, const wasm::Caller&, GpuObject, int32_t handle);
// `handle` of an object a host function just made, recorded as the calling guest's.
int32_t record_owned(HostState&, const wasm::Caller&, GpuObject, int32_t handle);

// Frees every GPU object the instance made, as its own free calls would: their GPU copies leave
// after the next frame, and their bytes leave the budgets they counted against. For a mod that
// is unloaded or replaced.
void release_gpu_objects_of(HostState&, uint32_t owner);

}  // namespace quorvane::host
