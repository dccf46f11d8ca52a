/*
 * Tests the separate steps that turn arguments, environment values and config into a start, and
 * then the loop that serves the console. The steps are called one by one with values made in the
 * test: flags are read, the game module and its config are located, and app options and settings
 * are built from them. The file lookups work in temporary folders. The console loop runs on string
 * streams with a recording runner in place of the real executor, so its replies, its errors and
 * the number of commands it ran can be checked.
 */
#include "desktop/startup.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <sstream>

#include "test_support.h"

namespace quorvane::desktop {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The order of the arguments does not matter, the precedence does: `--bench serve` gives Serve and
// `--bench --headless` gives Bench. Matching is case-sensitive, so `--Headless` is not recognized
// and leaves a window.
TEST(ChooseMode, FollowsPrecedenceServeBenchHeadlessWindow) {
    struct Case {
        Strings args;
        RunMode mode;
    };
    const Case cases[] = {
        {{"quorvane"}, RunMode::Window},
        {{"serve"}, RunMode::Window},  // the program path alone never selects serve
        {{"quorvane", "x", "serve"}, RunMode::Serve},
        {{"quorvane", "--bench", "serve"}, RunMode::Serve},
        {{"quorvane", "--bench", "--headless"}, RunMode::Bench},
        {{"quorvane", "--headless"}, RunMode::Headless},
        {{"quorvane", "--Headless"}, RunMode::Window},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        EXPECT_EQ(choose_mode(c.args), c.mode);
    }
}

// The search starts after the program path, so `serve chat` has no target. The argument that
// follows is taken as it stands, even if it looks like a flag.
TEST(ServeTargetName, IsTheArgumentAfterTheFirstServe) {
    EXPECT_EQ(serve_target_name(Strings{"q", "serve", "chat", "serve", "x"}), "chat");
    EXPECT_EQ(serve_target_name(Strings{"q", "serve", "--headless"}), "--headless");
    EXPECT_EQ(serve_target_name(Strings{"q", "serve"}), std::nullopt);
    EXPECT_EQ(serve_target_name(Strings{"serve", "chat"}), std::nullopt);
}

// The first match wins and the next argument is taken without a look at its form: `--size
// --headless` yields `--headless`. An empty text after `=` is a value, unlike a flag with nothing
// after it, which yields none. `--sizes` must not match `--size` by its prefix.
TEST(FlagValue, TakesTheNextArgumentOrTheTextAfterEquals) {
    struct Case {
        Strings args;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {{"q", "--size", "800x600"}, "800x600"},
        {{"q", "--size=800x600"}, "800x600"},
        {{"q", "--size="}, ""},
        {{"q", "--size", "--headless"}, "--headless"},
        {{"q", "--size"}, std::nullopt},
        {{"q", "--sizes", "1x1"}, std::nullopt},
        {{"q", "--size", "1x1", "--size", "2x2"}, "1x1"},
        {{"q"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        EXPECT_EQ(flag_value(c.args, "--size"), c.value);
    }
}

// Blanks around the numbers are dropped and a zero side is raised to 1, so a parsed size has no
// empty side. 4294967296 is one more than a uint32_t holds and must be refused, not wrapped to 0.
// A third part, as in `8x6x4`, makes the whole text invalid.
TEST(ParseSize, AcceptsWidthXHeightAndIgnoresAnythingElse) {
    using Size = std::optional<std::array<uint32_t, 2>>;
    struct Case {
        std::string text;
        Size size;
    };
    const Case cases[] = {
        {"800x600", Size{{800, 600}}},
        {"800X600", Size{{800, 600}}},
        {" 800 x 600 ", Size{{800, 600}}},
        {"0x0", Size{{1, 1}}},
        {"800", std::nullopt},
        {"axb", std::nullopt},
        {"800x", std::nullopt},
        {"-1x5", std::nullopt},
        {"4294967296x5", std::nullopt},
        {"8x6x4", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_size(c.text), c.size);
    }
}

// Leading `#` signs and outer blanks are dropped; two digits then make a channel, and alpha is 1
// when absent. In `##00FF0080` the last pair is 0x80, or 128, giving 128/255. A pair may carry a
// plus sign, so `+f` reads as 15. The two texts with a two-byte character are six bytes long and
// pass a check of length alone; they must fail as digits, also where the character straddles two
// pairs.
TEST(ParseLetterbox, ReadsSixOrEightHexDigits) {
    using Color = std::optional<std::array<float, 4>>;
    struct Case {
        std::string text;
        Color color;
    };
    const Case cases[] = {
        {"#ff0000", Color{{1.0f, 0.0f, 0.0f, 1.0f}}},
        {"##00FF0080", Color{{0.0f, 1.0f, 0.0f, 128 / 255.0f}}},
        {" 000000 ", Color{{0.0f, 0.0f, 0.0f, 1.0f}}},
        {"+f0000", Color{{15 / 255.0f, 0.0f, 0.0f, 1.0f}}},
        {"12345", std::nullopt},
        {"1234567", std::nullopt},
        {"gg0000", std::nullopt},
        {"\xc3\xa9" "aaaa", std::nullopt},
        {"a\xc3\xa9" "aaa", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_letterbox(c.text), c.color);
    }
}

// The second argument is the offset of the pair's first character. At 1 a single character is
// left, at 2 none, and 100 lies far past the end; these must give no value instead of reading
// outside the text.
TEST(ParseHexPair, StaysInsideTheText) {
    EXPECT_EQ(parse_hex_pair("ab", 0), uint8_t{0xab});
    EXPECT_EQ(parse_hex_pair("ab", 1), std::nullopt);
    EXPECT_EQ(parse_hex_pair("ab", 2), std::nullopt);
    EXPECT_EQ(parse_hex_pair("ab", 100), std::nullopt);
}

// Mixes both ways of giving a value, a separate argument for --size and `=` for --letterbox.
TEST(ParseStartFlags, CollectsThePresentationFlags) {
    Strings args{"q", "--headless", "--size", "640x480", "--letterbox=#102030", "--fixed-aspect", "--no-autoload"};
    StartFlags flags = parse_start_flags(args);
    EXPECT_EQ(flags.mode, RunMode::Headless);
    EXPECT_EQ(flags.size, (std::array<uint32_t, 2>{640, 480}));
    // Must stop the test on failure, as the next line dereferences the optional.
    ASSERT_TRUE(flags.letterbox);
    EXPECT_FLOAT_EQ((*flags.letterbox)[2], 0x30 / 255.0f);
    EXPECT_TRUE(flags.fixed_aspect);
    EXPECT_TRUE(flags.no_autoload);

    // A --size with nothing after it counts as not given and does not fail the parse.
    StartFlags none = parse_start_flags(Strings{"q", "--size"});
    EXPECT_EQ(none.size, std::nullopt);
    EXPECT_EQ(none.letterbox, std::nullopt);
    EXPECT_FALSE(none.fixed_aspect);
    EXPECT_FALSE(none.no_autoload);
}

// Checks the order of the search by creating the files from the least preferred to the most
// preferred.
TEST(LocateGameWasm, TakesTheFirstCandidateThatExists) {
    test::TempDir dir;
    fs::path exe_dir = dir.path() / "bin";
    // Two levels deep, so that `../../game/build` from here lands in the game folder created below
    // under the temporary folder.
    fs::path work = dir.path() / "a" / "b";
    fs::create_directories(exe_dir);
    fs::create_directories(work / "game" / "build");
    fs::create_directories(dir.path() / "game" / "build");
    auto candidates = game_wasm_candidates(exe_dir / "quorvane", work);
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates[0], exe_dir / "quorvane.wasm");
    EXPECT_EQ(candidates[1], work / "quorvane.wasm");
    // Paths compare by their parts as written, so the `..` parts must still be there; a normalized
    // path would not be equal.
    EXPECT_EQ(candidates[2], work / "../../game/build/quorvane.wasm");
    EXPECT_EQ(candidates[3], work / "game/build/quorvane.wasm");

    auto missing = locate_game_wasm(candidates);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "could not find 'quorvane.wasm'. Build the AS game first: make");

    // Created from the last candidate to the first: each new one takes over.
    for (size_t i = candidates.size(); i-- > 0;) {
        // `i` runs from 3 down to 0, so at this point the candidates after `i` exist already and
        // those before it do not.
        SCOPED_TRACE(candidates[i].string());
        test::write_text(candidates[i], "x");
        // The new file must win over the ones made in earlier rounds, which are still there.
        EXPECT_EQ(TRY_OR_FAIL(locate_game_wasm(candidates)), candidates[i]);
    }
}

// Without an executable path there are three candidates instead of four, and the list starts at
// the working directory.
TEST(LocateGameWasm, SkipsTheExecutableFolderWhenUnknown) {
    test::TempDir dir;
    auto candidates = game_wasm_candidates(std::nullopt, dir.path());
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0], dir.path() / "quorvane.wasm");
}

