// Instantiation into a store, step by step: the import object, the instance, its exports as the
// store's entries, the fuel counter of a metered module and its deferred start function.
#include <v8.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/log.h"
#include "wasm/engine_private.h"
#include "wasm/fuel.h"
#include "wasm/instance.h"
#include "wasm/store_impl.h"

namespace quorvane::wasm::detail {

namespace {

constexpr std::string_view log_target = "runtime::wasm";

// What released instances of a plain store may hold before the store collects them: a collection
// costs a few milliseconds, so a mod reloaded at every frame pays for one now and then, and the
// process stays within a few MiB of its size however many times it reloads.
constexpr uint64_t released_bytes_forcing_collection = uint64_t{4} << 20;
// V8's compiled code and bookkeeping for a module, per byte of the module (measured on mods of
// 400 functions and 60 kB of data: about 1.6), and what an instance holds besides (its objects,
// host functions and their bindings), and for each of its exports (its function object and data).
constexpr uint64_t held_bytes_per_module_byte = 2;
constexpr uint64_t held_bytes_per_instance = 16 * 1024;
constexpr uint64_t held_bytes_per_export = 256;

// The V8 function through which the guest calls the host function `binding` holds.
Result<v8::Local<v8::Function>> new_host_function(Store::Impl& impl, v8::Local<v8::Context> ctx, HostBinding& binding,
                                                  const Import& imp) {
    v8::Local<v8::Function> fn;
    if (!v8::Function::New(ctx, host_trampoline, v8::External::New(impl.isolate, &binding),
                           static_cast<int>(binding.func->type.params.size()))
             .ToLocal(&fn))
        return Error::msg("creating host function {}::{}", imp.module, imp.name);
    return fn;
}

// What an import of a host function receives. With `share`, the isolate's function made for
// all its stores, made now when it is not there yet; else one bound to instance `id` alone.
// Either way the instance's entry keeps the host function alive.
Result<v8::Local<v8::Function>> host_function(Store& store, v8::Local<v8::Context> ctx, InstanceEntry& entry,
                                              uint32_t id, bool share, const std::shared_ptr<const HostFunc>& host,
                                              const Import& imp) {
    Store::Impl& impl = store.impl();
    if (!share) {
        auto binding = std::make_unique<HostBinding>(&store, id, host, true, nullptr);
        auto fn = TRY(new_host_function(impl, ctx, *binding, imp));
        binding->function.Reset(impl.isolate, fn);
        entry.bindings.push_back(std::move(binding));
        return fn;
    }
    auto& cached = impl.core->host_functions[host.get()];
    if (cached.function.IsEmpty() || cached.func.expired()) {
        // The entry changes only once the new function exists, so a failure leaves no
        // function behind whose binding is gone.
        auto binding = std::make_unique<HostBinding>(nullptr, 0, host, false, impl.core);
        auto fn = TRY(new_host_function(impl, ctx, *binding, imp));
        cached.func = host;
        cached.binding = std::move(binding);
        cached.function.Reset(impl.isolate, fn);
    }
    entry.shared_funcs.push_back(host);
    return cached.function.Get(impl.isolate);
}

// The object of import namespaces the Instance constructor takes, one member per import.
Result<v8::Local<v8::Object>> import_object(Store& store, v8::Local<v8::Context> ctx, InstanceEntry& entry, uint32_t id,
                                            const ModuleInfo& info, std::span<const ImportDef> imports) {
    Store::Impl& impl = store.impl();
    v8::Isolate* iso = impl.isolate;
    entry.bindings.reserve(imports.size());
    // The first instance of a store on a ThreadIsolate takes the isolate's shared host
    // functions; any later one gets its own, since a shared function names only instance 0.
    const bool share = !impl.own_core && id == 0;
    auto object = v8::Object::New(iso);
    std::unordered_map<std::string, v8::Local<v8::Object>> namespaces;
    for (size_t i = 0; i < imports.size(); ++i) {
        const Import& imp = info.imports[i];
        auto [it, fresh] = namespaces.try_emplace(imp.module);
        if (fresh) {
            it->second = v8::Object::New(iso);
            static_cast<void>(object->Set(ctx, v8_str(iso, imp.module), it->second).FromMaybe(false));
        }
        v8::Local<v8::Value> value;
        if (const auto* host = std::get_if<std::shared_ptr<const HostFunc>>(&imports[i]))
            value = TRY(host_function(store, ctx, entry, id, share, *host, imp));
        else if (const ExternEntry& given = *impl.externs[std::get<Extern>(imports[i]).id()]; !given.object.IsEmpty())
            value = given.object.Get(iso);
        else
            return Error::msg("import {}::{} is an export of a released instance", imp.module, imp.name);
        static_cast<void>(it->second->Set(ctx, v8_str(iso, imp.name), value).FromMaybe(false));
    }
    return object;
}

// Runs the Instance constructor, and with it the module's start function; the instance's
// exports object.
Result<v8::Local<v8::Object>> construct(Store::Impl& impl, v8::Local<v8::Context> ctx, InstanceEntry& inst,
                                        v8::Local<v8::WasmModuleObject> module_object,
                                        v8::Local<v8::Object> imports) {
    v8::Isolate* iso = impl.isolate;
    v8::Local<v8::Value> argv[2] = {module_object, imports};
    auto instance_ctor = impl.core->instance_ctor.Get(iso);
    auto created = TRY(impl.guarded(ctx, [&]() -> v8::MaybeLocal<v8::Value> {
        v8::Local<v8::Object> object;
        if (!instance_ctor->NewInstance(ctx, 2, argv).ToLocal(&object)) return {};
        return object;
    }));
    auto object = created.As<v8::Object>();
    inst.object.Reset(iso, object);
    v8::Local<v8::Value> exports;
    if (!object->Get(ctx, v8_str(iso, "exports")).ToLocal(&exports) || !exports->IsObject())
        return Error::msg("instance has no exports object");
    return exports.As<v8::Object>();
}

// The declared maximum of memory `index`, counted over the imported memories first.
std::optional<uint64_t> memory_maximum(const ModuleInfo& info, uint32_t index) {
    if (index < info.imported_memories) {
        uint32_t n = 0;
        for (const Import& imp : info.imports)
            if (imp.kind == ExternKind::Memory && n++ == index) return imp.limits.max;
        return std::nullopt;
    }
    if (index - info.imported_memories < info.memories.size()) return info.memories[index - info.imported_memories].max;
    return std::nullopt;
}

Extern handle_of(Store& store, ExternKind kind, uint32_t id) {
    switch (kind) {
        case ExternKind::Func: return Func(&store, id);
        case ExternKind::Memory: return Memory(&store, id);
        case ExternKind::Global: return Global(&store, id);
        default: return Table(&store, id);
    }
}

// Each export the module declares becomes an entry of the store and a handle of the instance;
// an exported plain "memory" is also the instance's own memory.
Result<void> record_exports(Store& store, v8::Local<v8::Context> ctx, InstanceEntry& inst, const ModuleInfo& info,
                            v8::Local<v8::Object> exports) {
    Store::Impl& impl = store.impl();
    v8::Isolate* iso = impl.isolate;
    // Reserved whole before the first entry: the index keeps views of the names.
    inst.exports.reserve(info.exports.size());
    inst.export_index.reserve(info.exports.size());
    for (const Export& ex : info.exports) {
        v8::Local<v8::Value> v;
        if (!exports->Get(ctx, v8_str(iso, ex.name)).ToLocal(&v) || !v->IsObject())
            return Error::msg("export {} is missing from the instance", ex.name);
        ExternEntry e;
        e.kind = ex.kind;
        e.object.Reset(iso, v.As<v8::Object>());
        if (ex.kind == ExternKind::Func) e.func = ex.func;
        if (ex.kind == ExternKind::Global) e.global = ex.global;
        if (ex.kind == ExternKind::Memory) {
            e.max_pages = memory_maximum(info, ex.index);
            e.shared = v.As<v8::WasmMemoryObject>()->Buffer()->IsSharedArrayBuffer();
        }
        const bool plain_memory = ex.kind == ExternKind::Memory && !e.shared;
        const uint32_t id = impl.add_extern(std::move(e));
        if (ex.name == "memory" && plain_memory) inst.memory = Memory(&store, id);
        inst.exports.emplace_back(ex.name, handle_of(store, ex.kind, id));
        // A name declared twice is no valid module; the first one counts.
        inst.export_index.try_emplace(inst.exports.back().first, static_cast<uint32_t>(inst.exports.size() - 1));
    }
    return ok();
}

// Meters instance `id` from now on, charging what its start function used already.
Result<void> attach_fuel_counter(Store::Impl& impl, v8::Local<v8::Context> ctx, InstanceEntry& inst, uint32_t id,
                                 v8::Local<v8::Object> exports) {
    v8::Local<v8::Value> counter;
    if (!exports->Get(ctx, v8_str(impl.isolate, fuel_export_name)).ToLocal(&counter) || !counter->IsObject())
        return Error::msg("metered module has no fuel counter");
    inst.fuel_counter.Reset(impl.isolate, counter.As<v8::Object>());
    // The start function ran on the counter's initial value.
    int64_t left = impl.read_counter(ctx, inst);
    uint64_t used = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - std::max<int64_t>(left, 0));
    impl.fuel = used >= impl.fuel ? 0 : impl.fuel - used;
    impl.metered.push_back(id);
    impl.update_plain_outer_calls();
    return ok();
}

// A metered module's start function, run once its fuel counter is attached.
Result<void> run_deferred_start(Store::Impl& impl, v8::Local<v8::Context> ctx, v8::Local<v8::Object> exports) {
    v8::Isolate* iso = impl.isolate;
    v8::Local<v8::Value> start;
    if (!exports->Get(ctx, v8_str(iso, deferred_start_export)).ToLocal(&start) || !start->IsFunction())
        return Error::msg("module lost its deferred start function");
    auto fn = start.As<v8::Function>();
    TRY(impl.guarded(ctx, [&] { return fn->Call(ctx, v8::Undefined(iso), 0, nullptr); }));
    return ok();
}

// Everything of an instantiation from the Instance constructor on: the start function runs here.
Result<void> start_instance(Store& store, v8::Local<v8::Context> ctx, uint32_t id, const Module& module,
                            v8::Local<v8::WasmModuleObject> module_object, v8::Local<v8::Object> import_values) {
    Store::Impl& impl = store.impl();
    InstanceEntry& inst = *impl.instances[id];
    auto exports = TRY(construct(impl, ctx, inst, module_object, import_values));
    TRY(record_exports(store, ctx, inst, module.info(), exports));
    if (module.metered()) TRY(attach_fuel_counter(impl, ctx, inst, id, exports));
    if (module.deferred_start()) TRY(run_deferred_start(impl, ctx, exports));
    return ok();
}

// V8 has collected the function of a released instance's binding: nothing can call it now.
void free_retired_binding(const v8::WeakCallbackInfo<HostBinding>& info) {
    HostBinding* binding = info.GetParameter();
    binding->store->impl().retired_bindings.erase(binding);
    delete binding;
}

// What a released instance leaves V8 to free: its module's code when nothing else holds the
// module, its objects, and its own memory.
uint64_t held_bytes(const InstanceEntry& entry) {
    uint64_t bytes = held_bytes_per_instance + held_bytes_per_export * entry.exports.size();
    if (!entry.module) return bytes;
    if (entry.module.use_count() == 1) {
        v8::CompiledWasmModule compiled = compiled_module(*entry.module);  // a shared handle; reading it is not const
        bytes += held_bytes_per_module_byte * compiled.GetWireBytesRef().size();
    }
    // An imported memory is someone else's: only a memory of its own goes with the instance.
    const auto& own_memories = entry.module->info().memories;
    if (own_memories.empty()) return bytes;
    if (entry.memory) return bytes + entry.memory->size();
    for (const Limits& memory : own_memories) bytes += memory.min * wasm_page_bytes;
    return bytes;
}

}  // namespace

