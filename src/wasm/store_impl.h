#pragma once
// The store's insides, for the .cpp files of this folder that implement it: the isolate core and
// its park, the store's entries and its call path, and the scope every operation opens. Nothing
// outside this folder includes it; the linker and instances use store_private.h, which holds no
// V8 type.
#include <v8.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/thread.h"
#include "wasm/linker.h"
#include "wasm/store.h"
#include "wasm/store_private.h"

namespace quorvane::wasm::detail {

// Every trap error's innermost message starts with the prefix; trap_kind reads the texts back.
inline constexpr std::string_view trap_prefix = "wasm trap: ";
inline constexpr std::string_view out_of_fuel_text = "all fuel consumed";
inline constexpr std::string_view interrupted_text = "interrupted";
inline constexpr std::string_view time_limit_text = "guest call exceeded ";
// More arguments than any host or export signature of ours has; larger calls use the heap.
inline constexpr size_t inline_args = 16;

struct InterruptState {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    v8::Isolate* isolate = nullptr;  // guarded by mutex; null once the store is gone
    bool running = false;            // guarded by mutex: a call at depth 0 is in progress
    bool pending = false;            // guarded by mutex: interrupt the next call
    bool fired = false;              // guarded by mutex: TerminateExecution was requested
    // The watchdog's view of the running call, guarded by mutex.
    std::optional<Clock::time_point> deadline;  // of the running call, when it has a limit
    Clock::time_point watchdog_wakes = Clock::time_point::max();  // when the watchdog looks next
    bool timed_out = false;  // the watchdog stopped the running call at its deadline
    bool stopping = false;   // the store is going: the watchdog ends
    std::condition_variable wake;  // the watchdog sleeps on it
};

struct ExternEntry {
    ExternKind kind = ExternKind::Func;
    v8::Global<v8::Object> object;
    FuncType func;
    GlobalType global;
    std::optional<uint64_t> max_pages;
    uint64_t initial_pages = 0;  // of a memory the host made
    bool shared = false;
};

// The one entry every slot of a released instance's extern points to: it has no object, so calls
// through a stale handle fail, and no type. A slot then costs a pointer, not an entry: a mod of
// hundreds of exports reloaded thousands of times would otherwise keep an entry per export per load.
inline ExternEntry& retired_extern() {
    static ExternEntry retired;
    return retired;
}
struct ExternDelete {
    void operator()(ExternEntry* entry) const {
        if (entry != &retired_extern()) delete entry;
    }
};
using ExternSlot = std::unique_ptr<ExternEntry, ExternDelete>;

// What a host function's V8 object knows of its call. Most are bound to one instance; those a
// ThreadIsolate shares between its stores (store null) serve whichever store runs a guest.
struct HostBinding {
    HostBinding(Store* store, uint32_t instance, const std::shared_ptr<const HostFunc>& func, bool own,
                IsolateCore* core)
        : store(store), instance(instance), func(func.get()), core(core) {
        if (own) owner = func;
        if (!func->raw || func->type.params.size() > max_raw_args || func->type.results.size() > 1) return;
        raw = func->raw;
        raw_body = func->raw_body.get();
        param_count = static_cast<uint8_t>(func->type.params.size());
        std::copy(func->type.params.begin(), func->type.params.end(), params);
        all_i32 = std::all_of(func->type.params.begin(), func->type.params.end(), [](ValType t) { return t == ValType::I32; });
        if (!func->type.results.empty()) result = func->type.results[0];
    }
    Store* store = nullptr;
    uint32_t instance = 0;
    const HostFunc* func = nullptr;
    std::shared_ptr<const HostFunc> owner;  // per-instance bindings keep their function
    IsolateCore* core = nullptr;            // shared bindings find the running store there
    // What a call of a func_wrap body reads, copied beside the rest so that it touches this
    // object and the body only. Null `raw`: the function takes the generic path.
    RawHostCall raw = nullptr;
    void* raw_body = nullptr;
    uint8_t param_count = 0;
    bool all_i32 = false;  // the common signature, unpacked without a look at each type
    std::optional<ValType> result;
    ValType params[max_raw_args] = {};
    // The V8 function that calls through this binding, for a binding bound to one instance: once
    // the instance is released the binding lives on until V8 collects the function, since a mod
    // that imported the function may still call it.
    v8::Global<v8::Function> function;
};

struct InstanceEntry {
    std::shared_ptr<const Module> module;
    v8::Global<v8::Object> object;
    std::vector<std::pair<std::string, Extern>> exports;
    // Export names to their place in `exports`, whose capacity is reserved before it is filled:
    // the views point into its strings, which never move.
    std::unordered_map<std::string_view, uint32_t> export_index;
    std::optional<Memory> memory;
    v8::Global<v8::Object> fuel_counter;  // the module's fuel global, when metered
    std::vector<std::unique_ptr<HostBinding>> bindings;
    std::vector<std::shared_ptr<const HostFunc>> shared_funcs;  // kept while the instance lives
};

inline v8::Local<v8::String> v8_str(v8::Isolate* iso, std::string_view s) {
    return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
        .ToLocalChecked();
}

// A value's text for an error message.
std::string to_utf8(v8::Isolate* iso, v8::Local<v8::Value> value);

// A handle to what a strong Global holds, made without a new slot in the current handle
// scope: both kinds of handle are a pointer to a slot holding the object, so the Global's own
// slot serves. Valid while the Global is neither reset nor made weak; a small export call
// would otherwise pay for a handle on every call.
template <typename T>
v8::Local<T> borrow(const v8::Global<T>& global) {
    static_assert(sizeof(v8::Local<T>) == sizeof(v8::Global<T>));
    return *reinterpret_cast<const v8::Local<T>*>(&global);
}

// An i32 crosses from a guest as a small integer, which the handle's slot holds in place:
// reading it there spares two calls into V8 per value. False for anything else, which then
// takes V8's own conversion.
[[gnu::always_inline]] inline bool small_int(v8::Local<v8::Value> v, int32_t& out) {
    using v8::internal::Internals;
    const auto slot = *reinterpret_cast<const v8::internal::Address*>(*v);
    if (Internals::HasHeapObjectTag(slot)) return false;
    out = Internals::SmiValue(slot);
    return true;
}

// Unpacks one value to its declared type. Guests pass exactly the declared types; other values
// come only from a host calling a re-exported host function, and convert as JS would, except
// that an i64 must be a BigInt.
[[gnu::always_inline]] inline bool unpack(v8::Isolate* iso, v8::Local<v8::Value> v, ValType type, RawVal& out) {
    switch (type) {
        case ValType::I32:
            if (!small_int(v, out.i32)) out.i32 = v->Int32Value(iso->GetCurrentContext()).FromMaybe(0);
            return true;
        case ValType::I64:
            if (!v->IsBigInt()) return false;
            out.i64 = v.As<v8::BigInt>()->Int64Value();
            return true;
        case ValType::F32:
            out.f32 = static_cast<float>(v->IsNumber() ? v.As<v8::Number>()->Value()
                                                       : v->NumberValue(iso->GetCurrentContext()).FromMaybe(0));
            return true;
        case ValType::F64:
            out.f64 = v->IsNumber() ? v.As<v8::Number>()->Value() : v->NumberValue(iso->GetCurrentContext()).FromMaybe(0);
            return true;
        default: return false;  // the linker admits numeric types only
    }
}

// Values between the host's Val and V8.
v8::Local<v8::Value> to_v8(v8::Isolate* iso, const Val& v);
Result<Val> from_v8(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, ValType type);
Val zero_of(ValType type);
bool host_type(ValType t);  // a numeric type, which can cross to the host

// Every host function of every instance enters here.
void host_trampoline(const v8::FunctionCallbackInfo<v8::Value>& info);

// An isolate a thread keeps entered, with its context, between calls (see Scope): entering
// costs more than a small export. At most one per thread. Shared by the isolate's core and the
// thread that parked it, so that either may go first.
struct Park {
    std::mutex mutex;  // guards all but own_scopes, which only the owner thread touches
    v8::Isolate* isolate = nullptr;
    IsolateCore* core = nullptr;      // null once the core went; `context` then holds its context
    v8::Global<v8::Context> context;  // an orphaned core's
    std::thread::id owner;            // the thread that has it entered; none when not parked
    bool abandoned = false;           // the owner ended without being able to leave it
    int own_scopes = 0;               // the owner's Scopes on this isolate, alive now
    int foreign_scopes = 0;           // other threads' Scopes inside it now
    // While parked, the owner keeps a handle scope open holding the entered context's handle:
    // a call's own handle scope then nests inside a block that exists already, where one with
    // nothing below it would take a block from V8 and give it back on every call. Owner thread
    // only; every other handle scope of the isolate opens and closes inside it. A park its owner
    // abandoned keeps the scope open for good, as it keeps its isolate: closing it on another
    // thread would unwind what that thread's call is using, so the park's own end leaves it.
    v8::Local<v8::Context> entered_context;

