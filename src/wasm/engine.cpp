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

namespace detail {
const std::string_view deferred_start_export = "__quorvane_start";
}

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


void put_leb(std::vector<uint8_t>& out, uint64_t v) {
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(v ? (b | 0x80) : b);
    } while (v);
}

std::optional<uint64_t> get_leb(std::span<const uint8_t> bytes, size_t& pos) {
    uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        if (pos >= bytes.size()) return std::nullopt;
        uint8_t b = bytes[pos++];
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
    return std::nullopt;
}

// A metered module's start function would run while its counter still holds its initial
// value, so a start function that never ends would hang the thread for good; and during
// instantiation the instance's exports do not exist yet, so its host calls cannot reach the
// instance's own memory. The start section is turned into an export instead, which the store
// calls after instantiation, with the store's budget and call limit.
Result<std::vector<uint8_t>> defer_start(std::span<const uint8_t> bytes, uint32_t start) {
    constexpr uint8_t export_section = 7, start_section = 8;
    if (bytes.size() < 8) return Error::msg("module too short");
    std::vector<uint8_t> entry;
    put_leb(entry, detail::deferred_start_export.size());
    entry.insert(entry.end(), detail::deferred_start_export.begin(), detail::deferred_start_export.end());
    entry.push_back(0x00);  // function
    put_leb(entry, start);

    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + 8);
    auto emit = [&](uint8_t id, std::span<const uint8_t> content) {
        out.push_back(id);
        put_leb(out, content.size());
        out.insert(out.end(), content.begin(), content.end());
    };
    bool had_exports = false;
    size_t pos = 8;
    while (pos < bytes.size()) {
        uint8_t id = bytes[pos++];
        auto size = get_leb(bytes, pos);
        if (!size || *size > bytes.size() - pos) return Error::msg("section {} runs past the end", id);
        auto content = bytes.subspan(pos, *size);
        pos += *size;
        if (id == export_section) {
            size_t p = 0;
            auto count = get_leb(content, p);
            if (!count) return Error::msg("bad export count");
            std::vector<uint8_t> section;
            put_leb(section, *count + 1);
            section.insert(section.end(), content.begin() + p, content.end());
            section.insert(section.end(), entry.begin(), entry.end());
            emit(id, section);
            had_exports = true;
        } else if (id == start_section) {
            // Without an export section, the new one goes where the start section was: every
            // section before it precedes the export section in the required order too.
            if (!had_exports) {
                std::vector<uint8_t> section;
                put_leb(section, 1);
                section.insert(section.end(), entry.begin(), entry.end());
                emit(export_section, section);
            }
        } else {
            emit(id, content);
        }
    }
    return out;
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

Result<std::shared_ptr<Engine>> make_engine(FuelMetering fuel, StartCall start) {
    ensure_v8();
    return std::shared_ptr<Engine>(new Engine(fuel, start));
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
        if (engine->defers_start() && module->m_info.find_export(detail::deferred_start_export))
            return Error::msg("export name {} is reserved", detail::deferred_start_export);
        if (engine->meters_fuel()) {
            if (module->m_info.find_export(fuel_export_name))
                return Error::msg("export name {} is reserved for fuel metering", fuel_export_name);
            metered = TRY_CTX(add_fuel_metering(bytes), "adding fuel metering");
            to_compile = metered;
            module->m_metered = true;
        }
        if (engine->defers_start() && module->m_info.start) {
            metered = TRY_CTX(defer_start(to_compile, *module->m_info.start), "deferring the start function");
            to_compile = metered;
            module->m_deferred_start = true;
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

v8::Isolate* new_isolate(size_t max_young_generation_bytes) {
    ensure_v8();
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = g_allocator;
    if (max_young_generation_bytes > 0)
        params.constraints.set_max_young_generation_size_in_bytes(max_young_generation_bytes);
    return v8::Isolate::New(params);
}

const v8::CompiledWasmModule& compiled_module(const Module& module) { return *module.impl().compiled; }

}  // namespace detail
}  // namespace quorvane::wasm