Result<Instance> instantiate(Store& store, const Module& module, std::span<const ImportDef> imports) {
    Store::Impl& impl = store.impl();
    Scope s(impl);
    const ModuleInfo& info = module.info();
    if (imports.size() != info.imports.size()) return Error::msg("{} imports given for {}", imports.size(), info.imports.size());
    auto module_object = TRY(impl.module_object(module));

    auto entry = std::make_unique<InstanceEntry>();
    entry->module = module.shared_from_this();
    const auto id = static_cast<uint32_t>(impl.instances.size());
    auto import_values = TRY(import_object(store, s.ctx, *entry, id, info, imports));
    // In the store before anything of the guest runs: its host functions may look it up. A
    // failed instance is released, its bindings left to V8, whose objects may still point to them.
    impl.instances.push_back(std::move(entry));
    auto started = start_instance(store, s.ctx, id, module, module_object, import_values);
    if (!started) {
        release_instance(store, id);
        return std::move(started).error();
    }
    log::trace(log_target, "instantiated module with {} imports and {} exports", info.imports.size(), info.exports.size());
    return Instance(&store, id);
}

namespace {
const InstanceEntry* live_entry(const Store& store, uint32_t instance) {
    const auto& instances = store.impl().instances;
    return instance < instances.size() ? instances[instance].get() : nullptr;
}
}  // namespace

