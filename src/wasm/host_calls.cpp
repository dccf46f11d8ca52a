// A guest's calls of host functions: the trampoline every host function's V8 object enters, the
// typed path of func_wrap's bodies and the generic path of Val vectors, and a failure's trap.
#include <v8.h>

#include <exception>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "core/log.h"
#include "wasm/store_impl.h"

namespace quorvane::wasm::detail {

namespace {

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
    RawVal args[max_raw_args];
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
    RawVal result{};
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
                                         Store* store, uint32_t instance) {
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

// Nothing may unwind through the guest's frames, so every failure becomes a JS exception the
// guest cannot catch.
void host_trampoline(const v8::FunctionCallbackInfo<v8::Value>& info) {
    auto* binding = static_cast<HostBinding*>(info.Data().As<v8::External>()->Value());
    // A shared function is only ever called from a guest call, which set the running store;
    // it serves the store's first instance, the one it was shared with.
    Store* store = binding->store ? binding->store : binding->core->running_store;
    uint32_t instance = binding->store ? binding->instance : 0;
    // What the body logs, the guest caused: each kind of line is said a few times a second at most.
    const log::GuestCause guest_cause;
    if (binding->raw) return typed_host_call(info, *binding, store, instance);
    generic_host_call(info, *binding, store, instance);
}

}  // namespace quorvane::wasm::detail
