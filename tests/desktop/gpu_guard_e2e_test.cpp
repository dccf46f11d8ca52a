// Guest GPU work that could hold the program: shaders that never end, dispatches and passes past
// the budgets, a frame of a million layer breaks, shaders too large to check at once, handles of
// one kind reaching another's. Each through the headless console as a user would drive it.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/console_session.h"
#include "desktop/exe_folder.h"
#include "desktop/screenshot_probes.h"
#include "host/image_decode.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// What the issue allows for leaving, whatever the GPU is doing.
constexpr std::chrono::seconds gpu_guard_exit_limit{10};

// A headless console over `shell` beside a quiet game.
struct GuardedRun {
    explicit GuardedRun(std::string_view shell) {
        folder.add_shell(shell);
        console.emplace(folder, std::vector<std::pair<std::string, std::string>>{folder.add_quiet_game()});
        EXPECT_TRUE(console->running());
    }
    // Quits within the exit limit; the log.
    std::string quit() {
        const std::optional<core::ExitStatus> status = console->quit(gpu_guard_exit_limit);
        EXPECT_TRUE(status && status->success()) << (status ? status->to_string() : "no exit status") << "\n"
                                                 << console->stderr_text();
        return console->log_text();
    }
    test::ExeFolder folder;
    std::optional<test::ConsoleSession> console;
};

// Shaders whose loops never end unbounded, hidden behind WGSL blank spaces a reader of its own
// may miss, one calling a function that loops too: all the turns of an invocation now stop at one
// bound, the frames after one the GPU still draws are dropped, and leaving does not wait for the GPU.
TEST(GpuGuardEndlessShaders, FramesAnswerAndQuitLeavesWithinSeconds) {
    struct Case {
        std::string_view shell;
        std::string_view made;  // the log line of its pipeline
        std::string_view validated;
    };
    for (const Case& c : {Case{"desktop/shell_endless_shader.wasm", "shader pipeline: created successfully for handle",
                               "shader_compile: validated OK"},
                          Case{"desktop/shell_endless_compute.wasm", "compute pipeline: created for handle",
                               "compute_shader_compile: validated OK"}}) {
        SCOPED_TRACE(c.shell);
        GuardedRun run(c.shell);
        ASSERT_TRUE(run.console->step_until_logged("tick 1", c.made));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(run.console->command("tick 2"), "[ok] tick 2 frames");
        const std::string log = run.quit();
        EXPECT_EQ(log.find("GPU validation error"), std::string::npos) << log;
        const size_t validated = log.find(c.validated);
        ASSERT_NE(validated, std::string::npos) << log;
        const std::string line = log.substr(validated, log.find('\n', validated) - validated);
        EXPECT_TRUE(line.ends_with("up to 4096 turns an invocation")) << line;
    }
}

// A frame of as many layer breaks as a frame may have records once made every later frame fail:
// each break took a uniform slot, and the buffer past the device's limit was kept, invalid.
TEST(GpuGuardLayerBreaks, TheFrameAfterAMillionLayerBreaksDraws) {
    GuardedRun run("desktop/shell_layer_breaks.wasm");
    const fs::path shot = run.folder.path() / "shot.png";
    EXPECT_EQ(run.console->command("tick 3"), "[ok] tick 3 frames");
    const std::string saved = run.console->command("screenshot " + shot.string());
    EXPECT_TRUE(saved.starts_with("[ok] screenshot saved to " + shot.string())) << saved;
    const std::string log = run.quit();
    auto image = host::decode_image_rgba(test::read_bytes(shot));
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    const test::PixelProbe probes[] = {
        {"the shell's green rectangle", 300, 250, {0, 255, 0}},
        {"its blue clear", 1000, 600, {0, 0, 255}},
    };
    test::expect_probes(*image, probes, 8);
    EXPECT_EQ(log.find("GPU validation error"), std::string::npos) << log;
    EXPECT_EQ(log.find("was refused by the GPU"), std::string::npos) << log;
}

