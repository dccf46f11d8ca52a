/*
 * Creates stores, either with an isolate core of their own or on the core a thread keeps, and
 * undoes that work when they go. Memories, loaded modules and fuel pass through here too. A
 * store's ids index its own tables, while whatever is worth reusing (module objects, one spare
 * zeroed memory) sits in the core and outlives a store on a shared isolate. Fuel is copied into
 * the guests' counters before an outermost call and settled from them afterwards. Teardown depends
 * on order: the watchdog ends first, then memories are returned and counted, and only then are the
 * store's objects dropped.
 */
#include "wasm/store.h"

#include <v8.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/touched_pages.h"
#include "wasm/engine_private.h"
#include "wasm/store_impl.h"

namespace quorvane::wasm {

using detail::Scope;
using detail::to_utf8;
using detail::v8_str;

namespace {
// Released memories at which a store's release collects them itself, when no idle moment came
// to do it: far below the number of live reservations at which V8 aborts (near 10,000), far
// above what the requests between two idle moments of a worker release.
constexpr uint32_t memories_forcing_collection = 1024;
}  // namespace

Store::Impl::~Impl() {
    {
        // Interrupt handles share this state and may outlive the store, so the isolate pointer is
        // cleared under the mutex they have in common.
        std::lock_guard lock(interrupt->mutex);
        interrupt->isolate = nullptr;
        interrupt->stopping = true;
    }
    interrupt->wake.notify_all();
    // The lock is released by now: a thread waking from the condition variable must take the mutex
    // again, so joining while holding it would deadlock.
    if (watchdog.joinable()) watchdog.join();
    if (!isolate) return;
    if (own_core) {
        release_objects();
        return;  // own_core goes next and disposes the isolate with everything in it
    }
    Scope scope(*this);
    // Both counts read externs and instances, so they come before release_objects empties them.
    uint32_t released = return_pooled_memories();
    for (const auto& inst : instances)
        if (inst && inst->module && !inst->module->info().memories.empty()) ++released;
    release_objects();
    --core->live_stores;
    // Instances own their modules through shared pointers. Only after release_objects can a module
    // last held by this store count as expired and be swept.
    core->sweep_module_objects();
    core->released_memories += released;
    // The count carries over from store to store: with 1,020 left by earlier ones, a store that
    // releases 4 reaches 1,024 and collects here.
    if (core->released_memories >= memories_forcing_collection) {
        ++core->forced_collections;
        detail::collect_released_memories(*core);
    }
}

// Needs an open Scope, since it makes local handles. The first pooled memory that qualifies fills
// the empty spare slot, and those after it are counted as left.
uint32_t Store::Impl::return_pooled_memories() {
    uint32_t left = 0;
    for (uint32_t id : pooled) {
        detail::ExternEntry& e = *externs[id];
        auto object = e.object.Get(isolate).As<v8::WasmMemoryObject>();
        auto buffer = object->Buffer();
        // The size is taken from the current buffer, because growth replaces it. A memory made
        // with 17 pages has 1,114,112 bytes and gives 17; grown by one page it gives 18 and is not
        // kept.
        uint64_t pages = buffer->ByteLength() / wasm_page_bytes;
        if (core->spare_memory || pages != e.initial_pages) {
            ++left;
            continue;
        }
        // Only the pages a guest touched need clearing: a service's memory is megabytes of
        // which a request uses a few pages, and clearing all of it cost more than the request.
        std::span<uint8_t> bytes(static_cast<uint8_t*>(buffer->Data()), buffer->ByteLength());
        // pooled_memory hands the spare out without clearing it, so every byte must be zero here.
        // When the touched pages cannot be cleared alone, the whole buffer is.
        if (!platform::zero_touched_pages(bytes)) std::memset(bytes.data(), 0, bytes.size());
        core->spare_memory.emplace();
        // The spare gets a strong handle of its own, which keeps the memory alive when
        // release_objects drops the store's entry.
        core->spare_memory->object.Reset(isolate, object);
        core->spare_memory->pages = pages;
        core->spare_memory->maximum_pages = e.max_pages;
    }
    return left;
}

// The returned handle belongs to the caller's handle scope. The module must be owned by a
// shared_ptr, as shared_from_this requires.
Result<v8::Local<v8::WasmModuleObject>> Store::Impl::module_object(const Module& module) {
    auto it = core->module_objects.find(&module);
    if (it != core->module_objects.end()) {
        // The same address may hold a newer module once the old one is gone.
        if (!it->second.module.expired()) return it->second.object.Get(isolate);
        core->module_objects.erase(it);
    }
    // Sweeping on a miss leaves the cached path free of that cost.
    core->sweep_module_objects();
    // FromCompiledModule needs the context entered, which the caller did.
    v8::TryCatch tc(isolate);
    auto maybe = v8::WasmModuleObject::FromCompiledModule(isolate, detail::compiled_module(module));
    v8::Local<v8::WasmModuleObject> object;
    if (!maybe.ToLocal(&object))
        return Error::msg("loading the compiled module: {}", tc.HasCaught() ? to_utf8(isolate, tc.Exception()) : "failed");
    detail::IsolateCore::ModuleObject entry;
    entry.module = module.shared_from_this();
    entry.object.Reset(isolate, object);
    core->module_objects.emplace(&module, std::move(entry));
    return object;
}

// A failed read gives 0, which charge_counters takes as the whole starting amount used.
int64_t Store::Impl::read_counter(v8::Local<v8::Context> ctx, const detail::InstanceEntry& inst) {
    v8::Local<v8::Value> v;
    if (!inst.fuel_counter.Get(isolate)->Get(ctx, core->value_key.Get(isolate)).ToLocal(&v) || !v->IsBigInt())
        return 0;
    return v.As<v8::BigInt>()->Int64Value();
}

void Store::Impl::write_counter(v8::Local<v8::Context> ctx, const detail::InstanceEntry& inst, int64_t value) {
    // JavaScript exchanges i64 values with WebAssembly as BigInt, the one form read_counter
    // accepts.
    static_cast<void>(inst.fuel_counter.Get(isolate)->Set(ctx, core->value_key.Get(isolate), v8::BigInt::New(isolate, value)).FromMaybe(false));
}

// Each counter gets the full starting amount, not a share of it. Ids in metered must name live
// instances, as a released one leaves a null slot.
void Store::Impl::refill_counters(v8::Local<v8::Context> ctx) {
    int64_t start = counter_start();
    for (uint32_t id : metered) write_counter(ctx, *instances[id], start);
}

// Fuel must still be what refill_counters saw, because the start is computed from it again. With
// fuel 100 and two counters ending at 70 and 80, used is 50 and 50 remains.
void Store::Impl::charge_counters(v8::Local<v8::Context> ctx) {
    int64_t start = counter_start();
    uint64_t used = 0;
    for (uint32_t id : metered) {
        int64_t left = read_counter(ctx, *instances[id]);
        // Modular arithmetic gives start - left even when the trap drove left below zero.
        if (left < start) used += static_cast<uint64_t>(start) - static_cast<uint64_t>(left);
    }
    // Stops at zero instead of wrapping: a counter that went from 100 to -5 makes used 105.
    fuel = used >= fuel ? 0 : fuel - used;
}

bool Store::Impl::any_counter_negative(v8::Local<v8::Context> ctx) {
    for (uint32_t id : metered)
        if (read_counter(ctx, *instances[id]) < 0) return true;
    return false;
}

CallScope::CallScope(Store& store) : m_scope(std::make_unique<Scope>(store.impl())) {}
// Defined here, where Scope is a complete type, as the unique_ptr needs to delete it.
CallScope::~CallScope() = default;

Store::Store() : m_impl(std::make_unique<Impl>()) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::create(std::shared_ptr<Engine> engine) {
    if (!engine) return Error::msg("no engine");
    auto core = TRY(detail::make_isolate_core());
    std::unique_ptr<Store> store(new Store());
    Impl& impl = *store->m_impl;
    impl.self = store.get();
    impl.engine = std::move(engine);
    // Owning the core is what sends the destructor down its short path, where the isolate goes
    // with the store.
    impl.own_core = std::move(core);
    impl.core = impl.own_core.get();
    impl.isolate = impl.core->isolate;
    impl.park = impl.core->park.get();
    std::lock_guard lock(impl.interrupt->mutex);
    impl.interrupt->isolate = impl.isolate;
    return store;
}

Result<std::unique_ptr<Store>> Store::create(ThreadIsolate& thread, std::shared_ptr<Engine> engine) {
    if (!engine) return Error::msg("no engine");
    std::unique_ptr<Store> store(new Store());
    Impl& impl = *store->m_impl;
    impl.self = store.get();
    impl.engine = std::move(engine);
    impl.core = &thread.core();
    impl.isolate = impl.core->isolate;
    impl.park = impl.core->park.get();
    impl.shares_functions = true;
    // Matched by the decrement in the destructor, which stores without a core of their own reach.
    ++impl.core->live_stores;
    std::lock_guard lock(impl.interrupt->mutex);
    impl.interrupt->isolate = impl.isolate;
    return store;
}

const std::shared_ptr<Engine>& Store::engine() const { return m_impl->engine; }

Result<void> Store::set_fuel(uint64_t fuel) {
    if (!m_impl->engine->meters_fuel()) return Error::msg("fuel is not enabled on this store's engine");
    m_impl->fuel = fuel;
    return ok();
}

Result<uint64_t> Store::get_fuel() const {
    if (!m_impl->engine->meters_fuel()) return Error::msg("fuel is not enabled on this store's engine");
    // guarded lowers this figure as an outermost call ends, not while the guest runs.
    return m_impl->fuel;
}

Result<Memory> Store::create_memory(uint64_t initial_pages, std::optional<uint64_t> maximum_pages) {
    if (initial_pages > max_memory_pages)
        return Error::msg("memory of {} pages is over the limit of {}", initial_pages, max_memory_pages);
    if (maximum_pages && (*maximum_pages > max_memory_pages || *maximum_pages < initial_pages))
        return Error::msg("memory maximum of {} pages must lie between {} and {}", *maximum_pages, initial_pages,
                          max_memory_pages);
    Impl& impl = *m_impl;
    Scope s(impl);
    v8::Isolate* iso = impl.isolate;
    auto desc = v8::Object::New(iso);
    // A double holds these page counts exactly, as they are at most 65,536.
    static_cast<void>(desc->Set(s.ctx, v8_str(iso, "initial"), v8::Number::New(iso, static_cast<double>(initial_pages))).FromMaybe(false));
    if (maximum_pages)
        static_cast<void>(desc->Set(s.ctx, v8_str(iso, "maximum"), v8::Number::New(iso, static_cast<double>(*maximum_pages))).FromMaybe(false));
    v8::TryCatch tc(iso);
    v8::Local<v8::Value> argv[1] = {desc};
    v8::Local<v8::Object> object;
    if (!impl.core->memory_ctor.Get(iso)->NewInstance(s.ctx, 1, argv).ToLocal(&object))
        return Error::msg("creating a memory of {} pages: {}", initial_pages,
                          tc.HasCaught() ? to_utf8(iso, tc.Exception()) : "failed");
    detail::ExternEntry e;
    e.kind = ExternKind::Memory;
    e.object.Reset(iso, object);
    e.max_pages = maximum_pages;
    // Kept so that return_pooled_memories can tell whether the memory has grown.
    e.initial_pages = initial_pages;
    return Memory(this, impl.add_extern(std::move(e)));
}

Result<Memory> Store::pooled_memory(uint64_t initial_pages, std::optional<uint64_t> maximum_pages) {
    Impl& impl = *m_impl;
    auto& spare = impl.core->spare_memory;
    // Both values must match, since a memory's maximum is fixed when it is made; a spare without a
    // maximum fits only a request without one.
    if (spare && spare->pages == initial_pages && spare->maximum_pages == maximum_pages) {
        detail::ExternEntry e;
        e.kind = ExternKind::Memory;
        e.object = std::move(spare->object);
        e.max_pages = maximum_pages;
        e.initial_pages = initial_pages;
        spare.reset();
        uint32_t id = impl.add_extern(std::move(e));
        impl.pooled.push_back(id);
        return Memory(this, id);
    }
    // A spare of another size serves no module of this store; a new one takes its place later.
    spare.reset();
    Memory memory = TRY(create_memory(initial_pages, maximum_pages));
    // Memory does not expose its id, so it is read through an Extern. Listing it in pooled is what
    // offers the memory as a spare at teardown.
    impl.pooled.push_back(Extern(memory).id());
    return memory;
}

void Store::set_shared_memory(const Memory& memory) { m_impl->shared_memory = memory; }
std::optional<Memory> Store::shared_memory() const { return m_impl->shared_memory; }

}  // namespace quorvane::wasm
