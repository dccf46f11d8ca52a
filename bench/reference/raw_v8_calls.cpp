/*
 * Calls across the boundary between C++ and wasm in both directions, using the V8 API directly.
 * Creation compiles the module, instantiates it with a C++ function as its import, and keeps the
 * context and two exports in persistent handles. Each later call enters the same isolate and
 * context again, makes local handles from the persistent ones and calls the export. Setup problems
 * and failed calls come back as errors in the Result.
 */
#include "reference/raw_v8_calls.h"

#include <v8.h>

namespace quorvane::bench::reference {

namespace {

// Aborts the process if the string cannot be made, so it suits only short literals. The caller
// must have a handle scope open.
v8::Local<v8::String> str(v8::Isolate* iso, const char* s) {
    return v8::String::NewFromUtf8(iso, s).ToLocalChecked();
}

// The import: what a bare embedder writes for an i32 callback.
void nop(const v8::FunctionCallbackInfo<v8::Value>& info) {
    // The cast is unchecked; it holds because wasm passes its i32 arguments as int32 numbers.
    int32_t acc = info[0].As<v8::Int32>()->Value();
    int32_t i = info[1].As<v8::Int32>()->Value();
    info.GetReturnValue().Set(acc ^ i);
}

}  // namespace

struct RawV8Calls::Impl {
    v8::ArrayBuffer::Allocator* allocator = nullptr;
    v8::Isolate* isolate = nullptr;
    v8::Global<v8::Context> context;
    v8::Global<v8::Function> call_host;
    v8::Global<v8::Function> ident;

    // The order matters: the persistent handles belong to the isolate and go before it, and the
    // allocator goes last because the isolate frees its buffers through it.
    ~Impl() {
        call_host.Reset();
        ident.Reset();
        context.Reset();
        if (isolate) isolate->Dispose();
        delete allocator;
    }
};

RawV8Calls::RawV8Calls() : m_impl(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs in order to delete it.
RawV8Calls::~RawV8Calls() = default;

Result<std::unique_ptr<RawV8Calls>> RawV8Calls::create(std::span<const uint8_t> module_bytes) {
    // Declared before the scopes, so on an early return they close first and only then does Impl
    // dispose of the isolate.
    std::unique_ptr<RawV8Calls> self(new RawV8Calls());
    Impl& impl = *self->m_impl;
    impl.allocator = v8::ArrayBuffer::Allocator::NewDefaultAllocator();
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = impl.allocator;
    impl.isolate = v8::Isolate::New(params);
    v8::Isolate* iso = impl.isolate;
    v8::Isolate::Scope is(iso);
    v8::HandleScope hs(iso);
    auto ctx = v8::Context::New(iso);
    v8::Context::Scope cs(ctx);
    impl.context.Reset(iso, ctx);
    v8::TryCatch tc(iso);
    // Reads the exception held by `tc`, so it must be called straight after the step that failed.
    // If there is no text to show, the message ends in "failed".
    auto fail = [&](const char* what) {
        v8::String::Utf8Value text(iso, tc.Exception());
        return Error::msg("{}: {}", what, *text ? *text : "failed");
    };

    v8::Local<v8::WasmModuleObject> module;
    if (!v8::WasmModuleObject::Compile(iso, v8::MemorySpan<const uint8_t>(module_bytes.data(), module_bytes.size()))
             .ToLocal(&module))
        return fail("compiling the reference module");
    auto wa = ctx->Global()->Get(ctx, str(iso, "WebAssembly")).ToLocalChecked().As<v8::Object>();
    auto instance_ctor = wa->Get(ctx, str(iso, "Instance")).ToLocalChecked().As<v8::Function>();
    auto env = v8::Object::New(iso);
    // The 2 is the function's reported length, not a limit on its arguments.
    auto fn = v8::Function::New(ctx, nop, v8::Local<v8::Value>(), 2).ToLocalChecked();
    // The result can be dropped: without the import, instantiation below fails and reports it.
    static_cast<void>(env->Set(ctx, str(iso, "nop"), fn).FromMaybe(false));
    auto imports = v8::Object::New(iso);
    static_cast<void>(imports->Set(ctx, str(iso, "env"), env).FromMaybe(false));
    v8::Local<v8::Value> argv[2] = {module, imports};
    v8::Local<v8::Object> instance;
    if (!instance_ctor->NewInstance(ctx, 2, argv).ToLocal(&instance)) return fail("instantiating the reference module");
    auto exports = instance->Get(ctx, str(iso, "exports")).ToLocalChecked().As<v8::Object>();
    v8::Local<v8::Value> call_host, ident;
    // A missing export reads as undefined rather than failing, so the IsFunction tests are what
    // catch it.
    if (!exports->Get(ctx, str(iso, "call_host")).ToLocal(&call_host) || !call_host->IsFunction() ||
        !exports->Get(ctx, str(iso, "ident")).ToLocal(&ident) || !ident->IsFunction())
        return Error::msg("the reference module lacks call_host or ident");
    // Persistent handles, because the locals die with the handle scope when this function returns.
    impl.call_host.Reset(iso, call_host.As<v8::Function>());
    impl.ident.Reset(iso, ident.As<v8::Function>());
    return self;
}

Result<int32_t> RawV8Calls::call_host(int32_t n) {
    Impl& impl = *m_impl;
    v8::Isolate* iso = impl.isolate;
    v8::Isolate::Scope is(iso);
    v8::HandleScope hs(iso);
    auto ctx = impl.context.Get(iso);
    v8::Context::Scope cs(ctx);
    v8::Local<v8::Value> arg = v8::Integer::New(iso, n);
    v8::Local<v8::Value> result;
    if (!impl.call_host.Get(iso)->Call(ctx, v8::Undefined(iso), 1, &arg).ToLocal(&result))
        return Error::msg("call_host failed");
    return result.As<v8::Int32>()->Value();
}

Result<int64_t> RawV8Calls::call_export(int32_t n) {
    Impl& impl = *m_impl;
    v8::Isolate* iso = impl.isolate;
    v8::Isolate::Scope is(iso);
    v8::HandleScope outer(iso);
    auto ctx = impl.context.Get(iso);
    v8::Context::Scope cs(ctx);
    auto ident = impl.ident.Get(iso);
    // 64 bits, since int32 results can add up past 32: 0 to 99,999 sum to 4,999,950,000. With n at
    // zero or below the loop is skipped and the sum is 0.
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        // A scope per call, as a loop that never ends (a frame loop) needs.
        v8::HandleScope hs(iso);
        v8::Local<v8::Value> arg = v8::Integer::New(iso, i);
        v8::Local<v8::Value> result;
        if (!ident->Call(ctx, v8::Undefined(iso), 1, &arg).ToLocal(&result)) return Error::msg("ident failed");
        sum += result.As<v8::Int32>()->Value();
    }
    return sum;
}

}  // namespace quorvane::bench::reference