// The config beside the module is tried first, so a game can carry its own settings wherever it is
// started from.
TEST(ConfigCandidates, PutTheModuleFolderBeforeTheWorkingDirectory) {
    fs::path work = "/w";
    EXPECT_EQ(config_candidates("/games/quorvane.wasm", work),
              (std::vector<fs::path>{"/games/quorvane.toml", "/w/quorvane.toml"}));
    // A bare file name has no parent folder, so the working directory's config is the single
    // candidate; module_folder turns the same empty parent into `.`.
    EXPECT_EQ(config_candidates("quorvane.wasm", work), (std::vector<fs::path>{"/w/quorvane.toml"}));
    EXPECT_EQ(module_folder("quorvane.wasm"), fs::path("."));
    EXPECT_EQ(module_folder("/games/quorvane.wasm"), fs::path("/games"));
}

// The working directory's file stays in place throughout the table, so a candidate beside the
// module that is missing, not UTF-8 or a folder must be passed over for it without an error.
TEST(LoadDesktopConfig, FirstReadableCandidateWins) {
    test::TempDir dir;
    fs::path beside = dir.path() / "game" / "quorvane.toml";
    fs::path work = dir.path() / "work" / "quorvane.toml";
    fs::create_directories(beside.parent_path());
    fs::create_directories(work.parent_path());
    test::write_text(work, "display_name = \"Work\"\n");
    std::vector<fs::path> candidates{beside, work};

    struct Case {
        std::string name;
        std::optional<std::string> beside_text;  // none: no file; "<dir>": a folder in its place
        std::string display_name;
    };
    const Case cases[] = {
        {"missing beside", std::nullopt, "Work"},
        {"readable beside", "display_name = \"Beside\"\n", "Beside"},
        {"not UTF-8 beside", "display_name = \"\xff\"\n", "Work"},
        {"folder beside", "<dir>", "Work"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row may have left a file or a folder under this name; remove_all handles
        // both, and also nothing at all.
        fs::remove_all(beside);
        if (c.beside_text == "<dir>")
            fs::create_directories(beside);
        else if (c.beside_text)
            test::write_text(beside, *c.beside_text);
        LoadedConfig loaded = load_desktop_config(candidates);
        EXPECT_EQ(loaded.config.display_name, c.display_name);
        // The path tells which file the settings came from, so it must change together with the
        // config.
        EXPECT_EQ(loaded.path, c.display_name == "Beside" ? beside : work);
    }

    // With neither file there, the result is a default config and no path, not a failure.
    fs::remove_all(beside);
    fs::remove(work);
    LoadedConfig defaults = load_desktop_config(candidates);
    EXPECT_EQ(defaults.config, DesktopConfig{});
    EXPECT_EQ(defaults.path, std::nullopt);
}

// First an app with an id: its console is collapsed although the config says false, it is disabled
// although the config does not ask for it, and there is no agent. The table then covers starts
// without an id.
TEST(AppOptions, FollowTheAppIdAndTheAutoloadSettings) {
    DesktopConfig standalone;
    standalone.app_id = "pellwick";
    standalone.console_collapsed = false;
    host::AppOptions with_id = app_options(standalone, false, false);
    EXPECT_TRUE(with_id.console_collapsed);
    EXPECT_TRUE(with_id.console_disabled);
    EXPECT_FALSE(with_id.make_agent);
    EXPECT_TRUE(with_id.shell_imports);
    EXPECT_EQ(with_id.app_id, "pellwick");

    // The flags stand for the inputs of the collapse rule: config flag, or an autoload from config
    // or environment that --no-autoload does not refuse. With all but the config flag set, the
    // result is false; with the config flag and --no-autoload, it is true.
    struct Case {
        std::string name;
        bool config_collapsed;
        bool config_autoload;
        bool no_autoload;
        bool env_set;
        bool collapsed;
    };
    const Case cases[] = {
        {"nothing", false, false, false, false, false},
        {"config collapsed", true, false, false, false, true},
        {"config autoload", false, true, false, false, true},
        {"env autoload", false, false, false, true, true},
        {"no-autoload ignores the autoloads", false, true, true, true, false},
        {"no-autoload keeps the config flag", true, false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopConfig config;
        config.console_collapsed = c.config_collapsed;
        // Set in every row to show that the config's value comes through when there is no app id.
        config.console_disabled = true;
        if (c.config_autoload) config.autoload = "snake/main.wasm";
        host::AppOptions options = app_options(config, c.no_autoload, c.env_set);
        EXPECT_EQ(options.console_collapsed, c.collapsed);
        EXPECT_TRUE(options.console_disabled);
        EXPECT_TRUE(options.make_agent);
        EXPECT_TRUE(options.shell_imports);
        EXPECT_EQ(options.app_id, std::nullopt);
    }
}

// The refusal flag comes first and beats both sources; then the environment's path, then the
// config's.
TEST(AutoloadChoice, PrefersTheEnvironmentUnlessRefused) {
    DesktopConfig config;
    config.autoload = "a/main.wasm";
    EXPECT_EQ(autoload_choice(false, std::string("b/main.wasm"), config), "b/main.wasm");
    EXPECT_EQ(autoload_choice(false, std::nullopt, config), "a/main.wasm");
    EXPECT_EQ(autoload_choice(true, std::string("b/main.wasm"), config), std::nullopt);
    EXPECT_EQ(autoload_choice(false, std::nullopt, DesktopConfig{}), std::nullopt);
}

// A leading `./` is skipped when the first folder is looked for, but `..` counts as a folder
// itself. So `./glasswarden/main.wasm` matches, while `../glasswarden/main.wasm` and
// `games/glasswarden/main.wasm` do not.
TEST(WantsLegacyColorPolicy, LooksAtTheAppIdAndTheFirstAutoloadFolder) {
    DesktopConfig glass;
    glass.app_id = "glasswarden";
    EXPECT_TRUE(wants_legacy_color_policy(glass, std::nullopt));
    EXPECT_TRUE(wants_legacy_color_policy(DesktopConfig{}, std::string("glasswarden/main.wasm")));
    EXPECT_TRUE(wants_legacy_color_policy(DesktopConfig{}, std::string("./glasswarden/main.wasm")));
    EXPECT_FALSE(wants_legacy_color_policy(DesktopConfig{}, std::string("games/glasswarden/main.wasm")));
    EXPECT_FALSE(wants_legacy_color_policy(DesktopConfig{}, std::string("../glasswarden/main.wasm")));
    EXPECT_FALSE(wants_legacy_color_policy(DesktopConfig{}, std::nullopt));
}

// A request may come from the flag, the config or the environment value `1`. The values `off` and
// `false` in the environment and the flag --no-openxr override it, and an unknown value such as
// `yes` neither asks nor overrides. Auto is no demand, so it must not be refused.
TEST(CheckOpenxr, RefusesOnlyARequestThatIsNotOverridden) {
    struct Case {
        std::string name;
        Strings args;
        OpenXrMode configured;
        std::optional<std::string> env;
        bool refused;
    };
    const Case cases[] = {
        {"nothing", {"q"}, OpenXrMode::Off, std::nullopt, false},
        {"flag", {"q", "--openxr"}, OpenXrMode::Off, std::nullopt, true},
        {"config on", {"q"}, OpenXrMode::On, std::nullopt, true},
        {"env 1", {"q"}, OpenXrMode::Off, "1", true},
        {"no-openxr beats config on", {"q", "--no-openxr"}, OpenXrMode::On, std::nullopt, false},
        {"env off beats the flag", {"q", "--openxr"}, OpenXrMode::Off, "off", false},
        {"env false beats config on", {"q"}, OpenXrMode::On, "false", false},
        {"config auto opens a window", {"q"}, OpenXrMode::Auto, std::nullopt, false},
        {"other env values are ignored", {"q"}, OpenXrMode::Off, "yes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool refused = openxr_choice(c.args, c.configured, c.env) == OpenXrChoice::Refused;
        EXPECT_EQ(refused, c.refused);
        if (refused) {
            // Just the beginning is compared, which leaves the advice in the brackets free to
            // change.
            EXPECT_TRUE(openxr_refusal().message().starts_with("this build has no OpenXR client ("));
        }
    }
}

// The third argument of app_settings is the legacy color decision, made beforehand; it is passed
// on and not worked out again from the config.
TEST(AppSettings, CarryTheTitleFlagsPolicyAndVersion) {
    DesktopConfig config;
    config.display_name = "Tovandry Vadiv";
    config.version_code = 42;
    StartFlags flags;
    flags.size = std::array<uint32_t, 2>{800, 600};
    flags.letterbox = std::array<float, 4>{1.0f, 0.0f, 0.5f, 1.0f};
    flags.fixed_aspect = true;
    shell::AppSettings settings = app_settings(config, flags, true);
    EXPECT_EQ(settings.display_name, "Tovandry Vadiv");
    EXPECT_EQ(settings.requested_size, flags.size);
    EXPECT_EQ(settings.letterbox_color, flags.letterbox);
    EXPECT_TRUE(settings.fixed_aspect);
    EXPECT_TRUE(settings.legacy_color_policy);
    EXPECT_EQ(settings.version_code, 42u);
    EXPECT_FALSE(settings.product_app);

    // Values that were not given must stay empty, so that they can be told from a real size, color
    // or version 0.
    shell::AppSettings plain = app_settings(DesktopConfig{}, StartFlags{}, false);
    EXPECT_EQ(plain.display_name, "Quorvane");
    EXPECT_EQ(plain.requested_size, std::nullopt);
    EXPECT_EQ(plain.letterbox_color, std::nullopt);
    EXPECT_FALSE(plain.fixed_aspect);
    EXPECT_FALSE(plain.legacy_color_policy);
    EXPECT_EQ(plain.version_code, std::nullopt);

    // Being the product's own app takes both the standalone flag and the product's id; either one
    // alone is not enough.
    struct Case {
        std::string name;
        bool standalone;
        std::optional<std::string> app_id;
        bool product;
    };
    const Case cases[] = {
        {"standalone product", true, "pellwick", true},
        {"product id, not standalone", false, "pellwick", false},
        {"standalone other app", true, "glasswarden", false},
        {"collection", false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopConfig product;
        product.standalone = c.standalone;
        product.app_id = c.app_id;
        EXPECT_EQ(app_settings(product, StartFlags{}, false).product_app, c.product);
    }
}

// Stands in for the console executor: quits on a quit command, names the command it ran
// otherwise, and counts its calls.
struct RecordingRunner {
    // Lets a test tell a command that was not run from one whose reply was lost.
    int calls = 0;
    shell::ReplReply operator()(const shell::ReplCommand& command) {
        ++calls;
        if (std::holds_alternative<shell::repl::Quit>(command)) {
            shell::ReplReply reply = shell::ReplReply::ok("bye");
            // This flag, not the reply's text, is meant to end the loop; the reply itself is still
            // printed before that.
            reply.quit = true;
            return reply;
        }
        // A line that could not be parsed reaches the runner as a command too, so it adds to
        // `calls` and gets an error reply.
        if (const auto* invalid = std::get_if<shell::repl::Invalid>(&command)) return shell::ReplReply::err(invalid->message);
        if (const auto* tick = std::get_if<shell::repl::Tick>(&command))
            return shell::ReplReply::ok(fmt::format("tick {} frames", tick->frames));
        // The line break inside the text shows how the loop prints a reply of several lines.
        return shell::ReplReply::ok("other\nsecond line");
    }
};

// Blank lines and lines starting with `#` never reach the runner, and the end of input without a
// quit is a normal end. For `bogus`, `q`, `tick 1` the runner is called twice: the unknown command
// gets an [err] reply and the loop goes on, then the quit ends it and `tick 1` stays unread by the
// runner.
TEST(RunConsoleLoop, RepliesOncePerCommandInOrder) {
    struct Case {
        std::string name;
        std::string input;
        std::string output;
        int calls;
    };
    // The carriage return of a CRLF line counts as a blank, and so do Unicode spaces such as
    // U+00A0, U+2003 and U+3000; a line made up of these alone is blank.
    const Case cases[] = {
        {"empty input", "", "", 0},
        {"blank and comment lines", "   \n  # tick 3\n\n\t\n", "", 0},
        {"quit", "q\n", "[ok] bye\n", 1},
        {"crlf like lf", "tick 2\r\nquit\r\n", "[ok] tick 2 frames\n[ok] bye\n", 2},
        {"blanks around a command", "  tick 2 \t\r\n", "[ok] tick 2 frames\n", 1},
        {"unicode blanks", "\u00a0\u3000\n\u2003tick 2\u00a0\n", "[ok] tick 2 frames\n", 1},
        {"last line without lf", "exit", "[ok] bye\n", 1},
        {"commands after quit are not run", "bogus\nq\ntick 1\n",
         "[err] unknown command 'bogus' (a typo used to be a silent no-op; it is not any more)\n[ok] bye\n", 2},
        {"two lines in order", "tick 1\nframes x\n", "[ok] tick 1 frames\n[err] frames: 'x' is not a frame count\n", 2},
        {"a reply of several lines gets no framing", "show\n", "[ok] other\nsecond line\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.input);
        std::ostringstream out;
        RecordingRunner runner;
        // std::ref is needed: a copy of the runner would do the counting otherwise, and
        // `runner.calls` would stay 0.
        EXPECT_OK(run_console_loop(in, out, std::ref(runner)));
        EXPECT_EQ(out.str(), c.output);
        EXPECT_EQ(runner.calls, c.calls);
    }
}

// The bytes 0xff and 0xfe cannot occur in UTF-8. The reply to the line before them has been
// written by then, and the loop stops there, so the `q` after them is not run.
TEST(RunConsoleLoop, InvalidUtf8IsAnError) {
    std::istringstream in("tick 1\n\xff\xfe\nq\n");
    std::ostringstream out;
    RecordingRunner runner;
    auto result = run_console_loop(in, out, std::ref(runner));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(out.str(), "[ok] tick 1 frames\n");
    EXPECT_EQ(runner.calls, 1);
}

TEST(RunConsoleLoop, AnOverlongLineIsAnError) {
    // 1 << 20 is 1048576, the longest line allowed; one more `a` goes just past it.
    std::istringstream in("tick 1\n" + std::string((size_t{1} << 20) + 1, 'a') + "\nq\n");
    std::ostringstream out;
    RecordingRunner runner;
    auto result = run_console_loop(in, out, std::ref(runner));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "stdin line longer than 1048576 bytes");
    // The first line was run as usual; neither the long line nor the `q` behind it reaches the
    // runner.
    EXPECT_EQ(runner.calls, 1);
}

// The stream is broken before the loop starts, so the first reply already fails to be written.
TEST(RunConsoleLoop, AFailedWriteIsAnError) {
    std::istringstream in("tick 1\ntick 1\n");
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    RecordingRunner runner;
    auto result = run_console_loop(in, out, std::ref(runner));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "writing stdout failed");
    // The first command has run by the time its reply fails; the second must not, since nobody
    // could see its result.
    EXPECT_EQ(runner.calls, 1);
}

}  // namespace
}  // namespace quorvane::desktop
