#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/result.h"
#include "wasm/engine.h"
#include "wasm/instance.h"
#include "wasm/store.h"

namespace quorvane::wasm {

// What a host function knows of its call: the store, its data, and the instance that called.
class Caller {
public:
    Store& store() const { return *m_store; }
    template <typename T>
    T* data() const {
        return m_store->data<T>();
    }
    // The caller's exported "memory" when it is a plain linear memory, else the store's shared
    // memory; none when neither exists. Looked up on every call.
    std::optional<Memory> memory() const;
    // The caller's own exported "memory" when it is a plain linear memory, as instantiation
    // recorded it: no look-up by name and no fallback to the shared one. None during
    // instantiation.
    std::optional<Memory> own_memory() const;
    std::optional<Extern> get_export(std::string_view name) const;
    // The calling instance. During instantiation (a start function) its exports are not yet
    // known, so get_export finds nothing and memory() is the shared one.
    Instance instance() const { return Instance(m_store, m_instance); }

    Caller(Store* store, uint32_t instance) : m_store(store), m_instance(instance) {}

private:
    Store* m_store;
    uint32_t m_instance;
};

// A host function body. `args` match the declared parameters; `results` has one slot per
// declared result, each already holding a zero of its type. An error traps the guest with its
// text and reaches whoever called into the guest.
using HostCallback = std::function<Result<void>(Caller&, std::span<const Val> args, std::span<Val> results)>;

namespace detail {
// A host function body called with its arguments already unpacked to their declared types,
// writing its one result (if any) to `result`.
using RawHostCall = Result<void> (*)(void* body, Caller&, const RawVal* args, RawVal* result);
// Host functions with more parameters take the generic path.
constexpr size_t max_raw_args = 16;
}  // namespace detail

struct HostFunc {
    FuncType type;
    HostCallback callback;
    // Set by func_wrap: the same body without the Val vectors, which the guest's calls take.
    detail::RawHostCall raw = nullptr;
    std::shared_ptr<void> raw_body;
};

namespace detail {
template <typename T> struct IsResult : std::false_type {};
template <typename T> struct IsResult<Result<T>> : std::true_type { using value_type = T; };

template <typename F> struct CallableSig : CallableSig<decltype(&F::operator())> {};
template <typename C, typename R, typename... A> struct CallableSig<R (C::*)(Caller&, A...) const> {
    using ret = R;
    using args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A> struct CallableSig<R (C::*)(Caller&, A...)> {
    using ret = R;
    using args = std::tuple<std::decay_t<A>...>;
};
template <typename R, typename... A> struct CallableSig<R (*)(Caller&, A...)> {
    using ret = R;
    using args = std::tuple<std::decay_t<A>...>;
};


template <typename R> struct ResultValue { using type = R; };
template <typename T> struct ResultValue<Result<T>> { using type = T; };

template <typename Ret, typename Args> struct Wrapper;
template <typename Ret, typename... A>
struct Wrapper<Ret, std::tuple<A...>> {
    using value_type = typename ResultValue<Ret>::type;
    static FuncType type() { return func_type_of<value_type, A...>(); }

    // Calls the body with the arguments `arg(type, index)` reads and gives its value, if it has
    // one, to `put`: the raw path and the Val path differ only in those two.
    template <typename F, typename Arg, typename Put, size_t... I>
    static Result<void> invoke(F& f, Caller& caller, Arg&& arg, Put&& put, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<Ret>) {
            f(caller, arg(std::type_identity<A>{}, I)...);
            return ok();
        } else if constexpr (IsResult<Ret>::value) {
            auto r = f(caller, arg(std::type_identity<A>{}, I)...);
            if (!r.ok()) return std::move(r).error();
            if constexpr (!std::is_void_v<value_type>) put(std::move(r).value());
            return ok();
        } else {
            put(f(caller, arg(std::type_identity<A>{}, I)...));
            return ok();
        }
    }

    template <typename F>
    static Result<void> call_raw(void* body, Caller& caller, const RawVal* args, RawVal* result) {
        return invoke(
            *static_cast<F*>(body), caller,
            [args]<typename T>(std::type_identity<T>, size_t i) { return from_raw<T>(args[i]); },
            [result](auto&& value) { *result = to_raw(value); }, std::index_sequence_for<A...>{});
    }

    template <typename F>
    static Result<void> call(F& f, Caller& caller, std::span<const Val> args, std::span<Val> results) {
        return invoke(
            f, caller, [args]<typename T>(std::type_identity<T>, size_t i) { return from_val<T>(args[i]); },
            [results](auto&& value) { results[0] = to_val(value); }, std::index_sequence_for<A...>{});
    }
};
}  // namespace detail

// An import the linker does not hold, given for one instantiation: an object of that store,
// such as the memory a service request gets from its thread's pool.
struct ExtraImport {
    std::string_view module;
    std::string_view name;
    Extern item;
};

// Definitions for imports, checked against a module's imports before it is instantiated.
// Host functions may be used by stores on any thread; definitions of store objects (memories,
// instances) only by their own store. A (module, name) pair is defined at most once.
class Linker {
public:
    explicit Linker(std::shared_ptr<Engine> engine);
    ~Linker();
    Linker(Linker&&) noexcept;
    Linker& operator=(Linker&&) noexcept;

    Result<void> define_host_func(std::string_view module, std::string_view name, FuncType type,
                                  HostCallback callback);

    // A host function whose signature comes from the C++ one:
    //   linker.func_wrap("env", "add", [](Caller&, int32_t a, int32_t b) { return a + b; });
    // The body may return its value, void, or a Result of either.
    template <typename F>
    Result<void> func_wrap(std::string_view module, std::string_view name, F f) {
        using Body = std::decay_t<F>;
        using Sig = detail::CallableSig<Body>;
        using W = detail::Wrapper<typename Sig::ret, typename Sig::args>;
        auto body = std::make_shared<Body>(std::move(f));
        HostCallback generic = [body](Caller& c, std::span<const Val> args, std::span<Val> results) -> Result<void> {
            return W::call(*body, c, args, results);
        };
        return define_typed_host_func(module, name, W::type(), std::move(generic), &W::template call_raw<Body>,
                                      std::move(body));
    }

    Result<void> define(std::string_view module, std::string_view name, const Extern& item);
    Result<void> define_memory(std::string_view module, std::string_view name, const Memory& memory);
    // Every export of `instance` under the module name `module`, for imports between mods.
    Result<void> define_instance(std::string_view module, const Instance& instance);

    bool is_defined(std::string_view module, std::string_view name) const;

    // Checks every import of `module` (kind and exact type) first, then instantiates it in
    // `store`, running its start function. On a metering engine the start function draws on
    // the store's fuel, so set the budget before instantiating.
    Result<Instance> instantiate(Store& store, const Module& module) const;
    // As above, with `extra` looked up before the linker's own definitions.
    Result<Instance> instantiate(Store& store, const Module& module, std::span<const ExtraImport> extra) const;

private:
    Result<void> define_typed_host_func(std::string_view module, std::string_view name, FuncType type,
                                        HostCallback callback, detail::RawHostCall raw,
                                        std::shared_ptr<void> raw_body);
    using Definition = std::variant<std::shared_ptr<const HostFunc>, Extern>;
    Result<void> insert(std::string_view module, std::string_view name, Definition def);
    const Definition* find(std::string_view module, std::string_view name) const;

    std::shared_ptr<Engine> m_engine;
    std::unordered_map<std::string, Definition> m_definitions;  // keyed by module '\0' name
};

}  // namespace quorvane::wasm
