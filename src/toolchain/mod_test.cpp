#include "toolchain/mod_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

#include "core/utf8.h"
#include "toolchain/test_env.h"
#include "wasm/engine.h"
#include "wasm/guest_memory.h"
#include "wasm/instance.h"
#include "wasm/linker.h"
#include "wasm/store.h"

namespace quorvane::toolchain {

namespace {

// The test memory: 16 MiB to start, as the game's shared memory, up to the wasm32 limit.
constexpr uint64_t test_memory_initial_pages = 256;
constexpr uint64_t test_memory_max_pages = wasm::max_memory_pages;

// The typed-text ring: write index, read index, then 190 bytes of UTF-8 text.
constexpr uint64_t key_ring_write_address = 0x40;
constexpr uint64_t key_ring_read_address = 0x41;
constexpr uint64_t key_ring_bytes_address = 0x42;
constexpr uint32_t key_ring_capacity = 190;
constexpr uint64_t key_ring_end = 0x100;

// The run's deadline, spread over its guest calls: each call may take what is left of it.
class RunClock {
public:
    explicit RunClock(std::chrono::milliseconds limit)
        : m_limit(limit), m_deadline(std::chrono::steady_clock::now() + limit) {}

    // Sets the store's call limit to the time that remains; false when none remains.
    bool arm(wasm::Store& store) const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        return store.set_call_limit(left).ok();
    }

    std::string stopped_text() const {
        return fmt::format("test stopped after {:g} s", static_cast<double>(m_limit.count()) / 1000.0);
    }

    // The error of a guest call as the report shows it: a call the limit stopped says so.
    std::string describe(const Error& error, bool full) const {
        if (wasm::is_over_time_limit(error)) return stopped_text();
        return full ? error.to_string() : error.message();
    }

private:
    std::chrono::milliseconds m_limit;
    std::chrono::steady_clock::time_point m_deadline;
};

// The memory the runner itself reads and writes: the mod's exported memory when it has a plain
// one (for mods built the usual way, that is the imported test memory), else the test memory.
// Writing keys and reading draw records anywhere else would hide them from a mod that keeps a
// memory of its own.
wasm::GuestView runner_memory(const wasm::Instance& instance, const wasm::Memory& test_memory) {
    if (auto exported = instance.get_export("memory"))
        if (auto memory = exported->memory(); memory && !memory->is_shared()) return wasm::GuestView(*memory);
    return wasm::GuestView(test_memory);
}

void write_key(const wasm::GuestView& memory, std::string_view character) {
    if (memory.size() < key_ring_end) return;
    uint32_t w = memory.read_record<uint8_t>(key_ring_write_address).value_or(0);
    uint32_t r = memory.read_record<uint8_t>(key_ring_read_address).value_or(0);
    if (w >= key_ring_capacity || r >= key_ring_capacity) {
        memory.write_record<uint8_t>(key_ring_write_address, 0);
        memory.write_record<uint8_t>(key_ring_read_address, 0);
        w = r = 0;
    }
    // One ring byte always stays free, so a full ring is told from an empty one.
    const uint32_t free = (r + key_ring_capacity - w - 1) % key_ring_capacity;
    if (free < character.size()) return;  // never split a character
    for (unsigned char byte : character) {
        memory.write_record<uint8_t>(key_ring_bytes_address + w, byte);
        w = (w + 1) % key_ring_capacity;
    }
    memory.write_record<uint8_t>(key_ring_write_address, static_cast<uint8_t>(w));
}

std::vector<LegacyDrawCmd> read_legacy_draws(const wasm::GuestView& memory) {
    std::vector<LegacyDrawCmd> out;
    if (memory.size() < legacy_draw_records_address) return out;
    const uint32_t count = std::min(memory.read_record<uint32_t>(legacy_draw_count_address).value_or(0), max_legacy_draws);
    for (uint32_t i = 0; i < count; ++i) {
        auto words = memory.read_record<std::array<uint32_t, 8>>(legacy_draw_records_address +
                                                                 uint64_t{legacy_draw_record_bytes} * i);
        if (!words) break;
        const auto& v = *words;
        out.push_back({v[0], std::bit_cast<float>(v[1]), std::bit_cast<float>(v[2]), std::bit_cast<float>(v[3]),
                       std::bit_cast<float>(v[4]), v[5], v[6]});
    }
    return out;
}

std::vector<std::string_view> characters_of(std::string_view keys) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < keys.size()) {
        size_t length = 1;
        core::decode_utf8_at(keys, at, &length);
        out.push_back(keys.substr(at, std::max<size_t>(length, 1)));
        at += std::max<size_t>(length, 1);
    }
    return out;
}

