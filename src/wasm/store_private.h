#pragma once
// Shared by the .cpp files of this folder only: what the linker and instances need of a store.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "wasm/linker.h"
#include "wasm/store.h"
#include "wasm/thread_isolate.h"

namespace quorvane::wasm::detail {

// A thread's isolate with its context and caches, defined beside the store that uses it.
using IsolateCorePtr = std::unique_ptr<IsolateCore, IsolateCoreRelease>;
Result<IsolateCorePtr> make_isolate_core(size_t max_young_generation_bytes = 0);
int live_stores(const IsolateCore&);
uint32_t released_memories(const IsolateCore&);
uint64_t full_collections(const IsolateCore&);
uint64_t forced_collections(const IsolateCore&);
// A full collection, which frees the released memories. The core's thread, outside any call.
void collect_released_memories(IsolateCore&);
// Isolates of stores dropped on another thread than the one that last called them, waiting for
// that thread to dispose them at its next call or its end.
size_t orphaned_isolates();
size_t loaded_modules(IsolateCore&);  // sweeps entries of modules nobody holds first
bool has_spare_memory(const IsolateCore&);

using ImportDef = std::variant<std::shared_ptr<const HostFunc>, Extern>;

// `imports` holds one definition per import of `module`, in declaration order, already checked.
Result<Instance> instantiate(Store& store, const Module& module, std::span<const ImportDef> imports);

// A released instance has no exports, no module and no memory.
const std::vector<std::pair<std::string, Extern>>& instance_exports(const Store& store, uint32_t instance);
std::optional<Extern> instance_export(const Store& store, uint32_t instance, std::string_view name);
const Module* instance_module(const Store& store, uint32_t instance);
// The instance's exported "memory" when it is a plain linear memory.
std::optional<Memory> instance_memory(const Store& store, uint32_t instance);
// Drops the store's hold on the instance (see Store::release).
void release_instance(Store& store, uint32_t instance);
// For tests: the instances the store holds, and the bindings of released ones V8 still has.
size_t live_instances(const Store& store);
size_t retired_bindings(const Store& store);
void collect_garbage(Store& store);  // a full collection of the store's isolate

}  // namespace quorvane::wasm::detail