    void open_handles() {
        ::new (m_handles) v8::HandleScope(isolate);
        m_has_handles = true;
    }
    void close_handles() {
        if (!std::exchange(m_has_handles, false)) return;
        std::launder(reinterpret_cast<v8::HandleScope*>(m_handles))->~HandleScope();
    }

private:
    alignas(v8::HandleScope) unsigned char m_handles[sizeof(v8::HandleScope)];
    bool m_has_handles = false;
};

// The park this thread holds, if any; compared on every call, so a plain pointer. constinit:
// read from other files, a thread_local without it is reached through a wrapper call that
// checks for a dynamic initialiser.
extern thread_local constinit Park* t_park;

// What stays of a thread's isolate between stores: the context, the WebAssembly constructors,
// the loaded module objects and one spare memory. A plain store owns one of its own; the stores
// of a ThreadIsolate share its one.
struct IsolateCore {
    v8::Isolate* isolate = nullptr;
    // Every Global below is reset in the destructor, before the isolate is disposed.
    v8::Global<v8::Context> context;
    v8::Global<v8::Function> instance_ctor;
    v8::Global<v8::Function> memory_ctor;
    v8::Global<v8::Function> runtime_error;
    v8::Global<v8::String> value_key;
    // Loading a compiled module into an isolate costs tens of microseconds and serialises
    // across threads, so each isolate does it once per module. The entry does not keep the
    // module alive: once nobody else holds it (a reloaded service) the entry is swept.
    struct ModuleObject {
        std::weak_ptr<const Module> module;
        v8::Global<v8::WasmModuleObject> object;
    };
    std::unordered_map<const Module*, ModuleObject> module_objects;
    // A zeroed memory left by an earlier store, handed to the next store that asks for one of
    // the same size and maximum.
    struct SpareMemory {
        v8::Global<v8::Object> object;
        uint64_t pages = 0;
        std::optional<uint64_t> maximum_pages;
    };
    std::optional<SpareMemory> spare_memory;
    // Memories released since the last full collection that were not kept as the spare (an
    // instance's own memory, a pooled one a guest grew): V8 frees such a memory only when it
    // collects it, and too many live reservations crash it. A worker collects them when idle.
    uint32_t released_memories = 0;
    // What the instances a plain store released still hold inside V8 until it collects them:
    // their modules' code and bytes, their own memories. V8 counts none of it as heap to collect
    // for, so without a collection of our own a mod reloaded thousands of times would keep every
    // copy it ever loaded.
    uint64_t released_bytes = 0;
    uint64_t full_collections = 0;    // mark-compact collections of the isolate, V8's own among them
    uint64_t forced_collections = 0;  // those forced on a store's release (see memories_forcing_collection)
    int live_stores = 0;
    // Host functions made once for all stores of the isolate: creating 28 V8 functions per
    // request would cost more than the instance. Swept like the module objects.
    struct SharedFunction {
        std::weak_ptr<const HostFunc> func;
        std::unique_ptr<HostBinding> binding;
        v8::Global<v8::Function> function;
    };
    std::unordered_map<const HostFunc*, SharedFunction> host_functions;
    Store* running_store = nullptr;  // whose guest runs now, for the shared host functions
    std::shared_ptr<Park> park = std::make_shared<Park>();