// A dispatch of 65535² workgroups and a hundred thousand cleared passes of a 4096² target are
// each legal, and each would hold a software rasteriser for seconds a frame: the budgets cut
// them, with a warning, and the frames answer.
TEST(GpuGuardBudgets, HugeDispatchesAndClearedPassesAreCut) {
    struct Case {
        std::string_view shell;
        std::string_view warning;
    };
    const Case cases[] = {
        {"desktop/shell_huge_dispatch.wasm",
         "skipped: 65535x65535 workgroups of 64 invocations of up to 0 turns pass the frame's budget of 16777216 "
         "invocations"},
        {"desktop/shell_cleared_targets.wasm", "past its fill budget of 65536000 (64 times the frame's pixels); "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell);
        GuardedRun run(c.shell);
        EXPECT_TRUE(run.console->step_until_logged("tick 1", c.warning));
        for (int i = 0; i < 2; ++i) EXPECT_EQ(run.console->command("tick 2"), "[ok] tick 2 frames");
        const std::string log = run.quit();
        // Once a second at most, however many frames pass the budget.
        EXPECT_LE(test::ConsoleSession::occurrences(log, c.warning), 6u) << log;
    }
}

// A value array of a gigabyte in 600 bytes of WGSL, its count a function's constant behind a line
// separator: the compile refuses it and says why.
TEST(GpuGuardShaderCompile, AValueArrayOfAGigabyteIsRefused) {
    GuardedRun run("desktop/shell_array_shader.wasm");
    EXPECT_EQ(run.console->command("tick 2"), "[ok] tick 2 frames");
    const std::string log = run.quit();
    EXPECT_NE(log.find("shader_compile: refused: line 15: array<vec4<f32>, u32(n)> takes 1073741824 bytes"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[guest] shader_compile answered line 15: array<vec4<f32>, u32(n)> takes 1073741824 bytes"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("creating for handle"), std::string::npos) << log;
}

// Half a megabyte of WGSL takes a second or more to check and seconds to compile: the call waits
// at most a second for the check, which then goes on off the frame thread (on a fast machine it
// may be done within that second), the compile runs off it too, and the frames keep coming
// meanwhile; its quad is drawn once the pipeline is there.
TEST(GpuGuardShaderCompile, AHalfMegabyteShaderDoesNotHoldTheFrames) {
    GuardedRun run("desktop/shell_big_shader.wasm");
    constexpr std::string_view made = "shader pipeline: created successfully for handle";
    int answered_before = 0;
    for (int i = 0; i < 2000; ++i) {
        if (run.console->log_text().find(made) != std::string::npos) break;
        ASSERT_EQ(run.console->command("tick 1"), "[ok] tick 1 frames");
        ++answered_before;
    }
    EXPECT_TRUE(run.console->step_until_logged("tick 1", made));
    // Seconds of checking and compiling, a frame every half a second at worst meanwhile.
    EXPECT_GE(answered_before, 3) << run.console->log_text();
    const std::string log = run.quit();
    EXPECT_TRUE(log.find("bytes accepted; the check goes on without holding the guest") != std::string::npos ||
                log.find("shader_compile: validated OK, 512593 bytes") != std::string::npos)
        << log;
}

// Textures, render targets and compute textures share the maps a draw looks its handle up in:
// each kind keeps to its own range, and past it the next object is refused.
TEST(GpuGuardHandles, TextureTenThousandAndOneAndTheFirstRenderTargetDiffer) {
    GuardedRun run("desktop/shell_handle_ranges.wasm");
    EXPECT_EQ(run.console->command("tick 1"), "[ok] tick 1 frames");
    const std::string log = run.quit();
    EXPECT_NE(log.find("[guest] texture 10001 and the first render target have different handles"), std::string::npos)
        << log;
    EXPECT_NE(log.find("texture_load: refused: 9999 textures are live, the most there may be"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("[guest] texture 9999 was refused"), std::string::npos) << log;
}

// A million quads naming a million missing shaders, frame after frame: a line a second at most.
TEST(GpuGuardWarnings, AMillionMissingShadersLogAFewLines) {
    GuardedRun run("desktop/shell_missing_shaders.wasm");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run.console->command("tick 1"), "[ok] tick 1 frames");
    const std::string log = run.quit();
    const size_t lines = test::ConsoleSession::occurrences(log, "shader pipeline: source not found for handle ");
    EXPECT_GE(lines, 1u);
    // Four frames (the first before the console answers); each says it at most once.
    EXPECT_LE(lines, 4u) << log.substr(0, 4000);
    EXPECT_NE(log.find("more like it held back)"), std::string::npos);
}

}  // namespace
}  // namespace quorvane
