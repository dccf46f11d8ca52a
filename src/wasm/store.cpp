#include "wasm/store.h"

#include <v8.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "core/thread.h"
#include "platform/touched_pages.h"
#include "wasm/engine_private.h"
#include "wasm/fuel.h"
#include "wasm/instance.h"
#include "wasm/linker.h"
#include "wasm/store_private.h"

namespace quorvane::wasm {

namespace detail {
struct InterruptState {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    v8::Isolate* isolate = nullptr;  // guarded by mutex; null once the store is gone
    bool running = false;            // guarded by mutex: a call at depth 0 is in progress
    bool pending = false;            // guarded by mutex: interrupt the next call
    bool fired = false;              // guarded by mutex: TerminateExecution was requested
    // The watchdog's view of the running call, all guarded by mutex. `serial` tells one call
    // from the next, so a deadline never stops a later call than the one it was set for.
    uint64_t serial = 0;
    std::optional<Clock::time_point> deadline;  // of the running call, when it has a limit
    Clock::time_point watchdog_wakes = Clock::time_point::max();  // when the watchdog looks next
    bool timed_out = false;  // the watchdog stopped the running call at its deadline
    bool stopping = false;   // the store is going: the watchdog ends
    std::condition_variable wake;  // the watchdog sleeps on it
};

// Stops the running call of a store once its deadline has passed. One thread per store that has
// a call limit; it sleeps until the earliest deadline it knows and checks again on waking, since
// the call may have ended and another begun meanwhile.
void run_watchdog(InterruptState& state) {
    // A bound on each sleep, so the thread never waits without a limit even with no call running.
    constexpr auto idle_check = std::chrono::seconds(1);
    std::unique_lock lock(state.mutex);
    while (!state.stopping) {
        const auto now = InterruptState::Clock::now();
        if (state.running && state.deadline && now >= *state.deadline) {
            if (state.isolate) {
                state.isolate->TerminateExecution();
                state.fired = true;
                state.timed_out = true;
            }
            state.deadline.reset();
            continue;
        }
        const auto until = state.running && state.deadline ? *state.deadline : now + idle_check;
        state.watchdog_wakes = until;
        state.wake.wait_until(lock, until);
        state.watchdog_wakes = InterruptState::Clock::time_point::max();
    }
}
}  // namespace detail

namespace {

constexpr std::string_view log_target = "runtime::wasm";
constexpr std::string_view trap_prefix = "wasm trap: ";
constexpr std::string_view out_of_fuel_text = "all fuel consumed";
constexpr std::string_view interrupted_text = "interrupted";
constexpr std::string_view time_limit_text = "guest call exceeded ";
// More arguments than any host or export signature of ours has; larger calls use the heap.
constexpr size_t inline_args = 16;

struct ExternEntry {
    ExternKind kind = ExternKind::Func;
    v8::Global<v8::Object> object;
    FuncType func;
    GlobalType global;
    std::optional<uint64_t> max_pages;
    uint64_t initial_pages = 0;  // of a memory the host made
    bool shared = false;
};

// What a host function's V8 object knows of its call. Most are bound to one instance; those a
// ThreadIsolate shares between its stores (store null) serve whichever store runs a guest.
struct HostBinding {
    HostBinding(Store* store, uint32_t instance, const std::shared_ptr<const HostFunc>& func, bool own,
                detail::IsolateCore* core)
        : store(store), instance(instance), func(func.get()), core(core) {
        if (own) owner = func;
        if (!func->raw || func->type.params.size() > detail::max_raw_args || func->type.results.size() > 1) return;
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
    detail::IsolateCore* core = nullptr;    // shared bindings find the running store there
    // What a call of a func_wrap body reads, copied beside the rest so that it touches this
    // object and the body only. Null `raw`: the function takes the generic path.
    detail::RawHostCall raw = nullptr;
    void* raw_body = nullptr;
    uint8_t param_count = 0;
    bool all_i32 = false;  // the common signature, unpacked without a look at each type
    std::optional<ValType> result;
    ValType params[detail::max_raw_args] = {};
};

struct InstanceEntry {
    std::shared_ptr<const Module> module;
    v8::Global<v8::Object> object;
    std::vector<std::pair<std::string, Extern>> exports;
    std::optional<Memory> memory;
    v8::Global<v8::Object> fuel_counter;  // the module's fuel global, when metered
    std::vector<std::unique_ptr<HostBinding>> bindings;
    std::vector<std::shared_ptr<const HostFunc>> shared_funcs;  // kept while the instance lives
};

v8::Local<v8::String> v8_str(v8::Isolate* iso, std::string_view s) {
    return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
        .ToLocalChecked();
}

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

std::string to_utf8(v8::Isolate* iso, v8::Local<v8::Value> value) {
    v8::String::Utf8Value text(iso, value);
    return *text ? std::string(*text, text.length()) : std::string("unprintable value");
}

}  // namespace

namespace detail {

struct IsolateCore;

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

// The park this thread holds, if any; compared on every call, so a plain pointer. The thread's
// reference that keeps it alive is t_park_ref, released by ParkExit when the thread ends.
thread_local Park* t_park = nullptr;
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

}  // namespace detail

namespace {
// Released memories at which a store's release collects them itself, when no idle moment came
// to do it: far below the number of live reservations at which V8 aborts (near 10,000), far
// above what the requests between two idle moments of a worker release.
constexpr uint32_t memories_forcing_collection = 1024;
}  // namespace

struct Store::Impl {
    Store* self = nullptr;
    std::shared_ptr<Engine> engine;
    detail::IsolateCorePtr own_core;  // a plain store's; null on a ThreadIsolate
    // What every call reads comes first, so that a call touches few cache lines of the store.
    detail::IsolateCore* core = nullptr;
    v8::Isolate* isolate = nullptr;
    detail::Park* park = nullptr;  // the core's, which outlives the store
    std::vector<ExternEntry> externs;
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
    std::vector<std::unique_ptr<InstanceEntry>> instances;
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
        externs.clear();
        host_exception.Reset();
    }

