#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "gpu/draw_op.h"
#include "wasm/guest_memory.h"
#include "wasm/linker.h"

// The host functions a mod sees while it runs as a headless test: the mods' guest interface with
// fixed or simply computed answers, so a run needs no window, GPU, audio, network or storage and
// repeats exactly. Logging and drawing calls are recorded into the run's state.
namespace quorvane::toolchain {

// What one test run records. The lists each have their own lock because the host functions hold
// the state shared; during a run only the run's own thread touches it, so no lock is contended.
struct TestRunState {
    std::mutex log_mutex;
    std::vector<int32_t> log_values;  // guarded by log_mutex: every logged value, in call order
    std::mutex ops_mutex;
    std::vector<gpu::DrawOp> last_frame_ops;  // guarded by ops_mutex: the last buffer that decoded
    std::chrono::steady_clock::time_point start;  // suite marks are timed from it
};

// Old-style draw records, kept in the mod's own memory: a u32 count at 0x100, then 32-byte
// records of kind, x, y, w, h, colour, sprite and a reserved word.
constexpr uint32_t legacy_draw_count_address = 0x100;
constexpr uint32_t legacy_draw_records_address = 0x104;
constexpr uint32_t legacy_draw_record_bytes = 32;
constexpr uint32_t max_legacy_draws = 512;
constexpr uint32_t legacy_kind_sprite = 0;
constexpr uint32_t legacy_kind_rect = 1;

// The screen size the environment reports, in logical pixels.
constexpr uint32_t test_screen_width = 1280;
constexpr uint32_t test_screen_height = 800;

struct TestFunctionRow {
    std::string_view name;
    wasm::FuncType type;
};

// The 75 functions in the order define_test_env defines them under "env". Functions the mods'
// declaration file declares have its signature; the rest (the old drawing interface, `seed`,
// `host_quit`, `font_load`) are the environment's own.
const std::vector<TestFunctionRow>& test_env_table();
constexpr size_t test_env_function_count = 75;

// Defines the table on `linker`; the first failing definition is returned.
Result<void> define_test_env(wasm::Linker& linker, std::shared_ptr<TestRunState> state);

// An AssemblyScript string (UTF-16LE after a u32 byte length at p - 4) as UTF-8, or one of the
// placeholders "<null:P>" (p below 5), "<nomem>" and "<oob>". Never fails.
std::string test_read_as_string(const wasm::GuestView& memory, int32_t p);

}  // namespace quorvane::toolchain
