/*
 * Runs the test environment's host functions through a real WebAssembly guest and checks what they
 * leave behind. A Probe links a fixture module against define_test_env, and a call passes from the
 * export to the host function of the same name. Effects are then read from the return value, guest
 * memory, standard error and the TestRunState that the probe shares with the environment. Later
 * tests call the string reader directly and compare the function table with a fixed order and with
 * the signatures declared for mods.
 */
#include "toolchain/test_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "host/guest_interface.h"
#include "support/test_support.h"
#include "wasm/engine.h"
#include "wasm/instance.h"
#include "wasm/linker.h"
#include "wasm/store.h"

namespace quorvane::toolchain {
namespace {

using wasm::Val;

// A probe module linked against the test environment: each export calls one test function with
// the arguments it is given, so every function is exercised through a real guest call.
class Probe {
public:
    // The order is fixed: the environment must be defined on the linker before instantiate, which
    // resolves the module's imports. variant picks the fixture file, and the modules differ in the
    // memory they have or export.
    explicit Probe(std::string_view variant = "one_page") {
        m_engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
        m_store = TRY_OR_FAIL(wasm::Store::create(m_engine));
        m_state = std::make_shared<TestRunState>();
        m_state->start = std::chrono::steady_clock::now();
        wasm::Linker linker(m_engine);
        EXPECT_TRUE(define_test_env(linker, m_state).ok());
        auto bytes = test::read_bytes(test::fixture(fmt::format("toolchain/env_probe_{}.wasm", variant)));
        auto module = TRY_OR_FAIL(wasm::module_from_bytes(m_engine, bytes, "probe"));
        m_instance = TRY_OR_FAIL(linker.instantiate(*m_store, *module));
    }

    // A function without a result gives nullopt, which the cases tell apart from a returned zero.
    // Arguments must have the parameter's exact type, so a float needs 1.0f and not 1.
    std::optional<Val> call(std::string_view name, std::vector<Val> args) {
        auto f = TRY_OR_FAIL(m_instance->get_func(name));
        auto results = TRY_OR_FAIL(f.call(args));
        if (results.empty()) return std::nullopt;
        return results[0];
    }

    // Fetched anew on each use, because a memory that grows may move. A module that exports no
    // memory gives an empty span.
    std::span<uint8_t> memory() {
        auto m = m_instance->get_memory("memory");
        return m.ok() ? m.value().span() : std::span<uint8_t>();
    }
    // Copies without a bounds check, so at plus the size must lie inside memory. Name T where the
    // width matters: a plain literal would write four bytes, not two. memcpy also allows unaligned
    // addresses.
    template <typename T>
    void put(uint64_t at, T value) { std::memcpy(memory().data() + at, &value, sizeof value); }
    void put_bytes(uint64_t at, std::vector<uint8_t> bytes) { std::memcpy(memory().data() + at, bytes.data(), bytes.size()); }