    // A pooled memory the guest did not grow goes back, zeroed, as the core's spare (one at
    // most); any other is left to the collector.
    // Returns how many it left to the collector.
    uint32_t return_pooled_memories() {
        uint32_t left = 0;
        for (uint32_t id : pooled) {
            ExternEntry& e = externs[id];
            auto object = e.object.Get(isolate).As<v8::WasmMemoryObject>();
            auto buffer = object->Buffer();
            uint64_t pages = buffer->ByteLength() / wasm_page_bytes;
            if (core->spare_memory || pages != e.initial_pages) {
                ++left;
                continue;
            }
            // Only the pages a guest touched need clearing: a service's memory is megabytes of
            // which a request uses a few pages, and clearing all of it cost more than the request.
            std::span<uint8_t> bytes(static_cast<uint8_t*>(buffer->Data()), buffer->ByteLength());
            if (!platform::zero_touched_pages(bytes)) std::memset(bytes.data(), 0, bytes.size());
            core->spare_memory.emplace();
            core->spare_memory->object.Reset(isolate, object);
            core->spare_memory->pages = pages;
            core->spare_memory->maximum_pages = e.max_pages;
        }
        return left;
    }

    uint32_t add_extern(ExternEntry entry) {
        externs.push_back(std::move(entry));
        return static_cast<uint32_t>(externs.size() - 1);
    }

