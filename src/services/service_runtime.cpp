/*
 * Compiles a service's module once, then runs each request against that shared result.
 * build_service_linker parses the bytes, rewrites the memory declarations to respect the page
 * limit, compiles them and pairs the module with a linker of host functions. run_service_request
 * makes a store for one request, gives it fuel and, where the module imports env.memory, a pooled
 * memory, then instantiates the module and calls handle_request. The request's ServiceState is
 * moved in, attached to the store as its data, and moved out beside the outcome. Failures during a
 * run become outcomes rather than errors, so the state survives them.
 */
#include "services/service_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "services/guest_interface.h"
#include "wasm/module_reader.h"
#include "wasm/thread_isolate.h"

namespace quorvane::services {

namespace {

constexpr uint8_t import_section = 2;
constexpr uint8_t memory_section = 5;
constexpr uint8_t memory_has_max = 0x01;
constexpr uint8_t memory_is_64 = 0x04;
constexpr std::string_view memory_import_module = "env";
constexpr std::string_view memory_import_name = "memory";

std::atomic<uint64_t> g_temp_dir_counter{0};

// Unsigned LEB128: seven bits per byte, lowest first, with the high bit set while more follow. 300
// becomes AC 02. The loop tests at its end so that 0 still writes one byte.
void put_leb(std::vector<uint8_t>& out, uint64_t v) {
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(v ? (b | 0x80) : b);
    } while (v);
}

Error over_limit(uint64_t pages) {
    return Error::msg("memory of {} pages is over the limit of {}", pages, max_service_memory_pages);
}

void put_name(std::vector<uint8_t>& out, std::string_view name) {
    put_leb(out, name.size());
    out.insert(out.end(), name.begin(), name.end());
}

// The size is computed from the content passed in, so a section that was rewritten to a different
// length needs no separate correction.
void put_section(std::vector<uint8_t>& out, uint8_t id, std::span<const uint8_t> content) {
    out.push_back(id);
    put_leb(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

// Whether the module's one memory is its own and can become the import a request's pooled
// memory fills: a plain 32-bit memory, with the import's name free.
bool own_memory_can_be_pooled(const wasm::ModuleInfo& info) {
    // With exactly one memory and none imported, that memory has index 0 and keeps it as an
    // import, so exports, data segments and code that refer to it need no rewriting.
    if (info.imported_memories != 0 || info.memories.size() != 1) return false;
    if (info.memories[0].shared || info.memories[0].is64) return false;
    return std::none_of(info.imports.begin(), info.imports.end(), [](const wasm::Import& imp) {
        return imp.module == memory_import_module && imp.name == memory_import_name;
    });
}

// The module's own memories re-declared with a maximum of at most the limit, so a guest can
// neither grow past it nor make V8 reserve a whole address space per instance. A module whose
// one memory is its own imports it instead, with the same limits: each request then takes the
// worker's pooled memory, zeroed since the last request, as fresh to the guest as a memory of
// its own, where making one and leaving it to the collector costs several times the request.
// Its data segments still land at every instantiation.
Result<std::vector<uint8_t>> prepare_memories(std::span<const uint8_t> bytes, const wasm::ModuleInfo& info) {
    // Checked for all declared memories before anything is rewritten. The pooled path drops the
    // memory section without reading it again, so this is where its minimum is held to the limit.
    for (const wasm::Limits& memory : info.memories)
        if (memory.min > max_service_memory_pages) return over_limit(memory.min);
    const bool pool = own_memory_can_be_pooled(info);
    std::vector<uint8_t> import_entry;
    if (pool) {
        const wasm::Limits& memory = info.memories[0];
        put_name(import_entry, memory_import_module);
        put_name(import_entry, memory_import_name);
        import_entry.push_back(static_cast<uint8_t>(wasm::ExternKind::Memory));
        // A maximum is always written, even when the module gave none. A minimum of 2 without a
        // maximum is encoded as 01 02 80 20: the flag, 2, and 4096.
        import_entry.push_back(memory_has_max);
        put_leb(import_entry, memory.min);
        put_leb(import_entry, std::min(memory.max.value_or(max_service_memory_pages), max_service_memory_pages));
    }
    bool imports_written = false;
    // The magic number and version take the first eight bytes and are copied unchanged; everything
    // after them is a run of sections, each with an id, a size and content.
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + 8);
    wasm::ByteReader reader(bytes);
    TRY(reader.skip(8));
    while (!reader.at_end()) {
        uint8_t id = TRY(reader.u8());
        uint32_t size = TRY(reader.u32());
        auto content = TRY(reader.bytes(size));
        // Custom sections have id 0 and do not trigger this. The memory section itself has id 5,
        // so for a pooled module the import is written at the latest just before that section is
        // dropped.
        if (pool && !imports_written && id > import_section) {
            // No import section: a new one goes where the order of sections puts it.
            std::vector<uint8_t> section;
            put_leb(section, 1);
            section.insert(section.end(), import_entry.begin(), import_entry.end());
            put_section(out, import_section, section);
            imports_written = true;
        }
        if (pool && id == import_section) {
            wasm::ByteReader entries(content);
            uint32_t count = TRY(entries.u32());
            std::vector<uint8_t> section;
            // The count is encoded afresh because its length can change: 127 imports fit in one
            // byte, 128 need two. The new entry goes last, and since it is a memory it shifts no
            // function, table or global index.
            put_leb(section, uint64_t{count} + 1);
            auto rest = TRY(entries.bytes(entries.remaining()));
            section.insert(section.end(), rest.begin(), rest.end());
            section.insert(section.end(), import_entry.begin(), import_entry.end());
            put_section(out, id, section);
            imports_written = true;
            continue;
        }
        if (id != memory_section) {
            put_section(out, id, content);
            continue;
        }
        // Keeping the section would declare a second memory beside the imported one.
        if (pool) continue;  // its one memory is the import now
        wasm::ByteReader memories(content);
        std::vector<uint8_t> section;
        uint32_t count = TRY(memories.u32());
        put_leb(section, count);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t flags = TRY(memories.u8());
            bool is64 = flags & memory_is_64;
            // A 64-bit memory may encode its limits in more than 32 bits, so the flag decides how
            // both numbers are read.
            uint64_t min = is64 ? TRY(memories.u64()) : TRY(memories.u32());
            std::optional<uint64_t> max;
            if (flags & memory_has_max) max = is64 ? TRY(memories.u64()) : TRY(memories.u32());
            if (min > max_service_memory_pages) return over_limit(min);
            // The other flag bits are kept, so a shared or 64-bit memory stays one. A missing
            // maximum becomes 4096, 65536 is lowered to 4096, and 10 stays 10.
            section.push_back(flags | memory_has_max);
            put_leb(section, min);
            put_leb(section, std::min(max.value_or(max_service_memory_pages), max_service_memory_pages));
        }
        // The section is rebuilt from the entries read, so extra bytes would otherwise vanish
        // silently from the module.
        if (!memories.at_end()) return Error::msg("memory section has {} bytes after its entries", memories.remaining());
        put_section(out, id, section);
    }
    return out;
}

// Running out of fuel gets its own outcome at whichever step it happens; any other error keeps its
// step as a prefix, such as "trap: ".
ServiceRunOutcome classify(std::string_view context, const Error& error) {
    if (wasm::is_out_of_fuel(error)) return ServiceRunOutcome::out_of_fuel();
    return ServiceRunOutcome::failed(fmt::format("{}: {}", context, error.message()));
}

// Everything between store creation and its release; the store is the caller's to drop.
ServiceRunOutcome run_in_store(wasm::Store& store, const CompiledService& service, ServiceState& state,
                               uint64_t fuel) {
    wasm::CallScope scope(store);
    // Set before instantiation, so a module's start function draws on the same budget as its
    // handler.
    if (auto set = store.set_fuel(fuel); !set.ok()) return ServiceRunOutcome::failed(fmt::format("set_fuel: {}", set.error().message()));
    std::vector<wasm::ExtraImport> extra;
    if (service.memory_import) {
        // The linker holds no memory, so the import is satisfied per store through `extra`;
        // without it, instantiation would fail on a missing env.memory.
        auto memory = store.pooled_memory(service.memory_import->initial_pages, service.memory_import->maximum_pages);
        if (!memory.ok()) return classify("instantiate", memory.error());
        extra.push_back({memory_import_module, memory_import_name, wasm::Extern(*memory)});
    }
    auto instance = service.linker->instantiate(store, *service.module, extra);
    if (!instance.ok()) return classify("instantiate", instance.error());
    auto memory = instance->get_memory("memory");
    if (!memory.ok()) return ServiceRunOutcome::failed("service module must export 'memory'");
    // Must be in place before the handler runs, because host functions reach the guest's buffers
    // through the state.
    state.memory = *memory;
    // The lookup is by signature: a handler returning nothing fails this one and is found by the
    // next. A handler with parameters matches neither and ends in the missing-export message.
    if (auto with_code = instance->get_typed_func<int32_t()>("handle_request"); with_code.ok()) {
        auto code = with_code->call();
        if (!code.ok()) return classify("trap", code.error());
        return ServiceRunOutcome::completed(*code);
    }
    if (auto plain = instance->get_typed_func<void()>("handle_request"); plain.ok()) {
        auto done = plain->call();
        if (!done.ok()) return classify("trap", done.error());
        return ServiceRunOutcome::completed(0);
    }
    return ServiceRunOutcome::failed("service module must export 'handle_request' (() -> i32 or ())");
}

}  // namespace