// The exports the runner calls, when present with no parameters and no results.
std::optional<wasm::TypedFunc<void()>> lifecycle_export(const wasm::Instance& instance, std::string_view name) {
    auto f = instance.get_typed_func<void()>(name);
    if (!f.ok()) return std::nullopt;
    return std::move(f).value();
}

}  // namespace

Result<TestRunResult> run_mod_test(std::span<const uint8_t> module_bytes, uint32_t frames, std::string_view keys,
                                   const TestRunOptions& options) {
    const uint32_t n = std::min(frames, max_test_frames);
    auto state = std::make_shared<TestRunState>();

    // A start function runs after instantiation, as an ordinary call: it sees the mod's exported
    // memory and falls under the run's time limit.
    auto engine = TRY(wasm::make_engine(wasm::FuelMetering::Off, wasm::StartCall::AfterInstantiation));
    auto store = TRY(wasm::Store::create(engine));
    auto memory_made = store->create_memory(test_memory_initial_pages, test_memory_max_pages);
    if (!memory_made.ok()) return std::move(memory_made).error().context("create memory");
    const wasm::Memory test_memory = memory_made.value();

    auto module = TRY(wasm::module_from_bytes(engine, module_bytes, "mod wasm"));
    // Mods linked at 16 MiB ask for more than the 256 pages the memory starts with; it grows to
    // their minimum, as the game's shared memory does.
    for (const auto& imp : module->imports())
        if (imp.kind == wasm::ExternKind::Memory && imp.module == "env" && imp.name == "memory" &&
            imp.limits.min > test_memory.pages() && imp.limits.min <= test_memory_max_pages)
            TRY_CTX(test_memory.grow(imp.limits.min - test_memory.pages()), "growing the test memory to {} pages",
                    imp.limits.min);

    wasm::Linker linker(engine);
    TRY(linker.define_memory("env", "memory", test_memory));
    state->start = std::chrono::steady_clock::now();
    TRY(define_test_env(linker, state));

    auto result_of = [&](std::optional<std::string> error, uint32_t frames_run, bool keep_ops) {
        TestRunResult r;
        {
            std::lock_guard lock(state->log_mutex);
            r.log_values = state->log_values;
        }
        if (keep_ops) {
            std::lock_guard lock(state->ops_mutex);
            r.frame_ops = state->last_frame_ops;
        }
        r.error = std::move(error);
        r.frames_run = frames_run;
        return r;
    };

    const RunClock clock(options.time_limit);
    wasm::CallScope scope(*store);
    if (!clock.arm(*store)) return result_of("instantiate failed: " + clock.stopped_text(), 0, false);
    auto instantiated = linker.instantiate(*store, *module);
    if (!instantiated.ok())
        return result_of("instantiate failed: " + clock.describe(instantiated.error(), false), 0, false);
    const wasm::Instance instance = instantiated.value();

    auto mod_init = lifecycle_export(instance, "mod_init");
    auto mod_update = lifecycle_export(instance, "mod_update");
    if (!mod_init && !mod_update) return result_of("mod has no mod_init or mod_update", 0, false);

    if (mod_init) {
        if (!clock.arm(*store)) return result_of("mod_init: " + clock.stopped_text(), 0, false);
        auto r = mod_init->call();
        if (!r.ok()) return result_of("mod_init: " + clock.describe(r.error(), true), 0, false);
    }

    const auto characters = characters_of(keys);
    std::vector<LegacyDrawCmd> legacy;
    for (uint32_t i = 0; i < n; ++i) {
        {
            // Fetched again each frame: the guest may have grown its memory.
            const wasm::GuestView memory = runner_memory(instance, test_memory);
            if (memory.size() > legacy_draw_count_address + 3) memory.write_record<uint32_t>(legacy_draw_count_address, 0);
            if (i < characters.size()) write_key(memory, characters[i]);
        }
        if (mod_update) {
            auto failed = [&](std::string why) {
                return result_of(fmt::format("mod_update at frame {}: {}", i, why), i, true);
            };
            if (!clock.arm(*store)) return failed(clock.stopped_text());
            auto r = mod_update->call();
            if (!r.ok()) return failed(clock.describe(r.error(), false));
        }
        if (i + 1 == n) legacy = read_legacy_draws(runner_memory(instance, test_memory));
    }
    TestRunResult done = result_of(std::nullopt, n, true);
    done.legacy_cmds = std::move(legacy);
    return done;
}

}  // namespace quorvane::toolchain