    Result<v8::Local<v8::WasmModuleObject>> module_object(v8::Local<v8::Context> ctx, const Module& module) {
        auto it = core->module_objects.find(&module);
        if (it != core->module_objects.end()) {
            // The same address may hold a newer module once the old one is gone.
            if (!it->second.module.expired()) return it->second.object.Get(isolate);
            core->module_objects.erase(it);
        }
        core->sweep_module_objects();
        (void)ctx;  // FromCompiledModule needs the context entered, which the caller did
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

    // Fuel counters hold at most INT64_MAX; the store's budget may be larger.
    int64_t counter_start() const {
        return static_cast<int64_t>(std::min<uint64_t>(fuel, std::numeric_limits<int64_t>::max()));
    }

    int64_t read_counter(v8::Local<v8::Context> ctx, const InstanceEntry& inst) {
        v8::Local<v8::Value> v;
        if (!inst.fuel_counter.Get(isolate)->Get(ctx, core->value_key.Get(isolate)).ToLocal(&v) || !v->IsBigInt())
            return 0;
        return v.As<v8::BigInt>()->Int64Value();
    }

    void write_counter(v8::Local<v8::Context> ctx, const InstanceEntry& inst, int64_t value) {
        static_cast<void>(inst.fuel_counter.Get(isolate)->Set(ctx, core->value_key.Get(isolate), v8::BigInt::New(isolate, value)).FromMaybe(false));
    }

    void refill_counters(v8::Local<v8::Context> ctx) {
        int64_t start = counter_start();
        for (uint32_t id : metered) write_counter(ctx, *instances[id], start);
    }

    // Charges what every metered instance used since refill_counters.
    void charge_counters(v8::Local<v8::Context> ctx) {
        int64_t start = counter_start();
        uint64_t used = 0;
        for (uint32_t id : metered) {
            int64_t left = read_counter(ctx, *instances[id]);
            // Modular arithmetic gives start - left even when the trap drove left below zero.
            if (left < start) used += static_cast<uint64_t>(start) - static_cast<uint64_t>(left);
        }
        fuel = used >= fuel ? 0 : fuel - used;
    }

    bool any_counter_negative(v8::Local<v8::Context> ctx) {
        for (uint32_t id : metered)
            if (read_counter(ctx, *instances[id]) < 0) return true;
        return false;
    }

    Error error_from_exception(v8::Local<v8::Context> ctx, v8::Local<v8::Value> exception) {
        if (host_error && !host_exception.IsEmpty() && exception->StrictEquals(host_exception.Get(isolate))) {
            Error e = std::move(*host_error);
            host_error.reset();
            host_exception.Reset();
            return e;
        }
        std::string message;
        if (exception->IsObject()) {
            v8::Local<v8::Value> m;
            if (exception.As<v8::Object>()->Get(ctx, v8_str(isolate, "message")).ToLocal(&m) && m->IsString())
                message = to_utf8(isolate, m);
        }
        bool runtime = exception->InstanceOf(ctx, core->runtime_error.Get(isolate)).FromMaybe(false);
        bool stack = message == "Maximum call stack size exceeded";
        if (runtime || stack) {
            if (runtime && message == "unreachable" && any_counter_negative(ctx))
                return Error::msg("{}{}", trap_prefix, out_of_fuel_text);
            return Error::msg("{}{}", trap_prefix, message);
        }
        return Error(to_utf8(isolate, exception));
    }

    // Runs guest code. At the outermost level it also refills and charges fuel and lets the
    // interrupt handle stop the call. The common case (a plain call that returns) checks only
    // what it must: the rest waits for a failure or for an interrupt handle to exist.
    template <typename Body>
    Result<v8::Local<v8::Value>> guarded(v8::Local<v8::Context> ctx, Body&& body) {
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
                ++interrupt->serial;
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
            if (terminated && timed_out) error = Error::msg("{}{}{} ms", trap_prefix, time_limit_text, limit.count());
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

    // An outermost call that needed no watching or metering and failed: its trap, or the
    // error of the host function that stopped it.
    [[gnu::noinline, gnu::cold]] Error plain_call_failure(v8::Local<v8::Context> ctx, const v8::TryCatch& tc) {
        std::optional<Error> error;
        if (tc.HasTerminated() || isolate->IsExecutionTerminating())
            error = Error::msg("{}{}", trap_prefix, interrupted_text);
        else
            error = tc.HasCaught() ? error_from_exception(ctx, tc.Exception()) : Error::msg("guest call failed");
        clear_host_error();
        return std::move(*error);
    }

    void clear_host_error() {
        if (host_error) host_error.reset();
        if (!host_exception.IsEmpty()) host_exception.Reset();
    }
};

namespace detail {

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

    [[gnu::noinline]] void leave_foreign() {
        // Out of the isolate before the owner may leave it.
        m_context_scope.reset();
        m_handles.reset();
        m_isolate_scope.reset();
        std::lock_guard lock(m_impl.park->mutex);
        --m_impl.park->foreign_scopes;
    }

    [[gnu::noinline]] void enter(Park& park, v8::Isolate* current) {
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

    Store::Impl& m_impl;
    Kind m_kind = Kind::Nested;
    v8::Local<v8::Context> m_saved;
    // Destroyed in reverse: context, handles, isolate.
    std::optional<v8::Isolate::Scope> m_isolate_scope;
    std::optional<v8::HandleScope> m_handles;
    std::optional<v8::Context::Scope> m_context_scope;
};

}  // namespace detail

using detail::Scope;

Store::Impl::~Impl() {
    {
        std::lock_guard lock(interrupt->mutex);
        interrupt->isolate = nullptr;
        interrupt->stopping = true;
    }
    interrupt->wake.notify_all();
    if (watchdog.joinable()) watchdog.join();
    if (!isolate) return;
    if (own_core) {
        release_objects();
        return;  // own_core goes next and disposes the isolate with everything in it
    }
    detail::Scope scope(*this);
    uint32_t released = return_pooled_memories();
    for (const auto& inst : instances)
        if (inst && inst->module && !inst->module->info().memories.empty()) ++released;
    release_objects();
    --core->live_stores;
    core->sweep_module_objects();
    core->released_memories += released;
    if (core->released_memories >= memories_forcing_collection) {
        ++core->forced_collections;
        detail::collect_released_memories(*core);
    }
}

CallScope::CallScope(Store& store) : m_scope(std::make_unique<Scope>(store.impl())) {}
CallScope::~CallScope() = default;

namespace {

v8::Local<v8::Value> to_v8(v8::Isolate* iso, const Val& v) {
    switch (v.index()) {
        case 0: return v8::Integer::New(iso, std::get<int32_t>(v));
        case 1: return v8::BigInt::New(iso, std::get<int64_t>(v));
        case 2: return v8::Number::New(iso, std::get<float>(v));
        default: return v8::Number::New(iso, std::get<double>(v));
    }
}

Result<Val> from_v8(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, ValType type) {
    switch (type) {
        case ValType::I32:
            if (v->IsInt32()) return Val(v.As<v8::Int32>()->Value());
            return Val(v->Int32Value(ctx).FromMaybe(0));
        case ValType::I64:
            if (v->IsBigInt()) return Val(v.As<v8::BigInt>()->Int64Value());
            return Error::msg("expected an i64 value");
        case ValType::F32:
            if (v->IsNumber()) return Val(static_cast<float>(v.As<v8::Number>()->Value()));
            return Val(static_cast<float>(v->NumberValue(ctx).FromMaybe(0)));
        case ValType::F64:
            if (v->IsNumber()) return Val(v.As<v8::Number>()->Value());
            return Val(v->NumberValue(ctx).FromMaybe(0));
        default: return Error::msg("{} values cannot cross to the host", val_type_name(type));
    }
}

Val zero_of(ValType type) {
    switch (type) {
        case ValType::I64: return Val(int64_t{0});
        case ValType::F32: return Val(0.0f);
        case ValType::F64: return Val(0.0);
        default: return Val(int32_t{0});
    }
}

bool host_type(ValType t) {
    return t == ValType::I32 || t == ValType::I64 || t == ValType::F32 || t == ValType::F64;
}

// A failed host function traps its guest: the error becomes a JS exception the guest cannot
// catch, and the store keeps the error to hand to whoever called into the guest.
void throw_host_failure(v8::Isolate* iso, Store::Impl& impl, Error failure) {
    // A stopped call keeps unwinding on its own; throwing now would replace the termination.
    if (iso->IsExecutionTerminating()) return;
    std::string text = failure.to_string();
    auto exception = v8::Exception::Error(v8_str(iso, text));
    impl.host_error = std::move(failure);
    impl.host_exception.Reset(iso, exception);
    iso->ThrowException(exception);
}

// Unpacks one argument to its declared type. Guests pass exactly the declared types; other
// values come only from a host calling a re-exported host function, and convert as JS would,
// except that an i64 must be a BigInt.
[[gnu::always_inline]] inline bool unpack(v8::Isolate* iso, v8::Local<v8::Value> v, ValType type, detail::RawVal& out) {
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

// A host function that failed: its error as the guest's trap. Out of the hot path.
[[gnu::noinline, gnu::cold]] void fail_host_call(v8::Isolate* iso, Store& store, Error failure) {
    throw_host_failure(iso, store.impl(), std::move(failure));
}

// The same for the failures the call path finds itself, kept out of line whole so that the
// formatting stays out of the trampoline's frame.
[[gnu::noinline, gnu::cold]] void fail_host_call_unpacking(v8::Isolate* iso, Store& store) {
    fail_host_call(iso, store, Error::msg("expected an i64 value"));
}
[[gnu::noinline, gnu::cold]] void fail_host_call_throwing(v8::Isolate* iso, Store& store, const std::exception* e) {
    fail_host_call(iso, store,
                   e ? Error::msg("host function failed: {}", e->what())
                     : Error::msg("host function failed with an unknown exception"));
}

// The path of func_wrap's host functions: arguments unpacked straight from V8 into the body's
// own parameter types, the one result packed straight back. What only a failure needs stays
// out of line, so a call that returns costs little more than V8's own callback.
[[gnu::always_inline]] inline void typed_host_call(const v8::FunctionCallbackInfo<v8::Value>& info,
                                                   const HostBinding& binding, Store* store, uint32_t instance) {
    v8::Isolate* iso = info.GetIsolate();
    detail::RawVal args[detail::max_raw_args];
    const int n = binding.param_count;
    if (binding.all_i32 && info.Length() >= n) [[likely]] {
        for (int i = 0; i < n; ++i)
            if (!small_int(info[i], args[i].i32)) [[unlikely]]
                unpack(iso, info[i], ValType::I32, args[i]);
    } else {
        for (int i = 0; i < n; ++i)
            if (!unpack(iso, info[i], binding.params[i], args[i])) [[unlikely]]
                return fail_host_call_unpacking(iso, *store);
    }
    detail::RawVal result{};
    Caller caller(store, instance);
    try {
        Result<void> r = binding.raw(binding.raw_body, caller, args, &result);
        if (!r.ok()) [[unlikely]]
            return fail_host_call(iso, *store, std::move(r).error());
    } catch (const std::exception& e) {
        return fail_host_call_throwing(iso, *store, &e);
    } catch (...) {
        return fail_host_call_throwing(iso, *store, nullptr);
    }
    if (!binding.result) return;
    switch (*binding.result) {
        case ValType::I32: info.GetReturnValue().Set(result.i32); break;
        case ValType::I64: info.GetReturnValue().Set(v8::BigInt::New(iso, result.i64)); break;
        case ValType::F32: info.GetReturnValue().Set(static_cast<double>(result.f32)); break;
        default: info.GetReturnValue().Set(result.f64); break;
    }
}

// The path of host functions defined with Val vectors.
[[gnu::noinline]] void generic_host_call(const v8::FunctionCallbackInfo<v8::Value>& info, const HostBinding& binding,
                                         Store* store, uint32_t instance);

// Every host function of every instance enters here. Nothing may unwind through the guest's
// frames, so every failure becomes a JS exception the guest cannot catch.
void host_trampoline(const v8::FunctionCallbackInfo<v8::Value>& info) {
    auto* binding = static_cast<HostBinding*>(info.Data().As<v8::External>()->Value());
    // A shared function is only ever called from a guest call, which set the running store;
    // it serves the store's first instance, the one it was shared with.
    Store* store = binding->store ? binding->store : binding->core->running_store;
    uint32_t instance = binding->store ? binding->instance : 0;
    if (binding->raw) return typed_host_call(info, *binding, store, instance);
    generic_host_call(info, *binding, store, instance);
}

void generic_host_call(const v8::FunctionCallbackInfo<v8::Value>& info, const HostBinding& binding, Store* store,
                       uint32_t instance) {
    v8::Isolate* iso = info.GetIsolate();
    Store::Impl& impl = store->impl();
    auto ctx = iso->GetCurrentContext();
    const FuncType& type = binding.func->type;
    std::optional<Error> failure;
    try {
        // Val is trivially destructible, so uninitialised storage filled in place is enough
        // and spares zeroing a full buffer on every call.
        static_assert(std::is_trivially_destructible_v<Val>);
        alignas(Val) unsigned char arg_raw[sizeof(Val) * inline_args];
        alignas(Val) unsigned char res_raw[sizeof(Val) * inline_args];
        std::vector<Val> arg_heap, res_heap;
        auto storage = [](unsigned char* raw, std::vector<Val>& heap, size_t n) {
            if (n > inline_args) {
                heap.resize(n);
                return std::span<Val>(heap);
            }
            auto* vals = reinterpret_cast<Val*>(raw);
            for (size_t i = 0; i < n; ++i) new (&vals[i]) Val();
            return std::span<Val>(vals, n);
        };
        std::span<Val> args = storage(arg_raw, arg_heap, type.params.size());
        std::span<Val> results = storage(res_raw, res_heap, type.results.size());
        for (size_t i = 0; i < args.size(); ++i) {
            auto v = from_v8(ctx, info[static_cast<int>(i)], type.params[i]);
            if (!v.ok()) {
                failure = std::move(v).error();
                break;
            }
            args[i] = *v;
        }
        if (!failure) {
            for (size_t i = 0; i < results.size(); ++i) results[i] = zero_of(type.results[i]);
            Caller caller(store, instance);
            auto r = binding.func->callback(caller, args, results);
            if (!r.ok()) failure = std::move(r).error();
        }
        if (!failure && !iso->IsExecutionTerminating()) {
            for (size_t i = 0; i < results.size(); ++i) {
                if (val_type(results[i]) != type.results[i]) {
                    failure = Error::msg("host function returned {} for a {} result", val_type_name(val_type(results[i])),
                                         val_type_name(type.results[i]));
                    break;
                }
            }
            if (!failure) {
                if (results.size() == 1) {
                    const Val& r = results[0];
                    switch (r.index()) {
                        case 0: info.GetReturnValue().Set(std::get<int32_t>(r)); break;
                        case 1: info.GetReturnValue().Set(v8::BigInt::New(iso, std::get<int64_t>(r))); break;
                        case 2: info.GetReturnValue().Set(static_cast<double>(std::get<float>(r))); break;
                        default: info.GetReturnValue().Set(std::get<double>(r)); break;
                    }
                } else if (results.size() > 1) {
                    std::vector<v8::Local<v8::Value>> items;
                    for (const Val& r : results) items.push_back(to_v8(iso, r));
                    info.GetReturnValue().Set(v8::Array::New(iso, items.data(), items.size()));
                }
            }
        }
    } catch (const std::exception& e) {
        failure = Error::msg("host function failed: {}", e.what());
    } catch (...) {
        failure = Error::msg("host function failed with an unknown exception");
    }
    if (failure) throw_host_failure(iso, impl, std::move(*failure));
}

}  // namespace

// ---- values ----

ValType val_type(const Val& v) {
    static constexpr ValType types[] = {ValType::I32, ValType::I64, ValType::F32, ValType::F64};
    return types[v.index()];
}

std::string val_to_string(const Val& v) {
    return std::visit([](auto x) { return fmt::format("{}", x); }, v);
}

// ---- traps ----

std::optional<TrapKind> trap_kind(const Error& error) {
    std::string_view root = error.root_cause();
    if (!root.starts_with(trap_prefix)) return std::nullopt;
    root.remove_prefix(trap_prefix.size());
    struct Entry {
        std::string_view text;
        TrapKind kind;
    };
    static constexpr Entry table[] = {
        {"unreachable", TrapKind::Unreachable},
        {"memory access out of bounds", TrapKind::MemoryOutOfBounds},
        {"Maximum call stack size exceeded", TrapKind::StackOverflow},
        {"divide by zero", TrapKind::DivideByZero},
        {"remainder by zero", TrapKind::DivideByZero},
        {"divide result unrepresentable", TrapKind::IntegerOverflow},
        {"float unrepresentable in integer range", TrapKind::BadConversion},
        {"null function or function signature mismatch", TrapKind::IndirectCallMismatch},
        {"table index is out of bounds", TrapKind::TableOutOfBounds},
        {"invalid index into function table", TrapKind::TableOutOfBounds},
        {"dereferencing a null pointer", TrapKind::NullReference},
        {out_of_fuel_text, TrapKind::OutOfFuel},
        {interrupted_text, TrapKind::Interrupted},
    };
    for (const auto& e : table)
        if (root == e.text) return e.kind;
    if (root.starts_with(time_limit_text)) return TrapKind::TimeLimit;
    return TrapKind::Other;
}

bool is_out_of_fuel(const Error& error) { return trap_kind(error) == TrapKind::OutOfFuel; }
bool is_interrupted(const Error& error) { return trap_kind(error) == TrapKind::Interrupted; }
bool is_over_time_limit(const Error& error) { return trap_kind(error) == TrapKind::TimeLimit; }

// ---- store ----

Store::Store() : m_impl(std::make_unique<Impl>()) {}
Store::~Store() = default;

namespace detail {

Result<IsolateCorePtr> make_isolate_core(size_t max_young_generation_bytes) {
    IsolateCorePtr core(new IsolateCore());
    core->isolate = detail::new_isolate(max_young_generation_bytes);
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
    // Enough of the isolate for a collection; the thread's park when it holds this one.
    std::optional<v8::Isolate::Scope> is;
    if (v8::Isolate::TryGetCurrent() != core.isolate) is.emplace(core.isolate);
    core.isolate->LowMemoryNotification();
}
size_t orphaned_isolates() { return g_orphaned_isolates.load(); }
size_t loaded_modules(IsolateCore& core) {
    core.sweep_module_objects();
    return core.module_objects.size();
}
bool has_spare_memory(const IsolateCore& core) { return core.spare_memory.has_value(); }

}  // namespace detail

Result<std::unique_ptr<Store>> Store::create(std::shared_ptr<Engine> engine) {
    if (!engine) return Error::msg("no engine");
    auto core = TRY(detail::make_isolate_core());
    std::unique_ptr<Store> store(new Store());
    Impl& impl = *store->m_impl;
    impl.self = store.get();
    impl.engine = std::move(engine);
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
    return m_impl->fuel;
}

Result<void> Store::set_call_limit(std::chrono::milliseconds limit) {
    if (limit.count() < 0) return Error::msg("a call limit of {} ms is negative", limit.count());
    Impl& impl = *m_impl;
    if (limit.count() > 0 && !impl.watchdog.joinable()) {
        auto state = impl.interrupt;
        impl.watchdog = TRY_CTX(core::spawn_thread("quorvane-guest-watchdog", [state] { detail::run_watchdog(*state); }),
                                "starting the guest call watchdog");
    }
    impl.call_limit = limit;
    impl.update_plain_outer_calls();
    return ok();
}

std::chrono::milliseconds Store::call_limit() const { return m_impl->call_limit; }

CallLimit::CallLimit(Store& store, std::chrono::milliseconds limit) : m_store(store), m_saved(store.call_limit()) {
    // A failure to start the watchdog leaves the store's limit as it was; its first setter
    // already reported that.
    static_cast<void>(store.set_call_limit(limit));
}

CallLimit::~CallLimit() { static_cast<void>(m_store.set_call_limit(m_saved)); }

CallLimitPause::CallLimitPause(Store& store) : m_store(store) {
    detail::InterruptState& state = *store.impl().interrupt;
    std::lock_guard lock(state.mutex);
    if (!state.running || !state.deadline) return;
    m_left = std::max(*state.deadline - detail::InterruptState::Clock::now(), detail::InterruptState::Clock::duration{0});
    state.deadline.reset();
}

CallLimitPause::~CallLimitPause() {
    if (!m_left) return;
    detail::InterruptState& state = *m_store.impl().interrupt;
    {
        std::lock_guard lock(state.mutex);
        if (!state.running) return;
        state.deadline = detail::InterruptState::Clock::now() + *m_left;
    }
    state.wake.notify_one();
}

InterruptHandle Store::interrupt_handle() {
    m_impl->interruptible = true;
    m_impl->update_plain_outer_calls();
    return InterruptHandle(m_impl->interrupt);
}

void InterruptHandle::interrupt() const {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->isolate) return;
    if (m_state->running) {
        m_state->isolate->TerminateExecution();
        m_state->fired = true;
    } else {
        m_state->pending = true;
    }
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
    static_cast<void>(desc->Set(s.ctx, v8_str(iso, "initial"), v8::Number::New(iso, static_cast<double>(initial_pages))).FromMaybe(false));
    if (maximum_pages)
        static_cast<void>(desc->Set(s.ctx, v8_str(iso, "maximum"), v8::Number::New(iso, static_cast<double>(*maximum_pages))).FromMaybe(false));
    v8::TryCatch tc(iso);
    v8::Local<v8::Value> argv[1] = {desc};
    v8::Local<v8::Object> object;
    if (!impl.core->memory_ctor.Get(iso)->NewInstance(s.ctx, 1, argv).ToLocal(&object))
        return Error::msg("creating a memory of {} pages: {}", initial_pages,
                          tc.HasCaught() ? to_utf8(iso, tc.Exception()) : "failed");
    ExternEntry e;
    e.kind = ExternKind::Memory;
    e.object.Reset(iso, object);
    e.max_pages = maximum_pages;
    e.initial_pages = initial_pages;
    return Memory(this, impl.add_extern(std::move(e)));
}

Result<Memory> Store::pooled_memory(uint64_t initial_pages, std::optional<uint64_t> maximum_pages) {
    Impl& impl = *m_impl;
    auto& spare = impl.core->spare_memory;
    if (spare && spare->pages == initial_pages && spare->maximum_pages == maximum_pages) {
        ExternEntry e;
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
    impl.pooled.push_back(Extern(memory).id());
    return memory;
}

void Store::set_shared_memory(const Memory& memory) { m_impl->shared_memory = memory; }
std::optional<Memory> Store::shared_memory() const { return m_impl->shared_memory; }

// ---- functions ----

const FuncType& Func::type() const { return m_store->impl().externs[m_id].func; }

Result<std::vector<Val>> Func::call(std::span<const Val> args) const {
    const FuncType& t = type();
    std::vector<Val> results(t.results.size());
    TRY(call(args, results));
    return results;
}

Result<void> Func::call(std::span<const Val> args, std::span<Val> results) const {
    Store::Impl& impl = m_store->impl();
    const ExternEntry& e = impl.externs[m_id];
    const FuncType& t = e.func;
    if (args.size() != t.params.size())
        return Error::msg("function {} called with {} arguments", t.to_string(), args.size());
    for (size_t i = 0; i < args.size(); ++i)
        if (val_type(args[i]) != t.params[i])
            return Error::msg("argument {} of function {} is {}", i, t.to_string(), val_type_name(val_type(args[i])));
    if (results.size() != t.results.size())
        return Error::msg("function {} has {} results, not {}", t.to_string(), t.results.size(), results.size());
    for (ValType r : t.results)
        if (!host_type(r)) return Error::msg("function {} returns a reference, which the host cannot take", t.to_string());

    Scope s(impl);
    v8::Isolate* iso = impl.isolate;
    std::array<v8::Local<v8::Value>, inline_args> buf;
    std::vector<v8::Local<v8::Value>> heap;
    v8::Local<v8::Value>* argv = buf.data();
    if (args.size() > inline_args) {
        heap.resize(args.size());
        argv = heap.data();
    }
    for (size_t i = 0; i < args.size(); ++i) argv[i] = to_v8(iso, args[i]);
    auto fn = e.object.Get(iso).As<v8::Function>();
    auto ret = TRY(impl.guarded(s.ctx, [&] {
        return fn->Call(s.ctx, v8::Undefined(iso), static_cast<int>(args.size()), argv);
    }));
    // A host function the guest called may have instantiated into this store, which moves its
    // entries: the signature is looked up again.
    const FuncType& rt = impl.externs[m_id].func;
    if (results.size() == 1) {
        results[0] = TRY(from_v8(s.ctx, ret, rt.results[0]));
    } else if (results.size() > 1) {
        if (!ret->IsArray()) return Error::msg("function {} returned no list of results", rt.to_string());
        auto array = ret.As<v8::Array>();
        for (size_t i = 0; i < results.size(); ++i) {
            v8::Local<v8::Value> item;
            if (!array->Get(s.ctx, static_cast<uint32_t>(i)).ToLocal(&item))
                return Error::msg("function {} returned too few results", rt.to_string());
            results[i] = TRY(from_v8(s.ctx, item, rt.results[i]));
        }
    }
    return ok();
}

namespace {
// A typed call with more arguments than the inline storage holds, through the checked path.
[[gnu::noinline]] Result<void> call_typed_wide(const Func& func, const detail::RawVal* args, detail::RawVal* result) {
    const FuncType& t = func.type();
    std::vector<Val> vals(t.params.size());
    for (size_t i = 0; i < vals.size(); ++i) {
        switch (t.params[i]) {
            case ValType::I32: vals[i] = args[i].i32; break;
            case ValType::I64: vals[i] = args[i].i64; break;
            case ValType::F32: vals[i] = args[i].f32; break;
            default: vals[i] = args[i].f64; break;
        }
    }
    std::vector<Val> results(t.results.size());
    TRY(func.call(vals, results));
    if (result && !results.empty()) {
        switch (results[0].index()) {
            case 0: result->i32 = std::get<int32_t>(results[0]); break;
            case 1: result->i64 = std::get<int64_t>(results[0]); break;
            case 2: result->f32 = std::get<float>(results[0]); break;
            default: result->f64 = std::get<double>(results[0]); break;
        }
    }
    return ok();
}
}  // namespace

Result<void> Func::call_typed(const detail::RawVal* args, detail::RawVal* result) const {
    Store::Impl& impl = m_store->impl();
    const ExternEntry& e = impl.externs[m_id];
    const FuncType& t = e.func;
    const size_t n = t.params.size();
    if (n > inline_args) [[unlikely]]
        return call_typed_wide(*this, args, result);
    Scope s(impl);
    v8::Isolate* iso = impl.isolate;
    // Handles are trivially destructible: storage filled in place spares zeroing all of it on
    // every call, which a small export would notice.
    using Arg = v8::Local<v8::Value>;
    static_assert(std::is_trivially_destructible_v<Arg>);
    alignas(Arg) unsigned char raw[sizeof(Arg) * inline_args];
    Arg* argv = reinterpret_cast<Arg*>(raw);
    for (size_t i = 0; i < n; ++i) {
        switch (t.params[i]) {
            case ValType::I32: new (&argv[i]) Arg(v8::Integer::New(iso, args[i].i32)); break;
            case ValType::I64: new (&argv[i]) Arg(v8::BigInt::New(iso, args[i].i64)); break;
            case ValType::F32: new (&argv[i]) Arg(v8::Number::New(iso, args[i].f32)); break;
            default: new (&argv[i]) Arg(v8::Number::New(iso, args[i].f64)); break;
        }
    }
    auto fn = borrow(e.object).As<v8::Function>();
    v8::Local<v8::Value> ret;
    if (impl.depth == 0 && impl.plain_outer_calls) [[likely]] {
        // The outermost call with nothing to watch or meter: only a failure needs more.
        Store::Impl::RunningStore running(impl);
        ++impl.depth;
        v8::TryCatch tc(iso);
        v8::MaybeLocal<v8::Value> maybe = fn->Call(s.ctx, v8::Undefined(iso), static_cast<int>(n), argv);
        --impl.depth;
        if (!maybe.ToLocal(&ret)) [[unlikely]]
            return impl.plain_call_failure(s.ctx, tc);
        if (impl.host_error || !impl.host_exception.IsEmpty()) [[unlikely]]
            impl.clear_host_error();
    } else {
        ret = TRY(impl.guarded(s.ctx, [&] { return fn->Call(s.ctx, v8::Undefined(iso), static_cast<int>(n), argv); }));
    }
    if (!result) return ok();
    // As in Func::call: the guest's host functions may have moved the store's entries.
    const FuncType& rt = impl.externs[m_id].func;
    if (!rt.results.empty() && !unpack(iso, ret, rt.results[0], *result))
        return Error::msg("function {} returned no i64 value", rt.to_string());
    return ok();
}

// ---- memories ----

namespace {
v8::Local<v8::WasmMemoryObject> memory_object(Store::Impl& impl, uint32_t id) {
    return impl.externs[id].object.Get(impl.isolate).As<v8::WasmMemoryObject>();
}
}  // namespace

namespace {
// Enough of the isolate to read a memory's buffer: host functions read guest memory on most
// calls, from inside the guest's call, where the isolate is entered already.
struct BufferScope {
    explicit BufferScope(Store::Impl& impl) {
        if (v8::Isolate::TryGetCurrent() == impl.isolate) handles.emplace(impl.isolate);
        else scope.emplace(impl);
    }
    std::optional<Scope> scope;
    std::optional<v8::HandleScope> handles;
};
}  // namespace

std::span<uint8_t> Memory::span() const {
    Store::Impl& impl = m_store->impl();
    BufferScope scope(impl);
    auto buffer = memory_object(impl, m_id)->Buffer();
    return {static_cast<uint8_t*>(buffer->Data()), buffer->ByteLength()};
}

uint8_t* Memory::data() const { return span().data(); }
uint64_t Memory::size() const { return span().size(); }
uint64_t Memory::pages() const { return size() / wasm_page_bytes; }
std::optional<uint64_t> Memory::maximum_pages() const { return m_store->impl().externs[m_id].max_pages; }

bool Memory::is_shared() const {
    Store::Impl& impl = m_store->impl();
    BufferScope scope(impl);
    return memory_object(impl, m_id)->Buffer()->IsSharedArrayBuffer();
}

Result<uint64_t> Memory::grow(uint64_t delta) const {
    if (delta > max_memory_pages) return Error::msg("cannot grow memory by {} pages; the limit is {}", delta, max_memory_pages);
    Store::Impl& impl = m_store->impl();
    Scope s(impl);
    v8::Isolate* iso = impl.isolate;
    auto object = memory_object(impl, m_id);
    v8::TryCatch tc(iso);
    v8::Local<v8::Value> grow, previous;
    v8::Local<v8::Value> argv[1] = {v8::Number::New(iso, static_cast<double>(delta))};
    if (!object->Get(s.ctx, v8_str(iso, "grow")).ToLocal(&grow) || !grow->IsFunction() ||
        !grow.As<v8::Function>()->Call(s.ctx, object, 1, argv).ToLocal(&previous)) {
        std::string why = tc.HasCaught() ? to_utf8(iso, tc.Exception()) : "failed";
        return Error::msg("growing memory by {} pages: {}", delta, why);
    }
    return static_cast<uint64_t>(previous->NumberValue(s.ctx).FromMaybe(0));
}

// ---- globals and tables ----

const GlobalType& Global::type() const { return m_store->impl().externs[m_id].global; }

Result<Val> Global::get() const {
    Store::Impl& impl = m_store->impl();
    Scope s(impl);
    v8::TryCatch tc(impl.isolate);
    v8::Local<v8::Value> v;
    if (!impl.externs[m_id].object.Get(impl.isolate)->Get(s.ctx, impl.core->value_key.Get(impl.isolate)).ToLocal(&v))
        return Error::msg("reading global: {}", tc.HasCaught() ? to_utf8(impl.isolate, tc.Exception()) : "failed");
    return from_v8(s.ctx, v, type().type);
}

Result<void> Global::set(const Val& value) const {
    const GlobalType& t = type();
    if (!t.is_mutable) return Error::msg("global is immutable");
    if (val_type(value) != t.type)
        return Error::msg("global of type {} cannot take a {}", val_type_name(t.type), val_type_name(val_type(value)));
    Store::Impl& impl = m_store->impl();
    Scope s(impl);
    v8::TryCatch tc(impl.isolate);
    if (impl.externs[m_id].object.Get(impl.isolate)
            ->Set(s.ctx, impl.core->value_key.Get(impl.isolate), to_v8(impl.isolate, value))
            .IsNothing())
        return Error::msg("writing global: {}", tc.HasCaught() ? to_utf8(impl.isolate, tc.Exception()) : "failed");
    return ok();
}

uint64_t Table::size() const {
    Store::Impl& impl = m_store->impl();
    Scope s(impl);
    v8::TryCatch tc(impl.isolate);
    v8::Local<v8::Value> v;
    if (!impl.externs[m_id].object.Get(impl.isolate)->Get(s.ctx, v8_str(impl.isolate, "length")).ToLocal(&v)) return 0;
    return static_cast<uint64_t>(v->NumberValue(s.ctx).FromMaybe(0));
}

// ---- externs ----

std::optional<Func> Extern::func() const {
    if (m_kind != ExternKind::Func) return std::nullopt;
    return Func(m_store, m_id);
}
std::optional<Memory> Extern::memory() const {
    if (m_kind != ExternKind::Memory) return std::nullopt;
    return Memory(m_store, m_id);
}
std::optional<Global> Extern::global() const {
    if (m_kind != ExternKind::Global) return std::nullopt;
    return Global(m_store, m_id);
}
std::optional<Table> Extern::table() const {
    if (m_kind != ExternKind::Table) return std::nullopt;
    return Table(m_store, m_id);
}

std::string Extern::describe() const {
    switch (m_kind) {
        case ExternKind::Func: return fmt::format("function {}", func()->type().to_string());
        case ExternKind::Memory: return fmt::format("memory of {} pages", memory()->pages());
        case ExternKind::Global: {
            const auto& t = global()->type();
            return fmt::format("global {}{}", t.is_mutable ? "mut " : "", val_type_name(t.type));
        }
        case ExternKind::Table: return fmt::format("table of {} elements", table()->size());
        case ExternKind::Tag: return "tag";
    }
    return "unknown";
}

// ---- instantiation ----

namespace detail {

Result<Instance> instantiate(Store& store, const Module& module, std::span<const ImportDef> imports) {
    Store::Impl& impl = store.impl();
    Scope s(impl);
    v8::Isolate* iso = impl.isolate;
    const ModuleInfo& info = module.info();
    if (imports.size() != info.imports.size()) return Error::msg("{} imports given for {}", imports.size(), info.imports.size());
    auto module_object = TRY(impl.module_object(s.ctx, module));

    auto entry = std::make_unique<InstanceEntry>();
    entry->module = module.shared_from_this();
    auto id = static_cast<uint32_t>(impl.instances.size());
    entry->bindings.reserve(imports.size());
    // The first instance of a store on a ThreadIsolate takes the isolate's shared host
    // functions; any later one gets its own, since a shared function names only instance 0.
    const bool share_functions = !impl.own_core && id == 0;

    auto import_object = v8::Object::New(iso);
    std::unordered_map<std::string, v8::Local<v8::Object>> namespaces;
    for (size_t i = 0; i < imports.size(); ++i) {
        const Import& imp = info.imports[i];
        auto [it, fresh] = namespaces.try_emplace(imp.module);
        if (fresh) {
            it->second = v8::Object::New(iso);
            static_cast<void>(import_object->Set(s.ctx, v8_str(iso, imp.module), it->second).FromMaybe(false));
        }
        v8::Local<v8::Value> value;
        if (const auto* host = std::get_if<std::shared_ptr<const HostFunc>>(&imports[i])) {
            v8::Local<v8::Function> fn;
            if (share_functions) {
                auto& cached = impl.core->host_functions[host->get()];
                if (cached.function.IsEmpty() || cached.func.expired()) {
                    cached.func = *host;
                    cached.binding = std::make_unique<HostBinding>(nullptr, 0, *host, false, impl.core);
                    if (!v8::Function::New(s.ctx, host_trampoline, v8::External::New(iso, cached.binding.get()),
                                           static_cast<int>((*host)->type.params.size()))
                             .ToLocal(&fn))
                        return Error::msg("creating host function {}::{}", imp.module, imp.name);
                    cached.function.Reset(iso, fn);
                } else {
                    fn = cached.function.Get(iso);
                }
                entry->shared_funcs.push_back(*host);
            } else {
                auto binding = std::make_unique<HostBinding>(&store, id, *host, true, nullptr);
                if (!v8::Function::New(s.ctx, host_trampoline, v8::External::New(iso, binding.get()),
                                       static_cast<int>((*host)->type.params.size()))
                         .ToLocal(&fn))
                    return Error::msg("creating host function {}::{}", imp.module, imp.name);
                entry->bindings.push_back(std::move(binding));
            }
            value = fn;
        } else {
            const Extern& ext = std::get<Extern>(imports[i]);
            value = impl.externs[ext.id()].object.Get(iso);
        }
        static_cast<void>(it->second->Set(s.ctx, v8_str(iso, imp.name), value).FromMaybe(false));
    }

    impl.instances.push_back(std::move(entry));
    InstanceEntry& inst = *impl.instances.back();
    v8::Local<v8::Value> argv[2] = {module_object, import_object};
    auto instance_ctor = impl.core->instance_ctor.Get(iso);
    auto created = TRY(impl.guarded(s.ctx, [&]() -> v8::MaybeLocal<v8::Value> {
        v8::Local<v8::Object> object;
        if (!instance_ctor->NewInstance(s.ctx, 2, argv).ToLocal(&object)) return {};
        return object;
    }));
    auto object = created.As<v8::Object>();
    inst.object.Reset(iso, object);
    v8::Local<v8::Value> exports_value;
    if (!object->Get(s.ctx, v8_str(iso, "exports")).ToLocal(&exports_value) || !exports_value->IsObject())
        return Error::msg("instance has no exports object");
    auto exports = exports_value.As<v8::Object>();

    for (const Export& ex : info.exports) {
        v8::Local<v8::Value> v;
        if (!exports->Get(s.ctx, v8_str(iso, ex.name)).ToLocal(&v) || !v->IsObject())
            return Error::msg("export {} is missing from the instance", ex.name);
        ExternEntry e;
        e.kind = ex.kind;
        e.object.Reset(iso, v.As<v8::Object>());
        if (ex.kind == ExternKind::Func) e.func = ex.func;
        if (ex.kind == ExternKind::Global) e.global = ex.global;
        if (ex.kind == ExternKind::Memory) {
            if (ex.index < info.imported_memories) {
                uint32_t n = 0;
                for (const Import& imp : info.imports)
                    if (imp.kind == ExternKind::Memory && n++ == ex.index) e.max_pages = imp.limits.max;
            } else if (ex.index - info.imported_memories < info.memories.size()) {
                e.max_pages = info.memories[ex.index - info.imported_memories].max;
            }
            e.shared = v.As<v8::WasmMemoryObject>()->Buffer()->IsSharedArrayBuffer();
        }
        bool plain_memory = ex.kind == ExternKind::Memory && !e.shared;
        uint32_t ext_id = impl.add_extern(std::move(e));
        Extern ext(Memory(&store, ext_id));
        ext = [&]() -> Extern {
            switch (ex.kind) {
                case ExternKind::Func: return Func(&store, ext_id);
                case ExternKind::Memory: return Memory(&store, ext_id);
                case ExternKind::Global: return Global(&store, ext_id);
                default: return Table(&store, ext_id);
            }
        }();
        if (ex.name == "memory" && plain_memory) inst.memory = Memory(&store, ext_id);
        inst.exports.emplace_back(ex.name, ext);
    }

    if (module.metered()) {
        v8::Local<v8::Value> counter;
        if (!exports->Get(s.ctx, v8_str(iso, fuel_export_name)).ToLocal(&counter) || !counter->IsObject())
            return Error::msg("metered module has no fuel counter");
        inst.fuel_counter.Reset(iso, counter.As<v8::Object>());
        // The start function ran on the counter's initial value; charge what it used.
        int64_t left = impl.read_counter(s.ctx, inst);
        uint64_t used = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - std::max<int64_t>(left, 0));
        impl.fuel = used >= impl.fuel ? 0 : impl.fuel - used;
        impl.metered.push_back(id);
        impl.update_plain_outer_calls();
    }
    if (module.deferred_start()) {
        v8::Local<v8::Value> start;
        if (!exports->Get(s.ctx, v8_str(iso, detail::deferred_start_export)).ToLocal(&start) || !start->IsFunction())
            return Error::msg("module lost its deferred start function");
        auto fn = start.As<v8::Function>();
        TRY(impl.guarded(s.ctx, [&] { return fn->Call(s.ctx, v8::Undefined(iso), 0, nullptr); }));
    }
    log::trace(log_target, "instantiated module with {} imports and {} exports", info.imports.size(), info.exports.size());
    return Instance(&store, id);
}

const std::vector<std::pair<std::string, Extern>>& instance_exports(const Store& store, uint32_t instance) {
    return store.impl().instances[instance]->exports;
}

const Module& instance_module(const Store& store, uint32_t instance) {
    return *store.impl().instances[instance]->module;
}

std::optional<Memory> instance_memory(const Store& store, uint32_t instance) {
    return store.impl().instances[instance]->memory;
}

}  // namespace detail
}  // namespace quorvane::wasm