std::chrono::steady_clock::time_point request_deadline(std::chrono::seconds timeout) {
    return std::chrono::steady_clock::now() + std::max(timeout, std::chrono::seconds(1));
}

Result<std::shared_ptr<const CompiledService>> build_service_linker(std::span<const uint8_t> wasm_bytes) {
    auto engine = TRY(wasm::make_engine(wasm::FuelMetering::On));
    // A lambda, so that a TRY inside it returns here rather than from the whole function, and
    // every parse or compile error passes through the one place that adds the context.
    auto compile = [&]() -> Result<std::shared_ptr<wasm::Module>> {
        if (wasm_bytes.size() > wasm::max_module_bytes)
            return Error::msg("module is {} bytes; the limit is {}", wasm_bytes.size(), wasm::max_module_bytes);
        auto info = TRY(wasm::read_module(wasm_bytes));
        // prepare_memories caps only the module's own memories, so the minimum of an imported one
        // is checked here.
        for (const wasm::Import& imp : info.imports)
            if (imp.kind == wasm::ExternKind::Memory && imp.limits.min > max_service_memory_pages)
                return over_limit(imp.limits.min);
        std::vector<uint8_t> capped = TRY(prepare_memories(wasm_bytes, info));
        return wasm::module_from_bytes(engine, capped, "service wasm");
    };
    auto compiled = compile();
    if (!compiled.ok()) {
        // Errors of module_from_bytes already carry the context.
        const Error& e = compiled.error();
        if (e.message().starts_with("failed to compile ")) return std::move(compiled).error();
        return std::move(compiled).error().context("failed to compile service wasm");
    }
    auto service = std::make_shared<CompiledService>();
    service->engine = engine;
    service->module = std::move(compiled).value();
    // Read from the compiled module, not from the original bytes, so that the import
    // prepare_memories added is found just like one the module declared itself.
    for (const wasm::Import& imp : service->module->imports()) {
        if (imp.kind == wasm::ExternKind::Memory && imp.module == memory_import_module && imp.name == memory_import_name) {
            MemoryImport m;
            m.initial_pages = imp.limits.min;
            // A memory whose maximum is lower than the import allows still satisfies that import,
            // so capping here needs no change to the module's own declaration.
            m.maximum_pages = std::min(imp.limits.max.value_or(max_service_memory_pages), max_service_memory_pages);
            service->memory_import = m;
        }
    }
    auto linker = std::make_shared<wasm::Linker>(engine);
    TRY(define_service_functions(*linker));
    service->linker = std::move(linker);
    return std::shared_ptr<const CompiledService>(std::move(service));
}