const std::vector<std::pair<std::string, Extern>>& instance_exports(const Store& store, uint32_t instance) {
    static const std::vector<std::pair<std::string, Extern>> none;
    const InstanceEntry* entry = live_entry(store, instance);
    return entry ? entry->exports : none;
}

std::optional<Extern> instance_export(const Store& store, uint32_t instance, std::string_view name) {
    const InstanceEntry* entry = live_entry(store, instance);
    if (!entry) return std::nullopt;
    auto found = entry->export_index.find(name);
    if (found == entry->export_index.end()) return std::nullopt;
    return entry->exports[found->second].second;
}

const Module* instance_module(const Store& store, uint32_t instance) {
    const InstanceEntry* entry = live_entry(store, instance);
    return entry ? entry->module.get() : nullptr;
}

std::optional<Memory> instance_memory(const Store& store, uint32_t instance) {
    const InstanceEntry* entry = live_entry(store, instance);
    return entry ? entry->memory : std::nullopt;
}

size_t live_instances(const Store& store) {
    const auto& instances = store.impl().instances;
    return static_cast<size_t>(std::count_if(instances.begin(), instances.end(), [](const auto& e) { return e != nullptr; }));
}

size_t retired_bindings(const Store& store) { return store.impl().retired_bindings.size(); }