    ~IsolateCore();

    void sweep_module_objects() {
        std::erase_if(module_objects, [](const auto& entry) { return entry.second.module.expired(); });
        std::erase_if(host_functions, [](const auto& entry) { return entry.second.func.expired(); });
    }
};

}  // namespace quorvane::wasm::detail

namespace quorvane::wasm {

struct Store::Impl {
    Store* self = nullptr;
    std::shared_ptr<Engine> engine;
    detail::IsolateCorePtr own_core;  // a plain store's; null on a ThreadIsolate
    // What every call reads comes first, so that a call touches few cache lines of the store.
    detail::IsolateCore* core = nullptr;
    v8::Isolate* isolate = nullptr;
    detail::Park* park = nullptr;  // the core's, which outlives the store
    std::vector<detail::ExternSlot> externs;  // indexed by extern id, never reused
    // Set while a Scope has entered the isolate and context on this thread; nested Scopes
    // reuse the context handle, which lives in the outermost one's handle scope.
    int entered = 0;
    int depth = 0;  // nesting of guest calls: host functions may call back into guests
    v8::Local<v8::Context> entered_context;
    // An outermost call with no interrupt handle, no call limit and no fuel to refill: it needs
    // only to run and to turn a failure into an error.
    bool plain_outer_calls = true;
    bool shares_functions = false;  // on a ThreadIsolate, whose shared host functions look up the running store
    // Set once an InterruptHandle exists; until then calls skip the interrupt bookkeeping.
    bool interruptible = false;
    std::chrono::milliseconds call_limit{0};  // zero: outermost calls run without a deadline