    std::vector<int32_t> logged() {
        std::lock_guard lock(m_state->log_mutex);
        return m_state->log_values;
    }
    size_t ops() {
        std::lock_guard lock(m_state->ops_mutex);
        return m_state->last_frame_ops.size();
    }

private:
    std::shared_ptr<wasm::Engine> m_engine;
    std::unique_ptr<wasm::Store> m_store;
    std::shared_ptr<TestRunState> m_state;
    // Declared last so that it is destroyed first, before the store and engine it runs on. It is
    // optional because it can be filled only at the end of the constructor.
    std::optional<wasm::Instance> m_instance;
};

// Gives the bytes as guest memory holds them, whatever the host's order: 512 becomes 0, 2, 0, 0.
std::vector<uint8_t> le32(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// A one-op command buffer (a clear) at `at`.
void put_clear_buffer(Probe& p, uint64_t at) {
    // Sets four fields; the rest of the 72 bytes that callers submit keep what memory already
    // holds.
    p.put<uint16_t>(at, 0x5156);
    p.put<uint16_t>(at + 2, 1);
    p.put<uint8_t>(at + 4, 0x01);
    p.put<uint8_t>(at + 68, 0);
}

// The size of one WebAssembly page. In the one_page module, page - 8 is eight bytes before the
// end.
constexpr uint64_t page = 65536;

TEST(TestEnv, BehavesAsEachCaseSays) {
    struct Case {
        std::string_view what;
        std::function<void(Probe&)> prepare;
        std::string_view fn;
        std::vector<Val> args;
        // Empty means the function must return nothing.
        std::optional<Val> result;
        std::vector<int32_t> logged;
        std::string err;  // the exact standard-error output
        // Addresses with the bytes expected there. Draw records start at 0x104, after the count at
        // 0x100, and take 32 bytes each, so the first needs 260 + 32 = 292 bytes of memory. Record
        // 511 is the last; with a count of 512 the slot at 0x4104 must stay zero.
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> memory;
        std::optional<size_t> ops;
        std::string_view variant = "one_page";
        // For output that ends in a time and so differs between runs. err is then not compared.
        std::string err_prefix = "";  // when set, standard error starts with it instead
    };
    auto nothing = [](Probe&) {};
    // Lays out an AssemblyScript string: its byte length in the four bytes before the pointer,
    // UTF-16 units from the pointer on. The length is passed separately so that it can disagree
    // with the units: 7 bytes hold three whole units, so "abcd" reads as "abc".
    auto as_string = [](uint64_t at, uint32_t byte_length, std::vector<uint16_t> units) {
        // Captures by copy, since the returned function runs long after these arguments are gone.
        return [=](Probe& p) {
            p.put<uint32_t>(at - 4, byte_length);
            for (size_t i = 0; i < units.size(); ++i) p.put<uint16_t>(at + 2 * i, units[i]);
        };
    };
    // Leaves one op behind, so that a refused submit which keeps the list (1) differs from one
    // that clears it (0).
    auto submitted = [](Probe& p) {
        put_clear_buffer(p, 0x3000);
        p.call("frame_submit", {0x3000, 72});
    };
    // Suite marks cover 900,000,000 to 909,999,999, and the mark is the offset divided by 100,000:
    // 900,200,007 gives 2. Random bytes step by 37 from 11, so byte 7 is 11 + 259 = 270, or 14
    // modulo 256. Text is 0.6 of the size per character, so three at size 10 measure 18; outside
    // memory the byte length is used instead. The screen size is 1280 in the high 32 bits and 800
    // in the low.
    const Case cases[] = {
        {"no suite mark below the range", nothing, "log_i32", {899'999'999}, {}, {899'999'999}, ""},
        {"no suite mark at the range's end", nothing, "log_i32", {910'000'000}, {}, {910'000'000}, ""},
        {"suite mark 0", nothing, "log_i32", {900'000'000}, {}, {900'000'000}, "", {}, {}, "one_page",
         "[suite-mark] 0 t_us="},
        {"suite mark 99", nothing, "log_i32", {909'999'999}, {}, {909'999'999}, "", {}, {}, "one_page",
         "[suite-mark] 99 t_us="},
        {"suite mark 2", nothing, "log_i32", {900'200'007}, {}, {900'200'007}, "", {}, {}, "one_page",
         "[suite-mark] 2 t_us="},
        {"abort with null strings", nothing, "abort", {0, 0, 12, 5}, {}, {-12}, "AS abort: <null:0> (<null:0>:12:5)\n"},
        {"abort reads three units of a 7-byte string", as_string(0x2000, 7, {'a', 'b', 'c', 'd'}), "abort",
         {0x2000, 0, 1, 2}, {}, {-1}, "AS abort: abc (<null:0>:1:2)\n"},
        {"abort of a string past the memory's end", as_string(page - 8, 16, {'x'}), "abort",
         {static_cast<int32_t>(page - 8), 0, 3, 4}, {}, {-3}, "AS abort: <oob> (<null:0>:3:4)\n"},
        {"abort of a lone high surrogate", as_string(0x2000, 2, {0xD800}), "abort", {0x2000, 0, 0, 0}, {}, {0},
         "AS abort: \xEF\xBF\xBD (<null:0>:0:0)\n"},
        {"abort escapes a line break", as_string(0x2000, 4, {'a', '\n'}), "abort", {0x2000, 0, 7, 0}, {}, {-7},
         "AS abort: a\\x0a (<null:0>:7:0)\n"},
        {"abort cuts a long message at 200 bytes", as_string(0x2000, 600, std::vector<uint16_t>(300, 'm')), "abort",
         {0x2000, 0, 1, 1}, {}, {-1}, "AS abort: " + std::string(200, 'm') + " (<null:0>:1:1)\n"},
        {"guest_log of nothing", nothing, "guest_log", {2, 100, 0}, {}, {0}, ""},
        {"guest_log of A", [](Probe& p) { p.put<uint8_t>(100, 'A'); }, "guest_log", {2, 100, 1}, {}, {65}, ""},
        {"guest_log of an invalid byte", [](Probe& p) { p.put<uint8_t>(100, 0xFF); }, "guest_log", {2, 100, 1}, {},
         {619}, ""},
        {"guest_log with a negative length", nothing, "guest_log", {2, 100, -1}, {}, {}, ""},
        {"frame_submit of nothing keeps the list", submitted, "frame_submit", {0x3000, 0}, {}, {}, "", {}, 1},
        {"frame_submit of bad bytes keeps the list", submitted, "frame_submit", {0x5000, 72}, {}, {}, "", {}, 1},
        {"frame_submit with a negative pointer", submitted, "frame_submit", {-4, 72}, {}, {}, "", {}, 1},
        {"frame_submit with a negative length", submitted, "frame_submit", {0x3000, -1}, {}, {}, "", {}, 1},
        {"frame_submit decodes a buffer", [](Probe& p) { put_clear_buffer(p, 0x3000); }, "frame_submit", {0x3000, 72},
         {}, {}, "", {}, 1},
        {"host_draw_rect with 512 records", [](Probe& p) { p.put<uint32_t>(0x100, 512); }, "host_draw_rect",
         {1.0f, 2.0f, 3.0f, 4.0f, 5}, {}, {}, "", {{0x100, le32({512})}, {0x4104, le32({0, 0})}}},
        {"host_draw_rect as record 511", [](Probe& p) { p.put<uint32_t>(0x100, 511); }, "host_draw_rect",
         {1.0f, 2.0f, 3.0f, 4.0f, -16776961}, {}, {}, "",
         {{0x100, le32({512})},
          {0x104 + 32 * 511, le32({1, bits(1), bits(2), bits(3), bits(4), 0xFF0000FFu, 0, 0})}}},
        {"host_draw_sprite", nothing, "host_draw_sprite", {65, 1.0f, 2.0f, 3.0f, 4.0f}, {}, {}, "",
         {{0x100, le32({1})}, {0x104, le32({0, bits(1), bits(2), bits(3), bits(4), 0xFFFFFFFFu, 65, 0})}}},
        {"host_draw_sprite without a memory export", nothing, "host_draw_sprite", {65, 1.0f, 2.0f, 3.0f, 4.0f}, {}, {},
         "", {}, {}, "no_export"},
        {"host_draw_rect in a memory under 292 bytes", nothing, "host_draw_rect", {1.0f, 2.0f, 3.0f, 4.0f, 5}, {}, {},
         "", {}, {}, "empty_memory"},
        {"measure_text of abc", [](Probe& p) { p.put_bytes(200, {'a', 'b', 'c'}); }, "measure_text", {10.0f, 200, 3},
         Val(18.0f), {}, ""},
        {"measure_text of one two-byte character", [](Probe& p) { p.put_bytes(200, {0xC3, 0xA9}); }, "measure_text",
         {10.0f, 200, 2}, Val(6.0f), {}, ""},
        {"measure_text outside memory", nothing, "measure_text", {10.0f, static_cast<int32_t>(page), 3}, Val(18.0f), {},
         ""},
        {"measure_text of a negative length", nothing, "measure_text", {10.0f, 200, -1}, Val(-6.0f), {}, ""},
        {"font_metrics", nothing, "font_metrics", {20.0f, 300}, {}, {}, "", {{300, le32({bits(12), bits(24), bits(16)})}}},
        {"font_get_builtin 4", nothing, "font_get_builtin", {4}, Val(5), {}, ""},
        {"font_get_builtin 5", nothing, "font_get_builtin", {5}, Val(0), {}, ""},
        {"font_get_builtin -1", nothing, "font_get_builtin", {-1}, Val(0), {}, ""},
        {"shader_get_builtin 0", nothing, "shader_get_builtin", {0}, Val(1), {}, ""},
        {"shader_get_builtin 1", nothing, "shader_get_builtin", {1}, Val(0), {}, ""},
        {"random_bytes of 4", nothing, "random_bytes", {400, 4}, Val(0), {}, "", {{400, {11, 48, 85, 122, 0}}}},
        {"random_bytes byte 7", nothing, "random_bytes", {400, 8}, Val(0), {}, "", {{407, {14}}}},
        {"random_bytes past the memory's end", nothing, "random_bytes", {static_cast<int32_t>(page - 2), 4}, Val(-1), {},
         "", {{page - 2, {0, 0}}}},
        {"local_datetime with 23 bytes of room", nothing, "local_datetime", {static_cast<int32_t>(page - 23)}, Val(0), {},
         "", {{page - 23, std::vector<uint8_t>(23, 0)}}},
        {"local_datetime", nothing, "local_datetime", {500}, Val(1), {}, "", {{500, le32({2000, 1, 2, 3, 4, 5})}}},
        {"host_screen_size", nothing, "host_screen_size", {}, Val(int64_t{5497558139680}), {}, ""},
        {"frame_begin", nothing, "frame_begin", {}, Val(int64_t{16667}), {}, ""},
        {"seed", nothing, "seed", {}, Val(42.0), {}, ""},
        {"keyboard_poll_focus", nothing, "keyboard_poll_focus", {}, Val(-1), {}, ""},
        {"storage_read", nothing, "storage_read", {0, 0, 0, 0}, Val(-1), {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new probe for each case, so memory, logged values and ops do not carry over.
        Probe probe(c.variant);
        c.prepare(probe);
        // Begins after prepare, so what the preparation prints is not compared.
        testing::internal::CaptureStderr();
        auto result = probe.call(c.fn, c.args);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.has_value(), c.result.has_value());
        if (result && c.result) {
            EXPECT_EQ(*result, *c.result) << wasm::val_to_string(*result);
        }
        // Values logged by prepare (none so far) come first; the case's own follow.
        EXPECT_EQ(probe.logged(), c.logged);
        if (c.err_prefix.empty()) {
            EXPECT_EQ(err, c.err);
        } else {
            EXPECT_TRUE(err.starts_with(c.err_prefix)) << err;
        }
        for (const auto& [at, bytes] : c.memory) {
            SCOPED_TRACE(at);
            // Taken after the call, and the range is checked before the iterators below are formed
            // from it.
            auto mem = probe.memory();
            ASSERT_LE(at + bytes.size(), mem.size());
            EXPECT_EQ(std::vector<uint8_t>(mem.begin() + at, mem.begin() + at + bytes.size()), bytes);
        }
        if (c.ops) {
            EXPECT_EQ(probe.ops(), *c.ops);
        }
    }
}

TEST(TestEnv, SuiteMarkTimesNeverDecrease) {
    Probe probe;
    testing::internal::CaptureStderr();
    // Steps of 100,000 give marks 0 to 4. One probe serves them all, so the times share one
    // starting point.
    for (int i = 0; i < 5; ++i) probe.call("log_i32", {900'000'000 + i * 100'000});
    std::string err = testing::internal::GetCapturedStderr();
    int64_t last = -1;
    size_t at = 0;
    for (int i = 0; i < 5; ++i) {
        at = err.find("t_us=", at);
        ASSERT_NE(at, std::string::npos);
        // Moves past "t_us=", both to reach the digits and to make the next search find the
        // following mark.
        at += 5;
        int64_t t = std::stoll(err.substr(at));
        EXPECT_GE(t, last);
        last = t;
    }
}

TEST(TestReadAsString, PlaceholdersAndText) {
    std::vector<uint8_t> bytes(64, 0);
    auto put = [&](size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
    // The length for a string at 20: four bytes, so two units. The high bytes of 'h' and 'i' are
    // already zero.
    put(16, 4);
    bytes[20] = 'h';
    bytes[22] = 'i';
    put(40, 100);  // a length reaching past the end
    const wasm::GuestView memory{std::span<uint8_t>(bytes)};
    struct Case {
        wasm::GuestView view;
        int32_t p;
        std::string_view text;
    };
    // The length sits four bytes before p. At 65 it would be read from 61 to 65, past the 64
    // bytes; at 44 it is 100, which reaches beyond the end. At 64 it is the zero at 60, so an
    // empty string that ends exactly at the end of memory is still valid.
    const Case cases[] = {{memory, 4, "<null:4>"}, {memory, -9, "<null:-9>"}, {wasm::GuestView(), 20, "<nomem>"},
                          {memory, 65, "<oob>"},   {memory, 44, "<oob>"},    {memory, 20, "hi"},
                          {memory, 64, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p);
        EXPECT_EQ(test_read_as_string(c.view, c.p), c.text);
    }
}

TEST(TestEnvTable, DefinesTheSeventyFiveFunctionsInOrder) {
    const std::vector<std::string_view> order = {
        "log_i32", "host_clear", "host_play_sound", "host_spawn_entity", "host_draw_rect", "host_draw_sprite",
        "host_screen_size", "abort", "frame_begin", "frame_reuse", "frame_submit", "texture_load", "textures_pending",
        "texture_swapped_count", "texture_load_file", "texture_free", "asset_prefetch", "texture_info", "sound_load",
        "sound_load_file", "sound_free", "host_platform", "host_return_to_menu", "host_quit", "audio_play",
        "audio_play_pan_slide", "audio_stop", "audio_set_volume", "audio_master_volume", "clipboard_write_text",
        "share_text", "audio_pause", "audio_resume", "audio_set_pitch", "audio_is_playing", "shader_compile",
        "shader_get_builtin", "shader_free", "texture_set_filter", "render_target_create", "render_target_free",
        "storage_read", "storage_write", "storage_delete", "input_snapshot", "window_size", "guest_log",
        "time_now_micros", "random_bytes", "local_datetime", "font_load", "font_free", "font_load_file",
        "measure_text", "font_metrics", "font_get_builtin", "perf_budget", "perf_stats", "seed", "http_fetch_start",
        "http_fetch_poll", "http_fetch_close", "ws_open", "ws_poll", "ws_send_text", "ws_close", "ws_drop",
        "xr_haptic", "keyboard_set_active", "keyboard_set_field", "keyboard_form_begin", "keyboard_form_field",
        "keyboard_form_commit", "keyboard_set_focus", "keyboard_poll_focus"};
    // Both sizes are checked before the loop indexes the table by position, so a missing row
    // cannot cause a read past its end.
    ASSERT_EQ(order.size(), test_env_function_count);
    const auto& table = test_env_table();
    ASSERT_EQ(table.size(), test_env_function_count);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(table[i].name, order[i]) << i;

    auto engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
    wasm::Linker linker(engine);
    ASSERT_OK(define_test_env(linker, std::make_shared<TestRunState>()));
    for (const auto& row : table) EXPECT_TRUE(linker.is_defined("env", row.name)) << row.name;
}

// A mod built against the mods' declarations links in a test: every declared function the test
// environment defines has the declared signature. The few it lacks are the game host's alone.
TEST(TestEnvTable, DeclaredFunctionsHaveTheirDeclaredSignatures) {
    auto val = [](host::GuestType t) {
        switch (t) {
            case host::GuestType::I32: return wasm::ValType::I32;
            case host::GuestType::I64: return wasm::ValType::I64;
            case host::GuestType::F32: return wasm::ValType::F32;
            case host::GuestType::F64: return wasm::ValType::F64;
        }
        return wasm::ValType::I32;
    };
    std::set<std::string_view> undefined;
    for (const auto& f : host::guest_functions(host::GuestText::Mods)) {
        SCOPED_TRACE(f.name);
        const TestFunctionRow* row = nullptr;
        // row keeps pointing into the table after the loop, which relies on test_env_table()
        // returning a lasting table and not a temporary.
        for (const auto& r : test_env_table())
            if (r.name == f.name) row = &r;
        if (!row) {
            // Collected rather than failed here, so that one comparison at the end covers the
            // whole set.
            undefined.insert(f.name);
            continue;
        }
        wasm::FuncType declared;
        for (const auto& p : f.params) declared.params.push_back(val(p.type));
        if (f.result) declared.results.push_back(val(*f.result));
        EXPECT_EQ(row->type, declared) << row->type.to_string() << " vs " << declared.to_string();
    }
    const std::set<std::string_view> game_host_only = {"url_param",
                                                       "host_activity",
                                                       "host_paste_read",
                                                       "host_is_web",
                                                       "local_datetime_epoch_ms",
                                                       "compute_shader_compile",
                                                       "compute_shader_free",
                                                       "compute_texture_free"};
    // The sets must be equal, so this fails both when a newly declared function is absent from the
    // test environment and when one listed here gains a definition.
    EXPECT_EQ(undefined, game_host_only);
}

}  // namespace
}  // namespace quorvane::toolchain
