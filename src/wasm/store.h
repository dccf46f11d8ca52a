#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

#include "core/result.h"
#include "wasm/engine.h"
#include "wasm/module_reader.h"

// A store: one isolated world of instances, memories and host data, used by one thread. The
// handles below (Func, Memory, Global, Table, Extern, Instance) are cheap copies that point into
// their store and stay safe to hold for its whole life. What they name lives as long as the
// store, unless its instance is released (Store::release): the handles then find nothing, and
// calls through them fail.
namespace quorvane::wasm {

class Store;
class ThreadIsolate;
class Instance;

// A value crossing the boundary. Reference types never reach the host.
using Val = std::variant<int32_t, int64_t, float, double>;
ValType val_type(const Val&);
std::string val_to_string(const Val&);

namespace detail {
// One value on the typed call paths, where the signature says which member is live.
union RawVal {
    int32_t i32;
    int64_t i64;
    float f32;
    double f64;
};
template <typename T>
T from_raw(const RawVal& v) {
    if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>) return static_cast<T>(v.i32);
    else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) return static_cast<T>(v.i64);
    else if constexpr (std::is_same_v<T, float>) return v.f32;
    else return v.f64;
}
template <typename T>
RawVal to_raw(T v) {
    RawVal r;
    if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>) r.i32 = static_cast<int32_t>(v);
    else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) r.i64 = static_cast<int64_t>(v);
    else if constexpr (std::is_same_v<T, float>) r.f32 = v;
    else r.f64 = v;
    return r;
}
}  // namespace detail

class Func {
public:
    const FuncType& type() const;
    Result<std::vector<Val>> call(std::span<const Val> args) const;
    // As above, writing exactly type().results.size() values into `results`.
    Result<void> call(std::span<const Val> args, std::span<Val> results) const;
    Store& store() const { return *m_store; }
    // For TypedFunc, whose signature was checked at lookup: `args` holds one value per
    // parameter, `result` receives the result when there is one. No checks.
    Result<void> call_typed(const detail::RawVal* args, detail::RawVal* result) const;

    // Made by the store; ids index its objects.
    Func(Store* store, uint32_t id) : m_store(store), m_id(id) {}

private:
    friend class Extern;
    Store* m_store;
    uint32_t m_id;
};

class Memory {
public:
    // Both are read again on every call: growth replaces the guest's view of the buffer.
    uint8_t* data() const;
    uint64_t size() const;  // bytes
    std::span<uint8_t> span() const;
    uint64_t pages() const;
    std::optional<uint64_t> maximum_pages() const;
    bool is_shared() const;
    // Grows by `delta` pages; the previous size in pages, or an error past the maximum.
    Result<uint64_t> grow(uint64_t delta) const;
    Store& store() const { return *m_store; }

    // Made by the store; ids index its objects.
    Memory(Store* store, uint32_t id) : m_store(store), m_id(id) {}

private:
    friend class Extern;
    Store* m_store;
    uint32_t m_id;
};

class Global {
public:
    const GlobalType& type() const;
    Result<Val> get() const;
    Result<void> set(const Val&) const;

    // Made by the store; ids index its objects.
    Global(Store* store, uint32_t id) : m_store(store), m_id(id) {}

private:
    friend class Extern;
    Store* m_store;
    uint32_t m_id;
};

class Table {
public:
    uint64_t size() const;

    // Made by the store; ids index its objects.
    Table(Store* store, uint32_t id) : m_store(store), m_id(id) {}

private:
    friend class Extern;
    Store* m_store;
    uint32_t m_id;
};

// Any export of an instance, or anything a linker can give an import.
class Extern {
public:
    Extern(const Func& f) : m_store(f.m_store), m_id(f.m_id), m_kind(ExternKind::Func) {}
    Extern(const Memory& m) : m_store(m.m_store), m_id(m.m_id), m_kind(ExternKind::Memory) {}
    Extern(const Global& g) : m_store(g.m_store), m_id(g.m_id), m_kind(ExternKind::Global) {}
    Extern(const Table& t) : m_store(t.m_store), m_id(t.m_id), m_kind(ExternKind::Table) {}

    ExternKind kind() const { return m_kind; }
    std::optional<Func> func() const;
    std::optional<Memory> memory() const;
    std::optional<Global> global() const;
    std::optional<Table> table() const;
    // "function (i32) -> i32", "memory 17 pages", "global mut i64".
    std::string describe() const;
    Store& store() const { return *m_store; }
    uint32_t id() const { return m_id; }

private:
    friend class Store;
    Extern(Store* store, uint32_t id, ExternKind kind) : m_store(store), m_id(id), m_kind(kind) {}
    Store* m_store;
    uint32_t m_id;
    ExternKind m_kind;
};

namespace detail {
struct InterruptState;
}

// Stops a running guest call from any thread. A request made while no call runs stops the next
// call of the store instead, so a deadline that passes between two calls is not lost.
class InterruptHandle {
public:
    void interrupt() const;

private:
    friend class Store;
    explicit InterruptHandle(std::shared_ptr<detail::InterruptState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::InterruptState> m_state;
};

// Upper bound on memory sizes the host creates; the wasm32 limit of 4 GiB.
constexpr uint64_t max_memory_pages = 65536;
constexpr uint64_t wasm_page_bytes = 65536;

class Store {
public:
    // Creates the isolate on the calling thread; use the store from that thread only.
    static Result<std::unique_ptr<Store>> create(std::shared_ptr<Engine> engine);
    // A store on the thread's long-lived isolate, for one short run such as a service request:
    // it costs no isolate or context of its own, and its destructor releases its instances and
    // objects at once. Use it on the isolate's thread only, and drop it before the isolate.
    static Result<std::unique_ptr<Store>> create(ThreadIsolate& thread, std::shared_ptr<Engine> engine);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::shared_ptr<Engine>& engine() const;