    std::shared_ptr<detail::InterruptState> interrupt = std::make_shared<detail::InterruptState>();
    // Indexed by instance id; a released instance leaves an empty slot, so ids are never reused
    // and a stale handle finds nothing rather than another instance.
    std::vector<std::unique_ptr<detail::InstanceEntry>> instances;
    // Bindings of released instances, each freed by V8's weak callback on its function or, at
    // the latest, with the store.
    std::unordered_set<detail::HostBinding*> retired_bindings;
    std::vector<uint32_t> metered;  // instances with a fuel counter
    std::vector<uint32_t> pooled;   // externs that are memories taken from the core's pool
    std::optional<Memory> shared_memory;
    uint64_t fuel = 0;
    core::Thread watchdog;  // started with the first call limit; stopped before the isolate goes
    std::optional<Error> host_error;        // the error behind host_exception
    v8::Global<v8::Value> host_exception;   // what the last failing host function threw

    ~Impl();

    // Shared host functions find the store whose guest runs through the core; a store's own
    // bindings know their store.
    struct RunningStore {
        explicit RunningStore(Impl& impl) : core(impl.shares_functions ? impl.core : nullptr) {
            if (core) saved = std::exchange(core->running_store, impl.self);
        }
        ~RunningStore() {
            if (core) core->running_store = saved;
        }
        RunningStore(const RunningStore&) = delete;
        RunningStore& operator=(const RunningStore&) = delete;
        detail::IsolateCore* core;
        Store* saved = nullptr;
    };

    void update_plain_outer_calls() { plain_outer_calls = !interruptible && call_limit.count() == 0 && metered.empty(); }

    void release_objects() {
        instances.clear();
        for (detail::HostBinding* binding : retired_bindings) delete binding;
        retired_bindings.clear();
        externs.clear();
        host_exception.Reset();
    }