ServiceRun run_service_request(wasm::ThreadIsolate& thread, const CompiledService& service, ServiceState state,
                               uint64_t fuel) {
    // The state moves into the result first, so each return path hands it back. The store keeps a
    // pointer to run.state, so `run` must stay in place until the inner block has released the
    // store.
    ServiceRun run{ServiceRunOutcome::completed(0), std::move(state)};
    {
        auto store = wasm::Store::create(thread, service.engine);
        if (!store.ok()) {
            run.outcome = ServiceRunOutcome::failed(fmt::format("instantiate: {}", store.error().message()));
            return run;
        }
        (*store)->set_data(&run.state);
        run.outcome = run_in_store(**store, service, run.state, fuel);
        // The memory handle dies with the store.
        run.state.memory.reset();
    }
    return run;
}

ServiceRun run_service_request(const CompiledService& service, ServiceState state, uint64_t fuel) {
    auto thread = wasm::ThreadIsolate::of_this_thread();
    if (!thread.ok()) {
        // No isolate means no run, but the caller still gets its state back with a Failed outcome.
        ServiceRun run{ServiceRunOutcome::failed(fmt::format("instantiate: {}", thread.error().message())), std::move(state)};
        return run;
    }
    return run_service_request(**thread, service, std::move(state), fuel);
}

bool worker_has_garbage() {
    // Asks only for an isolate that already exists; a thread that never made one has nothing to
    // collect.
    wasm::ThreadIsolate* thread = wasm::ThreadIsolate::of_this_thread_if_made();
    return thread && thread->released_memories() > 0;
}

void collect_worker_garbage() {
    if (wasm::ThreadIsolate* thread = wasm::ThreadIsolate::of_this_thread_if_made()) thread->collect_released_memories();
}

std::filesystem::path temp_dir_name(std::string_view tag) {
    // The counter separates calls within a process and the pid separates processes running at the
    // same time: tag "svc" in process 41 gives svc-41-0, then svc-41-1.
    uint64_t n = g_temp_dir_counter.fetch_add(1);
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    return base / fmt::format("{}-{}-{}", tag, ::getpid(), n);
}

}  // namespace quorvane::services
