// Values crossing between the host and V8, and the traps a guest call fails with: how a thrown
// exception becomes an error and how the error's text tells the trap again.
#include <v8.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wasm/store_impl.h"

namespace quorvane::wasm {

// The table is indexed by the variant's active alternative, so its order must stay that of Val's
// alternatives. to_v8 relies on the same order: index 0 is int32_t, 1 int64_t, 2 float and 3
// double.
ValType val_type(const Val& v) {
    static constexpr ValType types[] = {ValType::I32, ValType::I64, ValType::F32, ValType::F64};
    return types[v.index()];
}

std::string val_to_string(const Val& v) {
    return std::visit([](auto x) { return fmt::format("{}", x); }, v);
}

namespace detail {

std::string to_utf8(v8::Isolate* iso, v8::Local<v8::Value> value) {
    // The conversion can fail, for instance when an object's toString throws, and then *text is
    // null. Passing the length keeps text after an embedded NUL.
    v8::String::Utf8Value text(iso, value);
    return *text ? std::string(*text, text.length()) : std::string("unprintable value");
}

v8::Local<v8::Value> to_v8(v8::Isolate* iso, const Val& v) {
    switch (v.index()) {
        case 0: return v8::Integer::New(iso, std::get<int32_t>(v));
        // An i64 crosses as a BigInt because a Number is exact only up to 2^53.
        case 1: return v8::BigInt::New(iso, std::get<int64_t>(v));
        case 2: return v8::Number::New(iso, std::get<float>(v));
        default: return v8::Number::New(iso, std::get<double>(v));
    }
}

Result<Val> from_v8(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, ValType type) {
    switch (type) {
        case ValType::I32:
            if (v->IsInt32()) return Val(v.As<v8::Int32>()->Value());
            // Other values follow JavaScript's ToInt32, which wraps modulo 2^32: 4294967295
            // becomes -1. A conversion that throws yields 0.
            return Val(v->Int32Value(ctx).FromMaybe(0));
        case ValType::I64:
            // Keeps the low 64 bits, so a BigInt of 2^63 reads as the smallest int64_t. A Number
            // is refused here, while the other types convert what they are given.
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

// Any type outside the four numeric ones also gets an i32 zero, so check with host_type first
// where that matters.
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

}  // namespace detail

using detail::interrupted_text;
using detail::out_of_fuel_text;
using detail::trap_prefix;

Error Store::Impl::error_from_exception(v8::Local<v8::Context> ctx, v8::Local<v8::Value> exception) {
    // Identity decides, not text: the host's own error comes back only if the very exception
    // stored with it reached the top. Both halves are then reset, so it is handed out once.
    if (host_error && !host_exception.IsEmpty() && exception->StrictEquals(host_exception.Get(isolate))) {
        Error e = std::move(*host_error);
        host_error.reset();
        host_exception.Reset();
        return e;
    }
    std::string message;
    if (exception->IsObject()) {
        v8::Local<v8::Value> m;
        // The property read can run a getter and fail; the message then stays empty.
        if (exception.As<v8::Object>()->Get(ctx, detail::v8_str(isolate, "message")).ToLocal(&m) && m->IsString())
            message = detail::to_utf8(isolate, m);
    }
    bool runtime = exception->InstanceOf(ctx, core->runtime_error.Get(isolate)).FromMaybe(false);
    // V8 reports stack exhaustion as a RangeError, not a WebAssembly RuntimeError, so the text has
    // to identify it.
    bool stack = message == "Maximum call stack size exceeded";
    if (runtime || stack) {
        // Running out of fuel surfaces as an unreachable trap, and a negative counter tells it
        // from a guest's own unreachable.
        if (runtime && message == "unreachable" && any_counter_negative(ctx))
            return Error::msg("{}{}", trap_prefix, out_of_fuel_text);
        return Error::msg("{}{}", trap_prefix, message);
    }
    // Without the trap prefix, trap_kind returns nullopt for this error.
    return Error(detail::to_utf8(isolate, exception));
}

Error Store::Impl::plain_call_failure(v8::Local<v8::Context> ctx, const v8::TryCatch& tc) {
    std::optional<Error> error;
    // Termination is tested first, since it leaves no ordinary exception to inspect.
    if (tc.HasTerminated() || isolate->IsExecutionTerminating())
        error = Error::msg("{}{}", trap_prefix, interrupted_text);
    else
        error = tc.HasCaught() ? error_from_exception(ctx, tc.Exception()) : Error::msg("guest call failed");
    // Must follow error_from_exception, which still reads the stored host error.
    clear_host_error();
    return std::move(*error);
}

std::optional<TrapKind> trap_kind(const Error& error) {
    std::string_view root = error.root_cause();
    if (!root.starts_with(trap_prefix)) return std::nullopt;
    root.remove_prefix(trap_prefix.size());
    struct Entry {
        std::string_view text;
        TrapKind kind;
    };
    // Texts must equal V8's messages exactly; one that V8 rewords falls through to Other.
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
    // Matched by prefix, so the text may continue with details.
    if (root.starts_with(detail::time_limit_text)) return TrapKind::TimeLimit;
    return TrapKind::Other;
}

// A nullopt equals no kind, so errors that are not traps give false in these three.
bool is_out_of_fuel(const Error& error) { return trap_kind(error) == TrapKind::OutOfFuel; }
bool is_interrupted(const Error& error) { return trap_kind(error) == TrapKind::Interrupted; }
bool is_over_time_limit(const Error& error) { return trap_kind(error) == TrapKind::TimeLimit; }

}  // namespace quorvane::wasm
