// A thread's isolate with its context and caches, the park that keeps it entered between calls,
// and the Scope's ways into it when it is not entered already.
#include <v8.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "wasm/engine_private.h"
#include "wasm/store_impl.h"

namespace quorvane::wasm::detail {

namespace {
constexpr std::string_view log_target = "runtime::wasm";
}  // namespace

// The thread's reference that keeps t_park alive is t_park_ref, released by ParkExit when the
// thread ends.
thread_local constinit Park* t_park = nullptr;
namespace {
thread_local std::shared_ptr<Park>* t_park_ref = nullptr;
thread_local bool t_thread_ending = false;  // no new park once the thread's exit hook ran

// Isolates whose core went on another thread than the one that parked them, not yet disposed.
std::atomic<size_t> g_orphaned_isolates{0};

// Leaves the parked isolate and context; a park whose core is gone also disposes the isolate.
// Owner thread, mutex held. Only while the isolate is the thread's current one and no other
// thread's Scope is inside: entering is a stack per isolate, and leaving under anyone else's
// entry would unwind theirs.
bool leave_park_locked(Park& park) {
    if (park.foreign_scopes > 0 || park.own_scopes > 0 || v8::Isolate::TryGetCurrent() != park.isolate) return false;
    park.entered_context->Exit();
    park.entered_context.Clear();
    park.close_handles();
    park.isolate->Exit();
    park.owner = std::thread::id();
    if (!park.core) {
        park.context.Reset();
        park.isolate->Dispose();
        park.isolate = nullptr;
        --g_orphaned_isolates;
    }
    return true;
}

// Drops this thread's reference to its park once it holds none; outside the park's mutex,
// since it may be the last reference.
void forget_thread_park() {
    t_park = nullptr;
    delete std::exchange(t_park_ref, nullptr);
}

// Leaves the isolate this thread parked, when nothing of it runs here now.
bool release_thread_park() {
    Park* park = t_park;
    if (!park) return true;
    {
        std::lock_guard lock(park->mutex);
        if (!leave_park_locked(*park)) return false;
    }
    forget_thread_park();
    return true;
}

// A thread that ends leaves what it parked, so the isolate can be disposed on any thread. One
// that cannot (its guest is somehow still running) keeps it: the isolate is then never
// disposed, which costs memory where disposing would abort the process.
struct ParkExit {
    bool armed = false;  // set when the thread first parks, which makes the hook exist
    ~ParkExit() {
        t_thread_ending = true;
        if (!t_park) return;
        {
            std::lock_guard lock(t_park->mutex);
            if (!leave_park_locked(*t_park)) t_park->abandoned = true;
        }
        forget_thread_park();
    }
};
thread_local ParkExit t_park_exit;
}  // namespace

IsolateCore::~IsolateCore() {
    if (!isolate) return;
    bool forget = false;
    {
        std::lock_guard lock(park->mutex);
        const bool parked = park->owner != std::thread::id();
        bool left = !parked;
        if (parked && !park->abandoned && park->owner == std::this_thread::get_id() && leave_park_locked(*park))
            left = forget = true;
        spare_memory.reset();
        host_functions.clear();
        module_objects.clear();
        value_key.Reset();
        runtime_error.Reset();
        memory_ctor.Reset();
        instance_ctor.Reset();
        if (left) {
            context.Reset();
            isolate->Dispose();
        } else {
            // Parked by another thread (or by this one under a call still running): leaving it
            // from here would unwind that thread's entry and disposing it would abort, so the
            // thread that parked it disposes it when it next makes a call or ends.
            park->context = std::move(context);
            ++g_orphaned_isolates;
            log::warn(log_target, "a WebAssembly store was dropped on another thread than the one that called it last");
        }
        park->core = nullptr;
    }
    if (forget) forget_thread_park();
}

Result<IsolateCorePtr> make_isolate_core(size_t max_young_generation_bytes) {
    IsolateCorePtr core(new IsolateCore());
    core->isolate = new_isolate(max_young_generation_bytes);
    if (!core->isolate) return Error::msg("could not create a WebAssembly isolate");
    v8::Isolate* iso = core->isolate;
    core->park->isolate = iso;
    core->park->core = core.get();
    iso->AddGCEpilogueCallback(
        [](v8::Isolate*, v8::GCType, v8::GCCallbackFlags, void* data) { ++static_cast<IsolateCore*>(data)->full_collections; },
        core.get(), v8::kGCTypeMarkSweepCompact);
    // Guests never queue microtasks (everything is compiled and instantiated synchronously),
    // and the automatic checkpoint would run after every call into the guest.
    iso->SetMicrotasksPolicy(v8::MicrotasksPolicy::kExplicit);
    v8::Isolate::Scope is(iso);
    v8::HandleScope hs(iso);
    auto ctx = v8::Context::New(iso);
    if (ctx.IsEmpty()) return Error::msg("could not create a WebAssembly context");
    v8::Context::Scope cs(ctx);
    core->context.Reset(iso, ctx);
    v8::Local<v8::Value> wa;
    if (!ctx->Global()->Get(ctx, v8_str(iso, "WebAssembly")).ToLocal(&wa) || !wa->IsObject())
        return Error::msg("the engine has no WebAssembly support");
    auto get_ctor = [&](std::string_view name, v8::Global<v8::Function>& out) -> Result<void> {
        v8::Local<v8::Value> v;
        if (!wa.As<v8::Object>()->Get(ctx, v8_str(iso, name)).ToLocal(&v) || !v->IsFunction())
            return Error::msg("the engine has no WebAssembly.{}", name);
        out.Reset(iso, v.As<v8::Function>());
        return ok();
    };
    TRY(get_ctor("Instance", core->instance_ctor));
    TRY(get_ctor("Memory", core->memory_ctor));
    TRY(get_ctor("RuntimeError", core->runtime_error));
    core->value_key.Reset(iso, v8_str(iso, "value"));
    return core;
}

void IsolateCoreRelease::operator()(IsolateCore* core) const { delete core; }
int live_stores(const IsolateCore& core) { return core.live_stores; }
uint32_t released_memories(const IsolateCore& core) { return core.released_memories; }
uint64_t full_collections(const IsolateCore& core) { return core.full_collections; }
uint64_t forced_collections(const IsolateCore& core) { return core.forced_collections; }

void collect_released_memories(IsolateCore& core) {
    core.released_memories = 0;
    core.released_bytes = 0;
    // Enough of the isolate for a collection; the thread's park when it holds this one.
    std::optional<v8::Isolate::Scope> is;
    if (v8::Isolate::TryGetCurrent() != core.isolate) is.emplace(core.isolate);
    // One full collection that also runs the finalisers of what it freed (the compiled code of
    // released modules among them): on the isolate's own thread V8 does it before it returns.
    // A low-memory notification does the same several times over, at twice the cost or more.
    core.isolate->MemoryPressureNotification(v8::MemoryPressureLevel::kCritical);
}
size_t orphaned_isolates() { return g_orphaned_isolates.load(); }
size_t loaded_modules(IsolateCore& core) {
    core.sweep_module_objects();
    return core.module_objects.size();
}
bool has_spare_memory(const IsolateCore& core) { return core.spare_memory.has_value(); }

void Scope::leave_foreign() {
    // Out of the isolate before the owner may leave it.
    m_context_scope.reset();
    m_handles.reset();
    m_isolate_scope.reset();
    std::lock_guard lock(m_impl.park->mutex);
    --m_impl.park->foreign_scopes;
}

void Scope::enter(Park& park, v8::Isolate* current) {
    v8::Isolate* iso = m_impl.isolate;
    if (t_park && t_park != &park && release_thread_park()) current = v8::Isolate::TryGetCurrent();
    {
        std::lock_guard lock(park.mutex);
        if (park.owner == std::thread::id() && !t_park && current == nullptr && !t_thread_ending) {
            // The exit hook must exist before the thread holds a park.
            t_park_exit.armed = true;
            iso->Enter();
            park.open_handles();
            park.entered_context = m_impl.core->context.Get(iso);
            park.entered_context->Enter();
            m_handles.emplace(iso);
            park.owner = std::this_thread::get_id();
            t_park = &park;
            t_park_ref = new std::shared_ptr<Park>(m_impl.core->park);
            ++park.own_scopes;
            m_kind = Kind::Own;
            return;
        }
        if (t_park == &park) {
            ++park.own_scopes;
            m_kind = Kind::Own;
        } else {
            ++park.foreign_scopes;
            m_kind = Kind::Foreign;
        }
    }
    m_isolate_scope.emplace(iso);
    m_handles.emplace(iso);
    m_context_scope.emplace(m_impl.core->context.Get(iso));
}

}  // namespace quorvane::wasm::detail
