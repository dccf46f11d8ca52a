#include "host/guest_world.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/log_escape.h"
#include "host/env_imports.h"
#include "wasm/guest_memory.h"
#include "wasm/linker.h"
#include "core/utf8.h"
#include "platform/touched_pages.h"

namespace quorvane::host {

namespace {

constexpr std::string_view log_target = "runtime::guest_world";
constexpr std::string_view wasm_log_target = "runtime::wasm";

struct DataRange {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// Active segments with a constant offset into an imported memory, the one the mods share; the
// ranges the instantiation will write there. A mod's own memory is nobody else's.
std::vector<DataRange> data_ranges(const wasm::ModuleInfo& info) {
    std::vector<DataRange> ranges;
    for (const auto& seg : info.data) {
        if (!seg.active || seg.memory >= info.imported_memories || !seg.offset || seg.size == 0) continue;
        ranges.push_back({*seg.offset, *seg.offset + seg.size});
    }
    return ranges;
}

bool overlaps(const std::vector<DataRange>& a, const std::vector<DataRange>& b) {
    for (const auto& x : a)
        for (const auto& y : b)
            if (x.begin < y.end && y.begin < x.end) return true;
    return false;
}

bool imports_from(const wasm::Module& module, std::string_view library) {
    const auto& imports = module.imports();
    return std::any_of(imports.begin(), imports.end(), [&](const wasm::Import& i) { return i.module == library; });
}

const wasm::Module* module_of(const LoadedMod& mod) { return mod.instance.module(); }

std::vector<LoadedMod>::iterator find_mod(GuestWorld& world, std::string_view name) {
    return std::find_if(world.mods.begin(), world.mods.end(), [&](const LoadedMod& m) { return m.name == name; });
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += fmt::format("{}'{}'", text.empty() ? "" : ", ", name);
    return text;
}

// The loaded mods a load takes the place of, newest first, and for each library among them the
// importers that go with it.
struct Displaced {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> importers;  // beside `names`
};

// The loaded mods (other than one of the same name) whose data the new module's would
// overwrite. Every mod is built at the same memory base, and its allocator takes the memory
// above its own data; two mods whose data overlap would overwrite each other without a trace.
// A mod may take the place of the ones it overlaps, but never of one it imports from, nor of a
// library whose importers would stay behind, calling a mod that is gone.
Result<Displaced> displaced_mods(const GuestWorld& world, std::string_view name, const wasm::Module& module,
                                 Overlapping rule) {
    Displaced displaced;
    const auto ours = data_ranges(module.info());
    if (ours.empty()) return displaced;
    std::vector<std::string> overlapped;
    for (const auto& loaded : world.mods) {
        const wasm::Module* theirs = module_of(loaded);
        if (loaded.name == name || !theirs) continue;
        if (overlaps(ours, data_ranges(theirs->info()))) overlapped.push_back(loaded.name);
    }
    for (auto other = overlapped.rbegin(); other != overlapped.rend(); ++other) {
        if (rule == Overlapping::Refuse)
            return Error::msg("mod '{}' overlaps the memory of loaded mod '{}'", name, overlapped.front());
        if (imports_from(module, *other))
            return Error::msg("mod '{}' overlaps the memory of loaded mod '{}', which it imports from", name, *other);
        std::vector<std::string> going;
        for (const auto& loaded : world.mods) {
            const wasm::Module* theirs = module_of(loaded);
            // A mod of the new one's name goes anyway: the new one replaces it.
            if (loaded.name == name || loaded.name == *other || !theirs || !imports_from(*theirs, *other)) continue;
            if (std::find(overlapped.begin(), overlapped.end(), loaded.name) == overlapped.end())
                return Error::msg("mod '{}' overlaps the memory of loaded mod '{}', which loaded mod '{}' imports from",
                                  name, *other, loaded.name);
            going.push_back(loaded.name);
        }
        displaced.names.push_back(*other);
        displaced.importers.push_back(std::move(going));
    }
    return displaced;
}

Result<void> grow_for_imports(GuestWorld& world, std::string_view name, const wasm::Module& module) {
    for (const auto& import : module.imports()) {
        if (import.module != "env" || import.name != "memory" || import.kind != wasm::ExternKind::Memory) continue;
        uint64_t current = world.memory.pages();
        uint64_t needed = import.limits.min;
        if (needed <= current) continue;
        uint64_t delta = needed - current;
        auto grown = world.memory.grow(delta);
        if (!grown.ok())
            return Error::msg(" failed to grow shared memory by {} pages for mod '{}': {}", delta, name,
                              grown.error().to_string());
        log::info(log_target, "grew shared memory by {} pages ({} -> {}) for mod '{}'", delta, current,
                  world.memory.pages(), name);
    }
    return ok();
}

Result<void> wire_cross_mod_imports(GuestWorld& world, std::string_view name, const wasm::Module& module,
                                    const DeclaredDeps& declared, wasm::Linker& linker) {
    for (const auto& import : module.imports()) {
        if (import.module == "env") continue;
        auto lib = find_mod(world, import.module);
        if (lib == world.mods.end()) {
            // The advice to name the library is for a source that does not: a library its
            // "// @deps:" line names was built with it and failed to load, or was unloaded.
            const bool named = declared && std::find(declared->begin(), declared->end(), import.module) != declared->end();
            if (named)
                return Error::msg(
                    "mod '{}' imports from '{}::{}' but '{}' is not loaded. Its source's '// @deps:' line names '{}': "
                    "its load failed or it was unloaded; load it again first.",
                    name, import.module, import.name, import.module, import.module);
            return Error::msg(
                "mod '{}' imports from '{}::{}' but '{}' is not loaded. Add '// @deps: {}' to the source and "
                "recompile.",
                name, import.module, import.name, import.module, import.module);
        }
        auto item = lib->instance.get_export(import.name);
        if (!item)
            return Error::msg("mod '{}' imports '{}::{}' but '{}' does not export '{}'", name, import.module,
                              import.name, import.module, import.name);
        TRY_CTX(linker.define(import.module, import.name, *item), " failed to wire cross-mod import {}::{}",
                import.module, import.name);
    }
    return ok();
}

// The whole shared memory as it was before a load began, which a failed load puts back: the new
// mod's data segments, its start function and its mod_init may write anywhere in it, over the
// loaded mods' data and heaps as over the shell's own memory (its console), whatever the layout of
// the mods. Only the pages anyone ever touched are copied; the others read as zeros. A game's
// memory is mostly pages nobody touched (the mods' data starts at 16 MiB), so the copy costs
// what the guests use, once per load.
struct MemorySnapshot {
    std::vector<platform::ByteRun> runs;  // what was touched, in order; zeros in between
    std::vector<uint8_t> bytes;           // the runs' bytes, one after the other
};

// Past this the touched memory is not copied and the load refused: the copy would hold as much
// again of the machine's memory for the length of the load.
constexpr uint64_t max_load_snapshot_bytes = uint64_t{1} << 30;
// What put_back compares at a time: a page the attempt never wrote is only read, so the pages no
// one ever touched stay untouched, and the process no bigger.
constexpr size_t put_back_page_bytes = 4096;

Result<MemorySnapshot> snapshot_memory(GuestWorld& world, std::string_view name) {
    const std::span<const uint8_t> memory = world.memory.span();
    MemorySnapshot snapshot;
    // Without the page map every page counts as touched.
    auto runs = platform::touched_runs(memory);
    snapshot.runs = runs ? std::move(*runs) : std::vector<platform::ByteRun>{{0, memory.size()}};
    uint64_t touched = 0;
    for (const platform::ByteRun& run : snapshot.runs) touched += run.bytes;
    if (touched > max_load_snapshot_bytes)
        return Error::msg("mod '{}' cannot be loaded: the guests use {} MiB of the shared memory, more than the {} "
                          "MiB a failed load can put back",
                          name, touched >> 20, max_load_snapshot_bytes >> 20);
    snapshot.bytes.reserve(touched);
    for (const platform::ByteRun& run : snapshot.runs)
        snapshot.bytes.insert(snapshot.bytes.end(), memory.begin() + static_cast<ptrdiff_t>(run.offset),
                              memory.begin() + static_cast<ptrdiff_t>(run.offset + run.bytes));
    return snapshot;
}

// `memory` holds `want` (null: zeros) again, written only where it differs, a page at a time.
void restore(std::span<uint8_t> memory, const uint8_t* want) {
    static const std::array<uint8_t, put_back_page_bytes> zeros{};
    for (size_t at = 0; at < memory.size(); at += put_back_page_bytes) {
        const size_t n = std::min(put_back_page_bytes, memory.size() - at);
        const uint8_t* expected = want ? want + at : zeros.data();
        if (std::memcmp(memory.data() + at, expected, n) != 0) std::memcpy(memory.data() + at, expected, n);
    }
}

// Every byte as it was when the snapshot was taken. The memory never shrinks: what a failed load
// grew stays, zero again, as it was before anyone used it.
void put_back(GuestWorld& world, const MemorySnapshot& snapshot) {
    const std::span<uint8_t> memory = world.memory.span();
    size_t at = 0;
    size_t copied = 0;
    for (const platform::ByteRun& run : snapshot.runs) {
        restore(memory.subspan(at, run.offset - at), nullptr);
        restore(memory.subspan(run.offset, run.bytes), snapshot.bytes.data() + copied);
        copied += run.bytes;
        at = run.offset + run.bytes;
    }
    restore(memory.subspan(at), nullptr);
}

std::optional<wasm::TypedFunc<void()>> void_export(const wasm::Instance& instance, std::string_view name) {
    auto f = instance.get_typed_func<void()>(name);
    if (!f.ok()) return std::nullopt;
    return *f;
}

// A mod's instance leaves the store, and the GPU objects it made go with it: no later mod may
// draw them, and their bytes no longer count against the budgets.
void release_mod_instance(GuestWorld& world, const wasm::Instance& instance) {
    release_gpu_objects_of(world.host(), instance.id());
    world.store->release(instance);
}

void shut_down_mod(GuestWorld& world, const LoadedMod& mod) {
    auto shutdown = void_export(mod.instance, "mod_shutdown");
    if (!shutdown) return;
    // Storage and file functions called from mod_shutdown act for the mod being shut down.
    HostState& host = world.host();
    std::string saved_active = std::exchange(host.active_mod_name, mod.name);
    auto done = shutdown->call();
    if (!done.ok()) log::error(log_target, "mod '{}' shutdown failed: {}", mod.name, done.error());
    host.active_mod_name = std::move(saved_active);
}

}  // namespace

GuestCallLimits guest_call_limits_from_env() {
    GuestCallLimits limits;
    const char* value = std::getenv("QUORVANE_GUEST_CALL_LIMIT_MS");
    if (!value) return limits;
    const std::string_view text(value);
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) {
        log::warn(log_target, "QUORVANE_GUEST_CALL_LIMIT_MS={} is not a positive number of milliseconds; ignored",
                  core::loggable_text(text, 64, core::CutMark::Ellipsis));
        return limits;
    }
    limits.startup = limits.update = std::chrono::milliseconds(ms);
    return limits;
}

Result<void> instantiate_mod(GuestWorld& world, std::string_view name, std::span<const uint8_t> bytes,
                             Overlapping rule, const DeclaredDeps& declared_deps) {
    auto module = TRY(wasm::module_from_bytes(world.engine, bytes, "mod wasm"));
    const Displaced displaced = TRY(displaced_mods(world, name, *module, rule));

    // Nothing running changes until the new mod has started and initialised: the mods it would
    // replace keep running, with their memory as it was, when it fails.
    const MemorySnapshot before = TRY(snapshot_memory(world, name));
    wasm::Linker linker(world.engine);
    TRY(link_env_imports(linker));
    TRY(linker.define_memory("env", "memory", world.memory));
    TRY(grow_for_imports(world, name, *module));
    TRY(wire_cross_mod_imports(world, name, *module, declared_deps, linker));
    auto started = linker.instantiate(*world.store, *module);
    if (!started.ok()) {
        put_back(world, before);
        return std::move(started).error().context("failed to start mod module");
    }
    const wasm::Instance instance = *started;
    if (world.host().initialised) {
        if (auto mod_init = void_export(instance, "mod_init")) {
            if (auto initialised = mod_init->call(); !initialised.ok()) {
                release_mod_instance(world, instance);
                put_back(world, before);
                return std::move(initialised).error().context(fmt::format("mod_init failed for '{}'", name));
            }
        }
    }

    if (!displaced.names.empty()) {
        // The mods that go are shut down over their own memory, and the new mod's comes back after.
        auto after = snapshot_memory(world, name);
        if (!after.ok()) {
            world.store->release(instance);
            put_back(world, before);
            return std::move(after).error();
        }
        put_back(world, before);
        for (size_t i = 0; i < displaced.names.size(); ++i) {
            auto found = find_mod(world, displaced.names[i]);
            if (found == world.mods.end()) continue;
            shut_down_mod(world, *found);
            const wasm::Instance gone = found->instance;
            world.mods.erase(found);
            release_mod_instance(world, gone);
            if (displaced.importers[i].empty())
                log::info(log_target, "unloaded mod '{}': mod '{}' takes its memory ({} left)", displaced.names[i],
                          name, world.mods.size());
            else
                log::info(log_target, "unloaded mod '{}' with its importers {}: mod '{}' takes its memory ({} left)",
                          displaced.names[i], quoted_list(displaced.importers[i]), name, world.mods.size());
        }
        put_back(world, *after);
    }

    auto existing = find_mod(world, name);
    if (existing != world.mods.end()) {
        const wasm::Instance replaced = std::exchange(existing->instance, instance);
        release_mod_instance(world, replaced);
        log::info(log_target, "reloaded mod '{}' ({} total)", name, world.mods.size());
    } else {
        world.mods.push_back({std::string(name), instance});
        log::info(log_target, "loaded mod '{}' ({} total)", name, world.mods.size());
    }
    return ok();
}

Result<void> init_all_mods(GuestWorld& world) {
    world.host().initialised = true;
    TRY(world.init.call());
    for (const auto& mod : world.mods) {
        if (auto mod_init = void_export(mod.instance, "mod_init"))
            TRY_CTX(mod_init->call(), "mod_init failed for '{}'", mod.name);
    }
    return ok();
}

void unload_all_mods(GuestWorld& world) {
    for (auto it = world.mods.rbegin(); it != world.mods.rend(); ++it) shut_down_mod(world, *it);
    std::vector<LoadedMod> gone = std::exchange(world.mods, {});
    for (const LoadedMod& mod : gone) release_mod_instance(world, mod.instance);
    world.back_chip_hidden = false;
    world.host().run_queue->clear();
    log::info(wasm_log_target, "unloaded all mods");
}

uint8_t mods_keep_escape(GuestWorld& world) {
    for (auto it = world.mods.rbegin(); it != world.mods.rend(); ++it) {
        if (!it->instance.get_export("mod_keeps_escape")) continue;
        auto f = it->instance.get_typed_func<int32_t()>("mod_keeps_escape");
        if (!f.ok()) return 0;
        auto r = f->call();
        if (!r.ok()) return 0;
        return *r != 0 ? 1 : 0;
    }
    return 2;
}

std::optional<std::string> take_console_selection(GuestWorld& world) {
    if (!world.take_console_selection) return std::nullopt;
    auto r = world.take_console_selection->call();
    if (!r.ok()) return std::nullopt;
    int32_t n = *r;
    if (n < 1 || n > max_console_selection_bytes) return std::nullopt;
    // The call may have grown the memory: read the size and the base afresh.
    auto at = wasm::GuestView(world.memory).bytes_at(console_selection_addr, static_cast<uint64_t>(n));
    if (!at) return std::nullopt;
    std::string text(at->begin(), at->end());
    if (core::sanitize_utf8(*at) != text) return std::nullopt;
    return text;
}

void toggle_console(GuestWorld& world) {
    if (world.console_disabled) return;
    world.console_target = world.console_target > 0.5f ? 0.0f : 1.0f;
    const uint8_t state = world.console_target > 0.5f ? 1 : 2;
    write_guest_memory(world, console_state_addr, std::span<const uint8_t>(&state, 1));
}

bool console_has_keyboard(const GuestWorld& world) { return world.console_target > 0.5f && !world.console_set_aside; }

bool write_guest_memory(GuestWorld& world, uint64_t offset, std::span<const uint8_t> bytes) {
    return wasm::GuestView(world.memory).write_bytes(offset, bytes);
}

Result<uint32_t> read_leb128_u32(std::span<const uint8_t> bytes, size_t& pos) {
    uint32_t value = 0;
    for (unsigned i = 0; i < 5; ++i) {
        if (pos >= bytes.size()) return Error::msg("unexpected end of wasm at byte {}", pos);
        uint8_t b = bytes[pos];
        if (i == 4 && (b & 0x80)) return Error::msg("LEB128 value longer than 5 bytes at byte {}", pos);
        ++pos;
        // Bits of the fifth byte beyond 32 fall off the shift.
        value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return value;
    }
    return value;
}

bool exports_mod_own_chrome(std::span<const uint8_t> bytes) {
    static constexpr uint8_t magic[4] = {0x00, 0x61, 0x73, 0x6D};
    if (bytes.size() < 8 || std::memcmp(bytes.data(), magic, 4) != 0) return false;
    constexpr std::string_view wanted = "mod_own_chrome";
    size_t pos = 8;
    while (pos < bytes.size()) {
        uint8_t id = bytes[pos++];
        auto size = read_leb128_u32(bytes, pos);
        if (!size.ok()) return false;
        if (*size > bytes.size() - pos) return false;
        size_t end = pos + *size;
        if (id == 7) {
            auto count = read_leb128_u32(bytes, pos);
            if (!count.ok()) return false;
            for (uint32_t i = 0; i < *count; ++i) {
                auto len = read_leb128_u32(bytes, pos);
                if (!len.ok() || *len > end - std::min(pos, end)) return false;
                std::string name = core::sanitize_utf8(bytes.subspan(pos, *len));
                pos += *len;
                if (pos >= end) return false;
                ++pos;  // kind
                if (!read_leb128_u32(bytes, pos).ok()) return false;
                if (name == wanted) return true;
            }
        }
        pos = end;
    }
    return false;
}

}  // namespace quorvane::host
