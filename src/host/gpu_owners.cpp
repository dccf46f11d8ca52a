/*
 * Keeps a handle-to-instance map for each object kind and uses it to gate and clean up guests' GPU
 * objects. Creating calls pass their new handle through record_owned, later calls filter theirs
 * through usable_handle, and release_gpu_objects_of empties an instance's entries when it goes.
 * The maps hold only numbers; freeing the objects is left to the tables and free functions.
 */
#include "host/gpu_owners.h"

#include "core/log.h"
#include "host/host_state.h"
#include "host/shader_functions.h"
#include "wasm/linker.h"

namespace quorvane::host {

void GpuOwners::record(GpuObject kind, uint32_t handle, uint32_t owner) {
    // Handle 0 means that no object was made, so a failed creation can be passed through without
    // leaving an entry.
    if (handle != 0) m_owners[static_cast<size_t>(kind)].insert_or_assign(handle, owner);
}

bool GpuOwners::allows(GpuObject kind, uint32_t handle, uint32_t caller) const {
    const auto& owners = m_owners[static_cast<size_t>(kind)];
    auto it = owners.find(handle);
    // An unrecorded handle is allowed for everyone, so passing this check does not prove that the
    // object exists.
    return it == owners.end() || it->second == caller;
}

void GpuOwners::forget(GpuObject kind, uint32_t handle) { m_owners[static_cast<size_t>(kind)].erase(handle); }

std::vector<uint32_t> GpuOwners::take(GpuObject kind, uint32_t owner) {
    std::vector<uint32_t> handles;
    // Collects and erases in one pass. The caller gets its own list and can free objects without
    // iterating over a map that is changing.
    std::erase_if(m_owners[static_cast<size_t>(kind)], [&](const auto& entry) {
        if (entry.second != owner) return false;
        handles.push_back(entry.first);
        return true;
    });
    return handles;
}

uint32_t owner_of(const wasm::Caller& caller) { return caller.instance().id(); }

int32_t usable_handle(const HostState& state, GpuObject kind, int32_t handle, uint32_t caller) {
    // The cast only serves the lookup: -1 is looked up as 4294967295 and, when unrecorded, comes
    // back as -1.
    return state.gpu_owners.allows(kind, static_cast<uint32_t>(handle), caller) ? handle : 0;
}

int32_t usable_handle(const HostState& state, const wasm::Caller& caller, GpuObject kind, int32_t handle) {
    return usable_handle(state, kind, handle, owner_of(caller));
}

int32_t record_owned(HostState& state, const wasm::Caller& caller, GpuObject kind, int32_t handle) {
    state.gpu_owners.record(kind, static_cast<uint32_t>(handle), owner_of(caller));
    return handle;
}

void release_gpu_objects_of(HostState& state, uint32_t owner) {
    GpuOwners& owners = state.gpu_owners;
    size_t released = 0;
    for (uint32_t handle : owners.take(GpuObject::Texture, owner)) {
        // The entries are already taken, so a missing texture table just skips the drop; the
        // handle still counts as released.
        if (state.textures) state.textures->drop(handle);
        ++released;
    }
    for (uint32_t handle : owners.take(GpuObject::RenderTarget, owner)) {
        free_render_target(state, static_cast<int32_t>(handle));
        ++released;
    }
    for (uint32_t handle : owners.take(GpuObject::ComputeTexture, owner)) {
        free_compute_texture(state, static_cast<int32_t>(handle));
        ++released;
    }
    for (uint32_t handle : owners.take(GpuObject::Shader, owner)) {
        free_shader(state, ShaderKind::Quad, static_cast<int32_t>(handle));
        ++released;
    }
    for (uint32_t handle : owners.take(GpuObject::ComputeShader, owner)) {
        free_shader(state, ShaderKind::Compute, static_cast<int32_t>(handle));
        ++released;
    }
    if (released != 0) log::info("runtime::wasm", "released {} GPU objects of instance {}", released, owner);
}

}  // namespace quorvane::host
