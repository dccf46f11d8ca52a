/*
 * Builds the host functions a headless mod test links against from one row list that is walked in
 * two ways: to record names and signatures for test_env_table, or to define the bodies on a
 * linker. for_each_test_row is that list, and RecordRow and DefineRow are its two visitors. Bodies
 * that touch the mod's data first look up its exported memory and check the range, and a bad
 * pointer leads to a quiet fallback instead of a trap. Bodies that record share one TestRunState
 * through a captured shared_ptr and change its lists under their mutexes.
 */
#include "toolchain/test_env.h"

#include <fmt/format.h>

#include <cstdio>
#include <bit>
#include <cstring>
#include <type_traits>

#include "core/log_escape.h"
#include "core/utf8.h"
#include "host/command_buffer.h"
#include "host/guest_interface.h"

namespace quorvane::toolchain {

namespace {

using wasm::Caller;
using wasm::GuestView;

// log_i32 values in [900000000, 910000000) are suite marks: index (value - base) / 100000.
constexpr int32_t suite_mark_base = 900'000'000;
// Exclusive, so with the step below there are 100 marks: 900000000 gives index 0 and 909999999
// gives index 99.
constexpr int32_t suite_mark_end = 910'000'000;
constexpr int32_t suite_mark_step = 100'000;
// The frame delta frame_begin reports, in microseconds: one 60 Hz frame.
constexpr int64_t test_frame_delta_us = 16'667;
constexpr double test_seed = 42.0;
// What an abort line quotes of each guest text, so a mod cannot forge lines on standard error.
constexpr size_t max_abort_text_bytes = 200;
// Six int32 fields of 4 bytes; it must match the array local_datetime writes, since the range
// check uses this number.
constexpr uint32_t local_datetime_bytes = 24;
// Three floats of 4 bytes, the size of the array font_metrics writes.
constexpr uint32_t font_metrics_bytes = 12;
constexpr uint32_t builtin_font_count = 5;

// The caller's own exported "memory" when it is a plain linear memory. Deliberately no fallback:
// a test store has no shared memory, and a mod without a memory export gets none.
GuestView test_caller_memory(const Caller& caller) {
    // An absent export, an export that is not a memory and a shared memory all end as an empty
    // view, which callers detect with present(). The view is looked up again on each host call and
    // not kept, because a WebAssembly memory can grow between calls.
    auto exported = caller.get_export("memory");
    if (!exported) return GuestView();
    auto memory = exported->memory();
    if (!memory || memory->is_shared()) return GuestView();
    return GuestView(*memory);
}

// [ptr, ptr + len) as signed guest values, inside the memory.
bool in_memory(const GuestView& memory, int32_t ptr, int64_t len) {
    // The sign tests come before the casts: as an unsigned number, -1 would turn into a huge
    // offset. `len` is 64-bit so that both a guest's int32 length and the uint32 size constants
    // above arrive with their value unchanged.
    return memory.present() && ptr >= 0 && len >= 0 && memory.fits(static_cast<uint64_t>(ptr), static_cast<uint64_t>(len));
}

// Takes log_mutex itself, and a std::mutex is not recursive, so a caller must not already hold it.
void append_log(TestRunState& state, int32_t value) {
    std::lock_guard lock(state.log_mutex);
    state.log_values.push_back(value);
}

// A suite mark is printed with its time and still logged like other values, so the log keeps the
// full call order. For example 900300000 prints index 3, and so does 900399999, because the
// division drops the remainder.
void log_value(TestRunState& state, int32_t val) {
    if (val >= suite_mark_base && val < suite_mark_end) {
        const int32_t index = (val - suite_mark_base) / suite_mark_step;
        const auto elapsed = std::chrono::steady_clock::now() - state.start;
        // Clamped so that a start later than now prints 0 and not a negative time.
        const int64_t t_us =
            elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
        fmt::print(stderr, "[suite-mark] {} t_us={}\n", index, t_us);
    }
    append_log(state, val);
}

// Prints the two texts and the position, then returns to the guest like an ordinary call; nothing
// here ends the run. test_read_as_string gives a placeholder for an unreadable pointer, so the
// line is printed even when the mod has no memory.
void test_abort(TestRunState& state, const Caller& caller, int32_t msg, int32_t file, int32_t line, int32_t col) {
    const GuestView memory = test_caller_memory(caller);
    const std::string message = test_read_as_string(memory, msg);
    const std::string source = test_read_as_string(memory, file);
    fmt::print(stderr, "AS abort: {} ({}:{}:{})\n", core::loggable_text(message, max_abort_text_bytes),
               core::loggable_text(source, max_abort_text_bytes), line, col);
    append_log(state, static_cast<int32_t>(0u - static_cast<uint32_t>(line)));
}

// Decoding runs before ops_mutex is taken, so the lock covers only the move of the finished list.
// Each buffer that decodes replaces the list as a whole; ops do not add up over frames.
void test_frame_submit(TestRunState& state, const Caller& caller, int32_t ptr, int32_t len) {
    const GuestView memory = test_caller_memory(caller);
    if (!in_memory(memory, ptr, len)) return;
    auto bytes = memory.bytes_at(static_cast<uint64_t>(ptr), static_cast<uint64_t>(len));
    if (!bytes) return;
    // A buffer that does not decode keeps the previous list; the report only counts ops.
    auto ops = host::decode_command_buffer(*bytes);
    if (!ops.ok()) return;
    std::lock_guard lock(state.ops_mutex);
    state.last_frame_ops = std::move(ops).value();
}

// Appends one record to the list in the mod's own memory, using the count stored there as the next
// free index. With a count of 3 the record goes to 0x104 + 3 * 32 = 0x164 and the count becomes 4.
// The call is dropped without a sign to the mod when the memory is missing or too small, or when
// the count has reached max_legacy_draws.
void record_legacy_draw(const Caller& caller, uint32_t kind, float x, float y, float w, float h, uint32_t colour,
                        uint32_t sprite) {
    const GuestView memory = test_caller_memory(caller);
    // Room for the count and one record, 0x104 + 32 = 292 bytes. Later records depend on the
    // result of write_record below, as the memory may hold fewer than the maximum.
    constexpr uint64_t smallest_memory = legacy_draw_records_address + legacy_draw_record_bytes;
    if (!memory.present() || memory.size() < smallest_memory) return;
    auto count = memory.read_record<uint32_t>(legacy_draw_count_address);
    // The count comes from guest memory and may hold any value, so it is bounded before it is used
    // to form an address. Index 511 is the last one accepted.
    if (!count || *count >= max_legacy_draws) return;
    const uint64_t at = legacy_draw_records_address + uint64_t{legacy_draw_record_bytes} * *count;
    // The word order is the record layout described in the header. The floats are stored by their
    // bit patterns, not converted to integers, and the final word is the reserved one.
    uint32_t words[8] = {kind, std::bit_cast<uint32_t>(x), std::bit_cast<uint32_t>(y), std::bit_cast<uint32_t>(w),
                         std::bit_cast<uint32_t>(h), colour, sprite, 0};
    if (!memory.write_record(at, words)) return;
    // Written after the record: if the record write fails, the count still covers only records
    // that were stored.
    memory.write_record(legacy_draw_count_address, *count + 1);
}

// Logs one number for a whole text, the sum of its bytes after UTF-8 sanitising: "AB" logs 65 + 66
// = 131. An unreadable range logs nothing, while an empty text in range logs 0.
void guest_log_sum(TestRunState& state, const Caller& caller, int32_t ptr, int32_t len) {
    const GuestView memory = test_caller_memory(caller);
    if (!in_memory(memory, ptr, len)) return;
    auto bytes = memory.bytes_at(static_cast<uint64_t>(ptr), static_cast<uint64_t>(len));
    if (!bytes) return;
    const std::string text = core::sanitize_utf8(*bytes);
    uint32_t sum = 0;
    // The bytes are taken as unsigned char, so those above 127 add 128 to 255 and are never
    // negative where char is signed.
    for (unsigned char c : text) sum += c;
    append_log(state, static_cast<int32_t>(sum));
}

// Every character counts as 0.6 of the font size wide: five characters at size 10 measure 30.
// Characters are counted, not bytes, so a two-byte letter is one wide. If the text cannot be read,
// the length the mod passed stands in for the character count.
float measure_text(const Caller& caller, float size, int32_t str_ptr, int32_t str_len) {
    float n = static_cast<float>(str_len);
    const GuestView memory = test_caller_memory(caller);
    if (in_memory(memory, str_ptr, str_len)) {
        if (auto bytes = memory.bytes_at(static_cast<uint64_t>(str_ptr), static_cast<uint64_t>(str_len))) {
            n = static_cast<float>(core::utf8_char_count(core::sanitize_utf8(*bytes)));
        }
    }
    return (size * n) * 0.6f;
}

// Writes three floats that scale with the size, so size 10 gives 6, 12 and 8. The first uses the
// same 0.6 factor as measure_text; keep the two in step. An out pointer outside the memory leaves
// it untouched.
void font_metrics(const Caller& caller, float size, int32_t out_ptr) {
    const GuestView memory = test_caller_memory(caller);
    if (!in_memory(memory, out_ptr, font_metrics_bytes)) return;
    const float metrics[3] = {0.6f * size, 1.2f * size, 0.8f * size};
    memory.write_record(static_cast<uint64_t>(out_ptr), metrics);
}

// Returns 1 when all six fields were written and 0 when the range or the write fails.
int32_t local_datetime(const Caller& caller, int32_t out_ptr) {
    const GuestView memory = test_caller_memory(caller);
    if (!in_memory(memory, out_ptr, local_datetime_bytes)) return 0;
    // 2000-01-02 03:04:05: a fixed date, so runs repeat.
    const int32_t fields[6] = {2000, 1, 2, 3, 4, 5};
    return memory.write_record(static_cast<uint64_t>(out_ptr), fields) ? 1 : 0;
}

// Fills the range by index alone, starting 11, 48, 85; index 7 gives 270, which wraps to 14.
// Returns 0 when filled and -1 when the range is not in the memory.
int32_t random_bytes(const Caller& caller, int32_t out_ptr, int32_t len) {
    const GuestView memory = test_caller_memory(caller);
    if (!in_memory(memory, out_ptr, len)) return -1;
    auto out = memory.writable_at(static_cast<uint64_t>(out_ptr), static_cast<uint64_t>(len));
    if (!out) return -1;
    // A fixed pattern: a test run is the same every time.
    for (size_t i = 0; i < out->size(); ++i) (*out)[i] = static_cast<uint8_t>((11 + 37 * i) % 256);
    return 0;
}

// Every function, in definition order, handed to `row(name, body)`. The body's C++ signature is
// the function's WebAssembly signature; for functions the mods' declaration file declares it must
// equal the guest interface's, which define_test_env checks.
template <typename Row>
void for_each_test_row(Row& row, const std::shared_ptr<TestRunState>& state) {
    // State is captured by value as a shared_ptr, so a body that outlives define_test_env keeps
    // its record alive. Capturing only stores the pointer, which is why test_env_table may pass a
    // null one: it never calls a body.
    row("log_i32", [state](Caller&, int32_t val) { log_value(*state, val); });
    row("host_clear", [](Caller&, float, float, float) {});
    row("host_play_sound", [](Caller&, int32_t) {});
    row("host_spawn_entity", [](Caller&, float, float, int32_t) -> int32_t { return 0; });
    row("host_draw_rect", [](Caller& c, float x, float y, float w, float h, int32_t colour) {
        record_legacy_draw(c, legacy_kind_rect, x, y, w, h, static_cast<uint32_t>(colour), 0);
    });
    // The sprite comes first in this call but seventh in the record. The call carries no colour,
    // so the colour word gets all bits set.
    row("host_draw_sprite", [](Caller& c, int32_t sprite, float x, float y, float w, float h) {
        record_legacy_draw(c, legacy_kind_sprite, x, y, w, h, 0xFFFFFFFFu, static_cast<uint32_t>(sprite));
    });
    // Two sizes in one i64: width in the upper 32 bits, height in the lower. The width is widened
    // to 64 bits before the shift, since shifting a 32-bit value by 32 is undefined.
    row("host_screen_size", [](Caller&) -> int64_t {
        return static_cast<int64_t>((uint64_t{test_screen_width} << 32) | test_screen_height);
    });
    row("abort", [state](Caller& c, int32_t msg, int32_t file, int32_t line, int32_t col) {
        test_abort(*state, c, msg, file, line, col);
    });
    row("frame_begin", [](Caller&) -> int64_t { return test_frame_delta_us; });
    row("frame_reuse", [](Caller&) {});
    row("frame_submit", [state](Caller& c, int32_t ptr, int32_t len) { test_frame_submit(*state, c, ptr, len); });
    row("texture_load", [](Caller&, int32_t, int32_t) -> int32_t { return 0; });
    row("textures_pending", [](Caller&) -> int32_t { return 0; });
    row("texture_swapped_count", [](Caller&) -> int32_t { return 0; });
    row("texture_load_file", [](Caller&, int32_t, int32_t) -> int32_t { return 0; });
    row("texture_free", [](Caller&, int32_t) {});
    row("asset_prefetch", [](Caller&, int32_t, int32_t) {});
    row("texture_info", [](Caller&, int32_t, int32_t) {});
    row("sound_load", [](Caller&, int32_t, int32_t) -> int32_t { return 0; });
    row("sound_load_file", [](Caller&, int32_t, int32_t) -> int32_t { return 0; });
    row("sound_free", [](Caller&, int32_t) {});
    row("host_platform", [](Caller&) -> int32_t { return 0; });
    row("host_return_to_menu", [](Caller&) {});
    row("host_quit", [](Caller&) {});
    row("audio_play", [](Caller&, int32_t, float, float, int32_t) -> int32_t { return 0; });
    row("audio_play_pan_slide", [](Caller&, int32_t, float, float, float, int32_t, int32_t) -> int32_t { return 0; });
    row("audio_stop", [](Caller&, int32_t) {});
    row("audio_set_volume", [](Caller&, int32_t, float) {});
    row("audio_master_volume", [](Caller&, float) {});
    row("clipboard_write_text", [](Caller&, int32_t, int32_t) -> int32_t { return 0; });
    row("share_text", [](Caller&, int32_t, int32_t) -> int32_t { return 0; });
    row("audio_pause", [](Caller&, int32_t) {});
    row("audio_resume", [](Caller&, int32_t) {});
    row("audio_set_pitch", [](Caller&, int32_t, float) {});
    row("audio_is_playing", [](Caller&, int32_t) -> int32_t { return 0; });
    row("shader_compile", [](Caller&, int32_t, int32_t, int32_t, int32_t) -> int32_t { return 0; });
    row("shader_get_builtin", [](Caller&, int32_t id) -> int32_t { return id == 0 ? 1 : 0; });
    row("shader_free", [](Caller&, int32_t) {});
    row("texture_set_filter", [](Caller&, int32_t, int32_t) {});
    row("render_target_create", [](Caller&, int32_t, int32_t) -> int32_t { return 0; });
    row("render_target_free", [](Caller&, int32_t) {});
    row("storage_read", [](Caller&, int32_t, int32_t, int32_t, int32_t) -> int32_t { return -1; });
    row("storage_write", [](Caller&, int32_t, int32_t, int32_t, int32_t) -> int32_t { return 0; });
    row("storage_delete", [](Caller&, int32_t, int32_t) -> int32_t { return 0; });
    row("input_snapshot", [](Caller&, int32_t, int32_t) -> int32_t { return 0; });
    row("window_size", [](Caller&, int32_t) {});
    row("guest_log", [state](Caller& c, int32_t, int32_t ptr, int32_t len) { guest_log_sum(*state, c, ptr, len); });
    row("time_now_micros", [](Caller&) -> int64_t { return 0; });
    row("random_bytes", [](Caller& c, int32_t out_ptr, int32_t len) { return random_bytes(c, out_ptr, len); });
    row("local_datetime", [](Caller& c, int32_t out_ptr) { return local_datetime(c, out_ptr); });
    row("font_load", [](Caller&, int32_t, int32_t) -> int32_t { return 0; });
    row("font_free", [](Caller&, int32_t) {});
    row("font_load_file", [](Caller&, int32_t, int32_t) -> int32_t { return 0; });
    row("measure_text", [](Caller& c, int32_t, float size, int32_t str_ptr, int32_t str_len) {
        return measure_text(c, size, str_ptr, str_len);
    });
    row("font_metrics", [](Caller& c, int32_t, float size, int32_t out_ptr) { font_metrics(c, size, out_ptr); });
    // Ids 0 to 4 give handles 1 to 5 and others give 0. The unsigned cast turns a negative id into
    // a large number, so one comparison rejects both ends.
    row("font_get_builtin", [](Caller&, int32_t id) -> int32_t {
        return static_cast<uint32_t>(id) < builtin_font_count ? id + 1 : 0;
    });
    row("perf_budget", [](Caller&) -> float { return 0.0f; });
    row("perf_stats", [](Caller&, int32_t, int32_t) -> int32_t { return 0; });
    row("seed", [](Caller&) -> double { return test_seed; });
    row("http_fetch_start",
        [](Caller&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) -> int32_t { return 0; });
    row("http_fetch_poll", [](Caller&, int32_t, int32_t, int32_t, int32_t) -> int32_t { return -1; });
    row("http_fetch_close", [](Caller&, int32_t) {});
    row("ws_open", [](Caller&, int32_t, int32_t, int32_t, int32_t) -> int32_t { return 0; });
    row("ws_poll", [](Caller&, int32_t, int32_t, int32_t, int32_t) -> int32_t { return -1; });
    row("ws_send_text", [](Caller&, int32_t, int32_t, int32_t) -> int32_t { return -1; });
    row("ws_close", [](Caller&, int32_t, int32_t, int32_t, int32_t) {});
    row("ws_drop", [](Caller&, int32_t) {});
    row("xr_haptic", [](Caller&, int32_t, float, int32_t) {});
    row("keyboard_set_active", [](Caller&, int32_t) {});
    row("keyboard_set_field", [](Caller&, int32_t, int32_t, int32_t) {});
    row("keyboard_form_begin", [](Caller&) {});
    row("keyboard_form_field", [](Caller&, int32_t) {});
    row("keyboard_form_commit", [](Caller&, int32_t) {});
    row("keyboard_set_focus", [](Caller&, int32_t) {});
    row("keyboard_poll_focus", [](Caller&) -> int32_t { return -1; });
}

// The switch has no default, so compilers that warn about unhandled enumerators can point here
// when GuestType grows. The return after it only serves values outside the enumeration.
wasm::ValType val_type_of(host::GuestType type) {
    switch (type) {
        case host::GuestType::I32: return wasm::ValType::I32;
        case host::GuestType::I64: return wasm::ValType::I64;
        case host::GuestType::F32: return wasm::ValType::F32;
        case host::GuestType::F64: return wasm::ValType::F64;
    }
    return wasm::ValType::I32;
}

// The signature the mods' declaration file gives `name`, or none for the environment's own rows.
std::optional<wasm::FuncType> declared_type(std::string_view name) {
    const host::GuestFunction* f = host::find_guest_function(host::GuestText::Mods, name);
    if (!f) return std::nullopt;
    wasm::FuncType type;
    for (const auto& p : f->params) type.params.push_back(val_type_of(p.type));
    if (f->result) type.results.push_back(val_type_of(*f->result));
    return type;
}

// Works from the type of the callable alone, so the signature is known without calling the body or
// having a linker.
template <typename F>
wasm::FuncType body_type() {
    using Sig = wasm::detail::CallableSig<std::decay_t<F>>;
    using W = wasm::detail::Wrapper<typename Sig::ret, typename Sig::args>;
    return W::type();
}

// The declared signature wins over the body's own. DefineRow refuses a row where the two differ,
// so once define_test_env succeeds this table also describes what was defined.
struct RecordRow {
    std::vector<TestFunctionRow>& rows;
    template <typename F>
    void operator()(std::string_view name, F) {
        rows.push_back({name, declared_type(name).value_or(body_type<F>())});
    }
};

// Keeps the first failure and skips the rows after it. Functions defined before the failure stay
// on the linker, so a caller that gets an error has a partly filled one.
struct DefineRow {
    wasm::Linker& linker;
    Result<void> status;
    template <typename F>
    void operator()(std::string_view name, F body) {
        if (!status.ok()) return;
        if (auto declared = declared_type(name); declared && *declared != body_type<F>()) {
            status = Error::msg("test function {} is {} here but {} in the mods' declarations", name,
                                body_type<F>().to_string(), declared->to_string());
            return;
        }
        status = linker.func_wrap("env", name, std::move(body));
    }
};

}  // namespace

// The length is read from the four bytes before p: with p = 32 and a length of 10 at 28, the text
// is five UTF-16 units at 32 to 41. The first test also catches negative pointers, so the cast
// below keeps the value.
std::string test_read_as_string(const GuestView& memory, int32_t p) {
    if (p < 5) return fmt::format("<null:{}>", p);
    if (!memory.present()) return "<nomem>";
    const uint64_t at = static_cast<uint64_t>(p);
    // An offset equal to the memory size passes, because an empty string may end exactly there; a
    // longer one fails the next test.
    if (at > memory.size()) return "<oob>";
    auto length = memory.read_record<uint32_t>(at - 4);
    if (!length || at + *length > memory.size()) return "<oob>";
    // Clearing the lowest bit drops a trailing half unit: a length of 7 reads 6 bytes.
    auto units = memory.bytes_at(at, *length & ~1u);
    if (!units) return "<oob>";
    return wasm::utf16le_lossy(*units);
}

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// names are views of the string literals in for_each_test_row; a name built at run time would
// dangle here.
const std::vector<TestFunctionRow>& test_env_table() {
    static const std::vector<TestFunctionRow> table = [] {
        std::vector<TestFunctionRow> rows;
        RecordRow record{rows};
        for_each_test_row(record, std::shared_ptr<TestRunState>());
        return rows;
    }();
    return table;
}

Result<void> define_test_env(wasm::Linker& linker, std::shared_ptr<TestRunState> state) {
    // Refused up front because the recording bodies dereference the state without a check when the
    // mod calls them.
    if (!state) return Error::msg("no test run state");
    DefineRow define{linker, ok()};
    for_each_test_row(define, state);
    return define.status;
}

}  // namespace quorvane::toolchain
