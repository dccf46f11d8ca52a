/*
 * Checks how one start of the desktop executable is decided: a command line, an environment and
 * the text of quorvane.toml go in, and a single plan of mode, autoload, settings, app options,
 * OpenXR choice and possible refusal comes out. The environment is a plain struct here, so a case
 * sets a variable without touching the process, while the config text goes through the real parser
 * first. A table covers which input overrides which and what refusal is reported; a second test
 * covers values that are carried into the plan.
 */
#include "desktop/start_plan.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "test_support.h"

namespace quorvane::desktop {
namespace {

using Strings = std::vector<std::string>;

// Compared with the refusal's whole text, so rewording that error means changing this constant
// too.
constexpr std::string_view standalone_refusal = "standalone app requires autoload in quorvane.toml";

// One start: the command line, the environment and quorvane.toml's text, and what the plan makes
// of them. The expectations' defaults are those of a bare window start.
struct Case {
    // Shown through SCOPED_TRACE, so a failure says which row it came from.
    std::string name;
    Strings args;
    StartEnv env;
    std::string config;
    RunMode mode = RunMode::Window;
    // The path as it was given, not tidied: `./glasswarden/main.wasm` must keep its `./`. Left
    // empty, the plan must have no autoload.
    std::optional<std::string> autoload;
    std::string current_mod;  // checked with an autoload
    bool legacy = false;
    // An app id collapses the console even against `console_collapsed = false`, as the row `app id
    // glasswarden` expects.
    bool collapsed = false;
    // False in the rows whose config sets an app id, true in the others.
    bool agent = true;
    bool product = false;  // the product's own standalone app
    // Expected for the standalone product's window; the same config with --headless leaves it
    // false.
    bool single_instance = false;
    OpenXrChoice openxr = OpenXrChoice::Window;
    // Unset means the plan must not refuse, and `refusal` is then not looked at.
    std::optional<StartStage> refusal_stage;
    std::string refusal;  // the refusal's whole text
};

// For the autoload, --no-autoload drops both sources; otherwise a non-empty UTF-8 path from the
// environment wins, then the config's. With the byte 0xff in the environment's path and
// `a/main.wasm` in the config, the plan takes the latter and makes `a` the current mod.
TEST(PlanStart, DecidesEachChoiceOnceFromArgsEnvAndConfig) {
    // Designated initializers must follow the struct's field order; fields left out keep the
    // defaults. One row gives several grounds to refuse, `app_id = .x`, --openxr and a standalone
    // app without autoload, and expects the app id to be reported, while `openxr` still reads
    // Refused. In a headless start a refused OpenXR request is recorded the same way but does not
    // become the plan's refusal.
    const Case cases[] = {
        {.name = "bare window", .args = {"q"}},
        {.name = "env autoload beats config", .args = {"q", "--headless"}, .env = {.autoload = "b/main.wasm"},
         .config = "autoload = a/main.wasm\n", .mode = RunMode::Headless, .autoload = "b/main.wasm",
         .current_mod = "b", .collapsed = true},
        {.name = "empty env autoload is unset", .args = {"q"}, .env = {.autoload = ""}},
        {.name = "env autoload that is not UTF-8 is unset", .args = {"q"}, .env = {.autoload = "\xff/main.wasm"},
         .config = "autoload = a/main.wasm\n", .autoload = "a/main.wasm", .current_mod = "a", .collapsed = true},
        {.name = "no-autoload refuses both autoloads", .args = {"q", "--no-autoload"},
         .env = {.autoload = "glasswarden/main.wasm"}, .config = "autoload = glasswarden/main.wasm\n"},
        {.name = "no-autoload keeps the config's collapse", .args = {"q", "--no-autoload"},
         .config = "console_collapsed = true\n", .collapsed = true},
        {.name = "first autoload folder glasswarden", .args = {"q"}, .env = {.autoload = "./glasswarden/main.wasm"},
         .autoload = "./glasswarden/main.wasm", .current_mod = "glasswarden", .legacy = true, .collapsed = true},
        {.name = "glasswarden deeper down", .args = {"q"}, .env = {.autoload = "games/glasswarden/main.wasm"},
         .autoload = "games/glasswarden/main.wasm", .current_mod = "games", .collapsed = true},
        {.name = "a path without a folder names the current mod by its stem", .args = {"q"},
         .env = {.autoload = "../main.wasm"}, .autoload = "../main.wasm", .current_mod = "main", .collapsed = true},
        {.name = "app id glasswarden", .args = {"q"}, .config = "app_id = glasswarden\nconsole_collapsed = false\n",
         .legacy = true, .collapsed = true, .agent = false},
        {.name = "standalone product window", .args = {"q"},
         .config = "standalone = true\napp_id = pellwick\nautoload = pellwick/main.wasm\n",
         .autoload = "pellwick/main.wasm", .current_mod = "pellwick", .collapsed = true, .agent = false,
         .product = true, .single_instance = true},
        {.name = "standalone product headless", .args = {"q", "--headless"},
         .config = "standalone = true\napp_id = pellwick\nautoload = pellwick/main.wasm\n", .mode = RunMode::Headless,
         .autoload = "pellwick/main.wasm", .current_mod = "pellwick", .collapsed = true, .agent = false,
         .product = true},
        {.name = "standalone without autoload", .args = {"q", "--headless", "--no-autoload"},
         .config = "standalone = true\nautoload = a/b.wasm\n", .mode = RunMode::Headless,
         .refusal_stage = StartStage::AfterKeyUnlock, .refusal = std::string(standalone_refusal)},
        {.name = "an unusable app id comes first", .args = {"q", "--openxr"}, .config = "standalone = true\napp_id = .x\n",
         .collapsed = true, .agent = false, .openxr = OpenXrChoice::Refused, .refusal_stage = StartStage::BeforeApp,
         .refusal = "app_id '.x' is not a usable folder name"},
        {.name = "openxr request", .args = {"q", "--openxr"}, .openxr = OpenXrChoice::Refused,
         .refusal_stage = StartStage::ModeStart,
         .refusal = "this build has no OpenXR client (rebuild the desktop executable with an OpenXR loader and "
                    "runtime support enabled to use a headset)"},
        {.name = "openxr request headless", .args = {"q", "--openxr", "--headless"}, .mode = RunMode::Headless,
         .openxr = OpenXrChoice::Refused},
        {.name = "env off beats the flag", .args = {"q", "--openxr"}, .env = {.openxr = "off"}},
        {.name = "env 1 asks for it", .args = {"q"}, .env = {.openxr = "1"}, .openxr = OpenXrChoice::Refused,
         .refusal_stage = StartStage::ModeStart, .refusal = openxr_refusal().message()},
        {.name = "no-openxr beats config on", .args = {"q", "--no-openxr"}, .config = "openxr = on\n"},
        {.name = "config auto", .args = {"q"}, .config = "openxr = auto\n", .openxr = OpenXrChoice::WindowAfterAuto},
        {.name = "bench wins over headless", .args = {"q", "--headless", "--bench", "--gate", "fast"},
         .mode = RunMode::Bench, .refusal_stage = StartStage::ModeStart,
         .refusal = "--gate: expected `strict` or `loose`, got 'fast'"},
        {.name = "serve", .args = {"q", "--bench", "serve"}, .mode = RunMode::Serve},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StartPlan plan = plan_start(c.args, c.env, parse_desktop_config(c.config));
        EXPECT_EQ(plan.flags.mode, c.mode);
        EXPECT_EQ(plan.autoload.has_value(), c.autoload.has_value());
        // Both sides are tested because the EXPECT above lets the test go on after a mismatch, and
        // dereferencing an empty optional is undefined.
        if (plan.autoload && c.autoload) {
            EXPECT_EQ(plan.autoload->path, *c.autoload);
            // The path's first folder, or the file's stem if it has none:
            // `games/glasswarden/main.wasm` gives `games`, `../main.wasm` gives `main`.
            EXPECT_EQ(plan.autoload->current_mod, c.current_mod);
        }
        EXPECT_EQ(plan.settings.legacy_color_policy, c.legacy);
        EXPECT_EQ(plan.options.console_collapsed, c.collapsed);
        // The cast asks whether make_agent is set; it is not called here.
        EXPECT_EQ(static_cast<bool>(plan.options.make_agent), c.agent);
        EXPECT_TRUE(plan.options.shell_imports);
        EXPECT_EQ(plan.single_instance, c.single_instance);
        EXPECT_EQ(plan.settings.product_app, c.product);
        // Worked out from the mode instead of being listed per row: window and serve starts must
        // leave it false.
        EXPECT_EQ(plan.early_headless_gpu, c.mode == RunMode::Headless || c.mode == RunMode::Bench);
        EXPECT_EQ(plan.openxr, c.openxr);
        // An ASSERT, since the block below dereferences c.refusal_stage, which would be empty if
        // the plan refused unexpectedly.
        ASSERT_EQ(plan.refusal.has_value(), c.refusal_stage.has_value());
        if (plan.refusal) {
            EXPECT_EQ(plan.refusal->stage, *c.refusal_stage);
            EXPECT_EQ(plan.refusal->error.to_string(), c.refusal);
        }
    }
}

// Uses bench mode with a valid --gate, so that the benchmark options can be read from a plan
// without a refusal.
TEST(PlanStart, CarriesTheSettingsTheVersionAndTheBenchmarkOptions) {
    const Strings args{"q", "--bench", "--frames", "12", "--size", "640x480", "--gate", "strict"};
    const StartEnv env{.bench_frames_csv = "frames.csv"};
    const DesktopConfig config = parse_desktop_config(
        "display_name = Tovandry Vadiv\nversion_name = 1.2.3\nversion_code = 42\nconsole_disabled = true\n");
    const StartPlan plan = plan_start(args, env, config);
    EXPECT_EQ(plan.settings.display_name, "Tovandry Vadiv");
    // The outer parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(plan.settings.requested_size, (std::array<uint32_t, 2>{640, 480}));
    EXPECT_EQ(plan.settings.version_code, 42u);
    EXPECT_EQ(plan.version_name, "1.2.3");
    EXPECT_TRUE(plan.options.console_disabled);
    EXPECT_EQ(plan.options.app_id, std::nullopt);
    EXPECT_EQ(plan.bench.frames, 12u);
    // No argument sets the warm-up, so this is its default.
    EXPECT_EQ(plan.bench.warmup, 60u);
    EXPECT_EQ(plan.bench.gate, BenchGate::Strict);
    EXPECT_EQ(plan.bench_frames_csv, std::filesystem::path("frames.csv"));
    EXPECT_FALSE(plan.refusal);

    // With no arguments, environment or config, the title falls back to the built-in name and the
    // optional values stay empty instead of becoming zero or an empty path.
    const StartPlan bare = plan_start(Strings{"q"}, StartEnv{}, DesktopConfig{});
    EXPECT_EQ(bare.settings.display_name, "Quorvane");
    EXPECT_EQ(bare.settings.version_code, std::nullopt);
    EXPECT_EQ(bare.bench_frames_csv, std::nullopt);
    EXPECT_FALSE(bare.standalone);
}

}  // namespace
}  // namespace quorvane::desktop