    // The host's data, reached by every host function through its Caller. Not owned.
    template <typename T>
    void set_data(T* data) {
        m_data = data;
        m_data_type = &typeid(T);
    }
    // The data set with set_data, or null when none or of another type.
    template <typename T>
    T* data() const {
        return m_data_type && *m_data_type == typeid(T) ? static_cast<T*>(m_data) : nullptr;
    }

    // Fuel, on stores of a metering engine only: what the guests may still use. Calls into the
    // guest draw on it; an exhausted budget ends the call with an out-of-fuel trap.
    Result<void> set_fuel(uint64_t fuel);
    Result<uint64_t> get_fuel() const;

    InterruptHandle interrupt_handle();

    // Every outermost call into a guest made from now on runs under `limit`: past it a watchdog
    // thread of the store stops the call, which fails with the trap "guest call exceeded {} ms".
    // Zero, the default, lets calls run as long as they like. Fails only when the watchdog thread
    // cannot start.
    Result<void> set_call_limit(std::chrono::milliseconds limit);
    std::chrono::milliseconds call_limit() const;

    // A memory owned by the host, as the one memory all guests of a world share.
    Result<Memory> create_memory(uint64_t initial_pages, std::optional<uint64_t> maximum_pages = std::nullopt);
    // A memory of exactly `initial_pages`, all zero: the spare that an earlier store of the same
    // isolate left, when it has this size and maximum, else a new one. It goes back as the
    // spare when this store is dropped, unless a guest grew it. Creating a memory per request
    // costs several times an instantiation.
    Result<Memory> pooled_memory(uint64_t initial_pages, std::optional<uint64_t> maximum_pages);
    // The memory host functions fall back on when the calling instance exports none.
    void set_shared_memory(const Memory& memory);
    std::optional<Memory> shared_memory() const;

    // Lets go of everything the store holds of `instance`: its entry, its exports, its host
    // functions and its fuel counter. What V8 holds of it (its module's code when no one else
    // holds the module, its own memory) is freed at the next collection: a plain store collects
    // once its released instances hold a few MiB, a store on a ThreadIsolate counts an own
    // memory for the next idle collection. A function of
    // it that another instance imported lives on inside that one, host functions and all. The
    // ids are never reused, so handles to it stay safe: it exports nothing, and calls of its
    // functions fail. Store thread only, never while the instance runs; releasing twice is
    // harmless.
    void release(const Instance& instance);

    struct Impl;
    Impl& impl() { return *m_impl; }
    const Impl& impl() const { return *m_impl; }

private:
    Store();
    std::unique_ptr<Impl> m_impl;
    void* m_data = nullptr;
    const std::type_info* m_data_type = nullptr;
};

namespace detail {
class Scope;
}

// Enters the store's isolate and context once for a run of calls on the store's thread, such
// as one frame's guest updates or a console command: calls made while it lives only open a
// handle scope of their own, calls made without one enter and leave on every call. Scopes
// nest (only the outermost enters); destroy them in reverse order of creation.
class CallScope {
public:
    explicit CallScope(Store& store);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    std::unique_ptr<detail::Scope> m_scope;
};

// Sets the store's call limit for a run of calls (a frame's updates) and gives the previous
// limit back when it goes. Store thread only.
class CallLimit {
public:
    CallLimit(Store& store, std::chrono::milliseconds limit);
    ~CallLimit();
    CallLimit(const CallLimit&) = delete;
    CallLimit& operator=(const CallLimit&) = delete;

private:
    Store& m_store;
    std::chrono::milliseconds m_saved;
};

// While it lives, the running call's time limit stands still: a host function that waits for
// the user or does long work the guest asked for (a file dialog, packing an archive) is no
// runaway guest. The deadline moves on by the time the pause lasted. Store thread only, inside
// a host function; without a running limited call it does nothing.
class CallLimitPause {
public:
    explicit CallLimitPause(Store& store);
    ~CallLimitPause();
    CallLimitPause(const CallLimitPause&) = delete;
    CallLimitPause& operator=(const CallLimitPause&) = delete;

private:
    Store& m_store;
    std::optional<std::chrono::steady_clock::duration> m_left;  // of the paused call's limit
};

// Traps as the host sees them. Every trap error's innermost message starts with "wasm trap: ".
enum class TrapKind {
    Unreachable,
    MemoryOutOfBounds,
    StackOverflow,
    DivideByZero,
    IntegerOverflow,
    BadConversion,
    IndirectCallMismatch,
    TableOutOfBounds,
    NullReference,
    OutOfFuel,
    Interrupted,
    TimeLimit,  // the store's call limit stopped the call
    Other,
};
// The trap behind an error, or none when the error did not come from a trap (a host function's
// own error, a link error).
std::optional<TrapKind> trap_kind(const Error&);
bool is_out_of_fuel(const Error&);
bool is_interrupted(const Error&);
bool is_over_time_limit(const Error&);

}  // namespace quorvane::wasm