    // What the store holds of one extern of a released instance goes; its slot stays, retired.
    void retire_extern(uint32_t id) { externs[id].reset(&detail::retired_extern()); }
    // A released instance's binding, handed to V8's collector of its function.
    void retire_binding(std::unique_ptr<detail::HostBinding> binding);

    // A pooled memory the guest did not grow goes back, zeroed, as the core's spare (one at
    // most); any other is left to the collector. Returns how many it left to the collector.
    uint32_t return_pooled_memories();

    uint32_t add_extern(detail::ExternEntry entry) {
        externs.emplace_back(new detail::ExternEntry(std::move(entry)));
        return static_cast<uint32_t>(externs.size() - 1);
    }

    // The module loaded into this isolate; the context must be entered.
    Result<v8::Local<v8::WasmModuleObject>> module_object(const Module& module);

    // Fuel counters hold at most INT64_MAX; the store's budget may be larger.
    int64_t counter_start() const {
        return static_cast<int64_t>(std::min<uint64_t>(fuel, std::numeric_limits<int64_t>::max()));
    }
    int64_t read_counter(v8::Local<v8::Context> ctx, const detail::InstanceEntry& inst);
    void write_counter(v8::Local<v8::Context> ctx, const detail::InstanceEntry& inst, int64_t value);
    void refill_counters(v8::Local<v8::Context> ctx);
    // Charges what every metered instance used since refill_counters.
    void charge_counters(v8::Local<v8::Context> ctx);
    bool any_counter_negative(v8::Local<v8::Context> ctx);

    // What a guest call that threw failed with: the error of the host function that threw it,
    // else its trap, else the exception's text.
    Error error_from_exception(v8::Local<v8::Context> ctx, v8::Local<v8::Value> exception);

    // An outermost call that needed no watching or metering and failed: its trap, or the
    // error of the host function that stopped it.
    [[gnu::noinline, gnu::cold]] Error plain_call_failure(v8::Local<v8::Context> ctx, const v8::TryCatch& tc);

    void clear_host_error() {
        if (host_error) host_error.reset();
        if (!host_exception.IsEmpty()) host_exception.Reset();
    }

    // Runs guest code. At the outermost level it also refills and charges fuel and lets the
    // interrupt handle stop the call. The common case (a plain call that returns) checks only
    // what it must: the rest waits for a failure or for an interrupt handle to exist.
    template <typename Body>
    Result<v8::Local<v8::Value>> guarded(v8::Local<v8::Context> ctx, Body&& body) {
        using detail::interrupted_text;
        using detail::trap_prefix;
        RunningStore running(*this);
        bool outer = depth == 0;
        const std::chrono::milliseconds limit = outer ? call_limit : std::chrono::milliseconds(0);
        bool watched = outer && (interruptible || limit.count() > 0);
        if (watched) {
            bool wake_watchdog = false;
            {
                std::lock_guard lock(interrupt->mutex);
                if (interrupt->pending) {
                    interrupt->pending = false;
                    return Error::msg("{}{}", trap_prefix, interrupted_text);
                }
                interrupt->running = true;
                if (limit.count() > 0) {
                    const auto deadline = detail::InterruptState::Clock::now() + limit;
                    interrupt->deadline = deadline;
                    // A watchdog asleep past this deadline is woken; one that wakes sooner
                    // finds the new deadline by itself, which spares a wake-up per call.
                    wake_watchdog = deadline < interrupt->watchdog_wakes;
                }
            }
            if (wake_watchdog) interrupt->wake.notify_one();
        }
        bool fuelled = outer && !metered.empty();
        if (fuelled) refill_counters(ctx);
        ++depth;
        v8::TryCatch tc(isolate);
        v8::MaybeLocal<v8::Value> maybe = body();
        --depth;
        v8::Local<v8::Value> value;
        bool returned = maybe.ToLocal(&value) && !tc.HasCaught();
        if (returned && !watched) {
            if (fuelled) charge_counters(ctx);
            if (outer) clear_host_error();
            return value;
        }
        bool terminated = !returned && (tc.HasTerminated() || isolate->IsExecutionTerminating());
        std::optional<Error> error;
        if (terminated) {
            error = Error::msg("{}{}", trap_prefix, interrupted_text);
        } else if (!returned) {
            // The Instance constructor swallows a start function's exception and returns
            // normally; the TryCatch still holds it.
            error = tc.HasCaught() ? error_from_exception(ctx, tc.Exception()) : Error::msg("guest call failed");
        }
        if (watched) {
            bool fired;
            bool timed_out;
            {
                std::lock_guard lock(interrupt->mutex);
                interrupt->running = false;
                interrupt->deadline.reset();
                fired = std::exchange(interrupt->fired, false);
                timed_out = std::exchange(interrupt->timed_out, false);
            }
            if (terminated && timed_out)
                error = Error::msg("{}{}{} ms", trap_prefix, detail::time_limit_text, limit.count());
            // A stop requested just as the call returned must not hit the next call.
            if (fired || isolate->IsExecutionTerminating()) isolate->CancelTerminateExecution();
        }
        if (outer) {
            if (fuelled) charge_counters(ctx);
            clear_host_error();
        } else if (terminated) {
            return std::move(*error);  // keep unwinding to the outermost call
        }
        if (error) return std::move(*error);
        return value;
    }
};

}  // namespace quorvane::wasm

