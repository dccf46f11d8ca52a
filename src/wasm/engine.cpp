#include "wasm/engine.h"

#include <libplatform/libplatform.h>
#include <v8.h>

#include <mutex>
#include <optional>

#include "core/log.h"
#include "wasm/engine_private.h"
#include "wasm/fuel.h"

namespace quorvane::wasm {

struct Module::Impl {
    std::optional<v8::CompiledWasmModule> compiled;
};

namespace {

constexpr std::string_view log_target = "runtime::wasm";

std::mutex g_init_mutex;
bool g_initialised = false;            // guarded by g_init_mutex
Tiering g_tiering = Tiering::Optimized;  // guarded by g_init_mutex
// Never freed: V8 cannot be torn down while any isolate lives, and isolates may outlive main.
v8::Platform* g_platform = nullptr;
v8::ArrayBuffer::Allocator* g_allocator = nullptr;

void ensure_v8() {
    std::lock_guard lock(g_init_mutex);
    if (g_initialised) return;
    // Eager optimisation keeps frame times flat from the first frame; the baseline tier would
    // run the first frames slower until background tier-up catches up.
    std::string flags = g_tiering == Tiering::Optimized ? "--no-liftoff" : "";
    if (!flags.empty()) v8::V8::SetFlagsFromString(flags.c_str(), flags.size());
    v8::V8::InitializeICU();
    g_platform = v8::platform::NewDefaultPlatform().release();
    v8::V8::InitializePlatform(g_platform);
    v8::V8::Initialize();
    g_allocator = v8::ArrayBuffer::Allocator::NewDefaultAllocator();
    g_initialised = true;
    log::debug(log_target, "V8 {} initialised ({})", v8::V8::GetVersion(),
               g_tiering == Tiering::Optimized ? "optimising compiler only" : "tiered compilation");
}

// One compiling isolate per thread that compiles: an isolate is single-threaded, and creating
// one per compile would add milliseconds to every mod load.
struct CompileIsolate {
    v8::Isolate* isolate = nullptr;
    v8::Global<v8::Context> context;
    ~CompileIsolate() {
        if (!isolate) return;
        context.Reset();
        isolate->Dispose();
    }
};

CompileIsolate& compile_isolate() {
    thread_local CompileIsolate ci;
    if (!ci.isolate) {
        ci.isolate = detail::new_isolate();
        v8::Isolate::Scope is(ci.isolate);
        v8::HandleScope hs(ci.isolate);
        ci.context.Reset(ci.isolate, v8::Context::New(ci.isolate));
    }
    return ci;
}

std::string exception_text(v8::Isolate* iso, v8::Local<v8::Context> ctx, const v8::TryCatch& tc) {
    if (!tc.HasCaught()) return "unknown error";
    v8::String::Utf8Value text(iso, tc.Exception());
    (void)ctx;
    return *text ? std::string(*text, text.length()) : "unprintable error";
}

}  // namespace

Result<void> set_process_tiering(Tiering tiering) {
    std::lock_guard lock(g_init_mutex);
    if (g_initialised && tiering != g_tiering)
        return Error::msg("the WebAssembly engine is already running; its tiering cannot change");
    g_tiering = tiering;
    return ok();
}

Tiering process_tiering() {
    std::lock_guard lock(g_init_mutex);
    return g_tiering;
}

Engine::~Engine() = default;

Result<std::shared_ptr<Engine>> make_engine(FuelMetering fuel) {
    ensure_v8();
    return std::shared_ptr<Engine>(new Engine(fuel));
}

Module::~Module() = default;

Result<std::shared_ptr<Module>> module_from_bytes(const std::shared_ptr<Engine>& engine,
                                                  std::span<const uint8_t> bytes, std::string_view what) {
    auto compile = [&]() -> Result<std::shared_ptr<Module>> {
        if (!engine) return Error::msg("no engine");
        if (bytes.size() > max_module_bytes)
            return Error::msg("module is {} bytes; the limit is {}", bytes.size(), max_module_bytes);
        std::shared_ptr<Module> module(new Module());
        module->m_engine = engine;
        module->m_info = TRY(read_module(bytes));
        std::vector<uint8_t> metered;
        std::span<const uint8_t> to_compile = bytes;
        if (engine->meters_fuel()) {
            if (module->m_info.find_export(fuel_export_name))
                return Error::msg("export name {} is reserved for fuel metering", fuel_export_name);
            metered = TRY_CTX(add_fuel_metering(bytes), "adding fuel metering");
            to_compile = metered;
            module->m_metered = true;
        }
        auto& ci = compile_isolate();
        v8::Isolate* iso = ci.isolate;
        v8::Isolate::Scope is(iso);
        v8::HandleScope hs(iso);
        auto ctx = ci.context.Get(iso);
        v8::Context::Scope cs(ctx);
        v8::TryCatch tc(iso);
        auto compiled = v8::WasmModuleObject::Compile(
            iso, v8::MemorySpan<const uint8_t>(to_compile.data(), to_compile.size()));
        v8::Local<v8::WasmModuleObject> object;
        if (!compiled.ToLocal(&object)) return Error(exception_text(iso, ctx, tc));
        module->m_impl = std::make_unique<Module::Impl>();
        module->m_impl->compiled.emplace(object->GetCompiledModule());
        return module;
    };
    auto result = compile();
    if (!result.ok()) return std::move(result).error().context(fmt::format("failed to compile {}", what));
    return result;
}

namespace detail {

v8::Isolate* new_isolate() {
    ensure_v8();
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = g_allocator;
    return v8::Isolate::New(params);
}

const v8::CompiledWasmModule& compiled_module(const Module& module) { return *module.impl().compiled; }

}  // namespace detail
}  // namespace quorvane::wasm
