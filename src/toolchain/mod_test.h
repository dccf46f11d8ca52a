#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "gpu/draw_op.h"

// Runs a compiled mod headless for a bounded number of frames, with its own engine, store and
// memory, against the recording test environment, and returns what it logged and drew. Nothing of
// a run outlives the call and the running game's store is never touched.
namespace quorvane::toolchain {

// One old-style draw call of the final frame, read back from the mod's memory.
struct LegacyDrawCmd {
    uint32_t kind = 0;  // 0 sprite, 1 rectangle; the mod may write anything there
    float x = 0, y = 0, w = 0, h = 0;
    uint32_t colour = 0;  // 0xFFFFFFFF for sprites
    uint32_t sprite = 0;  // 0 for rectangles
};

struct TestRunResult {
    std::vector<int32_t> log_values;
    std::vector<LegacyDrawCmd> legacy_cmds;  // empty when `error` is set or no frame ran
    std::vector<gpu::DrawOp> frame_ops;      // the last submitted list that decoded
    std::optional<std::string> error;        // none: every frame ran
    uint32_t frames_run = 0;
};

constexpr uint32_t max_test_frames = 600;
// A run that takes longer ends as a failure of the guest call that was running: the test runs on
// the caller's thread (the game's frame thread), which an endless mod_update would freeze.
constexpr int test_run_time_limit_s = 10;

struct TestRunOptions {
    std::chrono::milliseconds time_limit = std::chrono::seconds(test_run_time_limit_s);
};

// Runs min(frames, 600) frames; `keys` is fed one character a frame into the key ring, from the
// first frame. An error value means the run could not be set up (the memory, the compilation, the
// definitions); guest failures come back as a result with `error` set.
Result<TestRunResult> run_mod_test(std::span<const uint8_t> module, uint32_t frames, std::string_view keys,
                                   const TestRunOptions& options = {});

}  // namespace quorvane::toolchain