void collect_garbage(Store& store) {
    Scope s(store.impl());
    collect_released_memories(*store.impl().core);
}

void release_instance(Store& store, uint32_t instance) {
    Store::Impl& impl = store.impl();
    if (instance >= impl.instances.size() || !impl.instances[instance]) return;
    Scope s(impl);
    std::unique_ptr<InstanceEntry> entry = std::move(impl.instances[instance]);
    const uint64_t held = impl.own_core ? held_bytes(*entry) : 0;  // before its exports go
    for (const auto& [name, ext] : entry->exports) impl.retire_extern(ext.id());
    for (auto& binding : entry->bindings) impl.retire_binding(std::move(binding));
    if (std::erase(impl.metered, instance) > 0) impl.update_plain_outer_calls();
    const bool own_memory = entry->module && !entry->module->info().memories.empty();
    if (!impl.own_core) {
        if (own_memory) ++impl.core->released_memories;
        return;
    }
    // Its code, its objects and its own memory are V8's to free, which it does only when it
    // collects them: a mod reloaded many times would otherwise hold every load's.
    impl.core->released_bytes += held;
    entry.reset();
    impl.core->sweep_module_objects();  // the cached module object holds the module's code too
    if (impl.core->released_bytes >= released_bytes_forcing_collection) collect_released_memories(*impl.core);
}

}  // namespace quorvane::wasm::detail

namespace quorvane::wasm {

void Store::Impl::retire_binding(std::unique_ptr<detail::HostBinding> binding) {
    if (binding->function.IsEmpty()) return;  // no function was made: nothing can call it
    detail::HostBinding* retired = binding.release();
    retired_bindings.insert(retired);
    retired->function.SetWeak(retired, detail::free_retired_binding, v8::WeakCallbackType::kParameter);
}

void Store::release(const Instance& instance) {
    if (&instance.store() != this) return;
    detail::release_instance(*this, instance.id());
}

}  // namespace quorvane::wasm
