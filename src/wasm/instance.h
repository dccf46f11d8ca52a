#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"
#include "wasm/store.h"

namespace quorvane::wasm {

// The value type of a C++ parameter or result: i32/u32 → i32, i64/u64 → i64, float → f32,
// double → f64.
template <typename T>
struct WasmTypeOf;
template <> struct WasmTypeOf<int32_t> { static constexpr ValType type = ValType::I32; };
template <> struct WasmTypeOf<uint32_t> { static constexpr ValType type = ValType::I32; };
template <> struct WasmTypeOf<int64_t> { static constexpr ValType type = ValType::I64; };
template <> struct WasmTypeOf<uint64_t> { static constexpr ValType type = ValType::I64; };
template <> struct WasmTypeOf<float> { static constexpr ValType type = ValType::F32; };
template <> struct WasmTypeOf<double> { static constexpr ValType type = ValType::F64; };

namespace detail {
template <typename T>
Val to_val(T v) {
    if constexpr (std::is_same_v<T, uint32_t>) return Val(static_cast<int32_t>(v));
    else if constexpr (std::is_same_v<T, uint64_t>) return Val(static_cast<int64_t>(v));
    else return Val(v);
}
// The value must already have the matching type (checked against the signature beforehand).
template <typename T>
T from_val(const Val& v) {
    if constexpr (std::is_same_v<T, uint32_t>) return static_cast<uint32_t>(std::get<int32_t>(v));
    else if constexpr (std::is_same_v<T, uint64_t>) return static_cast<uint64_t>(std::get<int64_t>(v));
    else return std::get<T>(v);
}
template <typename R, typename... Args>
FuncType func_type_of() {
    FuncType t;
    t.params = {WasmTypeOf<std::decay_t<Args>>::type...};
    if constexpr (!std::is_void_v<R>) t.results = {WasmTypeOf<R>::type};
    return t;
}
}  // namespace detail

template <typename Sig>
class TypedFunc;

// An export whose signature was checked once at lookup, so calls skip the checks.
template <typename R, typename... Args>
class TypedFunc<R(Args...)> {
public:
    Result<R> call(Args... args) const {
        // One slot even without arguments, so the array is never empty.
        detail::RawVal in[sizeof...(Args) + 1] = {detail::to_raw(args)...};
        if constexpr (std::is_void_v<R>) {
            return m_func.call_typed(in, nullptr);
        } else {
            detail::RawVal out{};
            TRY(m_func.call_typed(in, &out));
            return detail::from_raw<R>(out);
        }
    }
    const Func& func() const { return m_func; }

private:
    friend class Instance;
    explicit TypedFunc(Func f) : m_func(f) {}
    Func m_func;
};

class Instance {
public:
    std::optional<Extern> get_export(std::string_view name) const;
    // Every export in declaration order, the fuel counter excepted.
    std::vector<std::pair<std::string, Extern>> exports() const;

    Result<Func> get_func(std::string_view name) const;
    Result<Memory> get_memory(std::string_view name) const;
    Result<Global> get_global(std::string_view name) const;

    // Errors name the export, the expected and the actual signature.
    template <typename Sig>
    Result<TypedFunc<Sig>> get_typed_func(std::string_view name) const {
        return typed<Sig>(name, static_cast<Sig*>(nullptr));
    }

    // Null once the instance is released (Store::release).
    const Module* module() const;
    bool released() const;
    Store& store() const { return *m_store; }
    uint32_t id() const { return m_id; }

    // Made by the store; ids index its instances.
    Instance(Store* store, uint32_t id) : m_store(store), m_id(id) {}

private:

    template <typename Sig, typename R, typename... Args>
    Result<TypedFunc<Sig>> typed(std::string_view name, R (*)(Args...)) const {
        Func f = TRY(get_func(name));
        TRY(check_type(name, f, detail::func_type_of<R, Args...>()));
        return TypedFunc<Sig>(f);
    }
    Result<void> check_type(std::string_view name, const Func& f, const FuncType& expected) const;

    Store* m_store;
    uint32_t m_id;
};

}  // namespace quorvane::wasm