namespace quorvane::wasm::detail {

// Enters the store's isolate and context for one operation, or only opens a handle scope when
// they are entered already: by an enclosing Scope of this store (a CallScope, or the call that
// is running a host function), or parked on this thread by an earlier call. Entering costs more
// than the call itself for a small export, so a Scope that enters on a thread with no isolate
// entered parks its isolate and context there (see Park), and the next call finds them so.
// Another isolate's call first leaves a parked one that no call is using. A thread that uses a
// store parked by another thread enters and leaves around each operation, registered with the
// park so that its owner never leaves it underneath. The isolate check matters when a host
// function of another store's guest calls into this one.
class Scope {
public:
    // The two cases of nearly every call stay inline: inside an enclosing Scope of this store,
    // and on the thread that parked the isolate.
    explicit Scope(Store::Impl& impl) : m_impl(impl) {
        v8::Isolate* iso = impl.isolate;
        v8::Isolate* current = v8::Isolate::TryGetCurrent();
        if (current == iso) [[likely]] {
            if (impl.entered > 0) {
                m_handles.emplace(iso);
                ctx = impl.entered_context;
                return;
            }
            if (t_park == impl.park) [[likely]] {
                ++impl.park->own_scopes;
                m_kind = Kind::Own;
                m_handles.emplace(iso);
                ctx = impl.park->entered_context;
                m_saved = std::exchange(impl.entered_context, ctx);
                ++impl.entered;
                return;
            }
        }
        enter(*impl.park, current);
        ctx = m_kind == Kind::Own ? impl.park->entered_context : impl.core->context.Get(iso);
        m_saved = std::exchange(impl.entered_context, ctx);
        ++impl.entered;
    }
    ~Scope() {
        if (m_kind == Kind::Nested) return;
        --m_impl.entered;
        m_impl.entered_context = m_saved;
        if (m_kind == Kind::Own) {
            --m_impl.park->own_scopes;
            return;
        }
        leave_foreign();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    v8::Local<v8::Context> ctx;

private:
    enum class Kind { Nested, Own, Foreign };

    [[gnu::noinline]] void leave_foreign();
    [[gnu::noinline]] void enter(Park& park, v8::Isolate* current);

    Store::Impl& m_impl;
    Kind m_kind = Kind::Nested;
    v8::Local<v8::Context> m_saved;
    // Destroyed in reverse: context, handles, isolate.
    std::optional<v8::Isolate::Scope> m_isolate_scope;
    std::optional<v8::HandleScope> m_handles;
    std::optional<v8::Context::Scope> m_context_scope;
};

}  // namespace quorvane::wasm::detail
