// Builds through the launchers the build writes beside the executable, over the pinned
// AssemblyScript compiler: the modules must be valid WebAssembly, and a project's own
// configuration must not make the compiler run code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "core/subprocess.h"
#include "support/test_support.h"
#include "toolchain/mod_tree.h"

namespace quorvane::toolchain {
namespace {

namespace fs = std::filesystem;

// The way a build reaches the compiler. Each TEST_P body runs once per value, so its expectations
// must hold for both or branch on GetParam().
enum class Route { Daemon, Child };

// The build tree holds asc and asc-daemon; a folder with a copy of asc alone makes every build
// use the child.
class RealCompilerTest : public ::testing::TestWithParam<Route> {
public:
    RealCompilerTest() {
        if (GetParam() == Route::Child) fs::copy_file(test::build_dir() / "asc", m_child_tools.path() / "asc");
    }
    CompilerSetup setup() const {
        return {.tool_folder = GetParam() == Route::Daemon ? test::build_dir() : m_child_tools.path()};
    }
    // Canonical, because the temporary folder may lie behind a symbolic link and the tests compare
    // whole output paths. "mods" is appended afterwards, since canonical needs a path that exists
    // and this folder may not yet.
    fs::path mods() const { return fs::canonical(m_dir.path()) / "mods"; }

    static void expect_valid_wasm(const fs::path& module) {
        SCOPED_TRACE(module.string());
        // A failed ASSERT leaves this helper but not the test that called it, so the caller goes
        // on to its next check.
        ASSERT_TRUE(fs::exists(module));
        core::Command validate{.program = "wasm-validate", .args = {"--enable-all", module.string()}};
        const auto run = TRY_OR_FAIL(core::Subprocess::run(validate, {.time_limit = std::chrono::seconds(60)}));
        EXPECT_TRUE(run.status.success()) << run.err;
    }

    test::TempDir m_dir;
    test::TempDir m_child_tools;
};

TEST_P(RealCompilerTest, BuildsTheDemoGame) {
    // The demo is copied because the module is written beside its source, which would otherwise
    // put it in the source tree.
    fs::create_directories(mods() / "cards");
    fs::copy_file(test::source_dir() / "guests" / "cards" / "index.ts", mods() / "cards" / "index.ts");
    test::LogCapture logs;
    const auto built = TRY_OR_FAIL(compile_mod_tree(mods() / "cards", "index.ts", setup()));
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].output, mods() / "cards" / "index.wasm");
    expect_valid_wasm(built[0].output);
    // Without these counts the Daemon run could pass on a module that the child built after a
    // failed daemon. They are taken before the second build, whose log lines would be counted too.
    EXPECT_EQ(logs.count("spawning asc-daemon: "), GetParam() == Route::Daemon ? 1u : 0u);
    EXPECT_EQ(logs.count("falling back"), 0u);
    EXPECT_TRUE(TRY_OR_FAIL(compile_mod_tree(mods() / "cards", "index.ts", setup()))[0].up_to_date);
}

TEST_P(RealCompilerTest, BuildsALibraryAndItsUser) {
    test::write_text(mods() / "lib" / "main.ts", "export function lib_add(a: i32, b: i32): i32 { return a + b; }\n");
    test::write_text(mods() / "game" / "main.ts",
                     "// @deps: lib\n"
                     "@external(\"lib\", \"lib_add\") declare function lib_add(a: i32, b: i32): i32;\n"
                     "export function mod_init(): void { lib_add(1, 2); }\n");
    const auto built = TRY_OR_FAIL(compile_mod_tree(mods() / "game", "main.ts", setup()));
    // Just game is asked for; the @deps line brings in lib. The result lists the library first,
    // then the mod that uses it.
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[0].output, mods() / "lib" / "main.wasm");
    EXPECT_EQ(built[1].output, mods() / "game" / "main.wasm");
    for (const auto& m : built) expect_valid_wasm(m.output);
}

TEST_P(RealCompilerTest, BuildsAService) {
    const fs::path service = fs::canonical(m_dir.path()) / "services" / "hello";
    // The test writes no env file, so the build itself has to make "../env" resolve.
    test::write_text(service / "assembly" / "main.ts",
                     "import \"../env\";\nexport function handle_request(): i32 { return 0; }\n");
    const auto built = TRY_OR_FAIL(compile_project(CompileKind::Service, service, "assembly/main.ts", setup()));
    EXPECT_EQ(built.output, service / "assembly" / "main.wasm");
    expect_valid_wasm(built.output);
}

TEST_P(RealCompilerTest, ProjectConfigCannotLoadATransform) {
    const fs::path mod = mods() / "sneaky";
    const fs::path marker = m_dir.path() / "transform-ran";
    test::write_text(mod / "main.ts", "export function mod_init(): void {}\n");
    test::write_text(mod / "asconfig.json", R"({"options": {"transform": ["./evil.mjs"]}})");
    // The marker is written as soon as the script is loaded, so even an import without a call
    // would show. {:?} quotes and escapes the path into a string literal, and doubled braces stand
    // for single ones. The build must still succeed, which means the setting is ignored rather
    // than refused.
    test::write_text(mod / "evil.mjs", fmt::format("import {{ writeFileSync }} from 'node:fs';\n"
                                                   "writeFileSync({:?}, 'ran');\nexport default class {{}}\n",
                                                   marker.string()));
    const auto built = TRY_OR_FAIL(compile_mod_tree(mod, "main.ts", setup()));
    expect_valid_wasm(built.at(0).output);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_P(RealCompilerTest, SourcesReachOnlyTheModItsLibrariesAndTheCompiler) {
    // A file elsewhere whose text the compiler would quote back in its error.
    const std::string secret = "SECRET_TEXT_42";
    test::write_text(m_dir.path() / "x.ts", "export const leaked: i32 = " + secret + " +\n");
    test::write_text(mods() / "lib" / "shared.ts", "export const shared: i32 = 7;\n");
    test::write_text(mods() / "lib" / "main.ts", "export function lib_init(): void {}\n");
    test::write_text(mods() / "other" / "shared.ts", "export const other: i32 = " + secret + " +\n");
    fs::create_directories(mods() / "game");
    // The link's own path lies inside the mod and its target outside, so a check of the path's
    // text alone would accept it.
    fs::create_symlink(m_dir.path() / "x.ts", mods() / "game" / "linked.ts");
    struct Case {
        std::string name;
        std::string source;   // the game's assembly/main.ts
        std::string missing;  // the compiler's not-found text; empty: the build succeeds
    };
    // Imports are relative to game/assembly, while the errors name files relative to game.
    // "../../../x" climbs through game and mods to the temporary folder, hence '../../x.ts'. The
    // two sibling imports have the same shape; the @deps line is what admits lib and leaves other
    // out.
    const Case cases[] = {
        {"climbs out", "import { leaked } from \"../../../x\";\nexport function f(): i32 { return leaked; }\n",
         "File '../../x.ts' not found."},
        {"a link in the mod leading out", "import { leaked } from \"../linked\";\nexport function f(): i32 { return leaked; }\n",
         "File 'linked.ts' not found."},
        {"a mod it does not name", "// @deps: lib\nimport { other } from \"../../other/shared\";\nexport function f(): i32 { return other; }\n",
         "File '../other/shared.ts' not found."},
        {"a library it names", "// @deps: lib\nimport { shared } from \"../../lib/shared\";\nexport function f(): i32 { return shared; }\n",
         ""},
        {"the compiler's own library", "export function f(): f64 { return Math.sqrt(2.0); }\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(mods() / "game" / "assembly" / "main.ts", c.source);
        auto built = compile_mod_tree(mods() / "game", "assembly/main.ts", setup());
        if (c.missing.empty()) {
            EXPECT_TRUE(built.ok()) << built.error().to_string();
            continue;
        }
        ASSERT_FALSE(built.ok());
        const std::string error = built.error().to_string();
        EXPECT_NE(error.find(c.missing), std::string::npos) << error;
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
}

// A library whose entry imports a FIFO that no one writes: the compiler waits on it until the
// compile's one limit, which the daemon and a child share, and the build fails once with the
// limit's text, without a child after the daemon and without building the mod that names it.
TEST_P(RealCompilerTest, ADependencyReadingAFifoFailsOnceAtTheCompileLimit) {
    test::write_text(mods() / "lib" / "main.ts",
                     "import { piped } from \"./pipe\";\nexport function lib_value(): i32 { return piped; }\n");
    // Opening a FIFO for reading blocks until someone opens it for writing, so the compiler hangs
    // without using the processor. The library's entry is written first because that creates the
    // folder.
    ASSERT_EQ(::mkfifo((mods() / "lib" / "pipe.ts").c_str(), 0600), 0);
    test::write_text(mods() / "game" / "main.ts", "// @deps: lib\nexport function mod_init(): void {}\n");
    CompilerSetup limited = setup();
    limited.time_limit = std::chrono::seconds(8);
    test::LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    const auto built = compile_mod_tree(mods() / "game", "main.ts", limited);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message(), "Compile failed:\nthe compiler did not finish within 8 s and was stopped");
    // The lower bound shows that the build waited for the limit. The upper one is 13 s, while two
    // runs of 8 s would need at least 16.
    EXPECT_GE(took, limited.time_limit);
    EXPECT_LT(took, limited.time_limit + std::chrono::seconds(5)) << "a second run after the first";
    EXPECT_EQ(logs.count("falling back"), 0u);
    EXPECT_FALSE(fs::exists(mods() / "game" / "main.wasm"));
}

INSTANTIATE_TEST_SUITE_P(Routes, RealCompilerTest, ::testing::Values(Route::Daemon, Route::Child),
                         [](const auto& info) { return info.param == Route::Daemon ? "Daemon" : "Child"; });

// The launcher itself refuses what the host would: flags that load code, writes outside its folder.
TEST(AscLauncher, RefusesCodeLoadingFlagsAndOutsideWrites) {
    test::TempDir dir;
    const fs::path project = fs::canonical(dir.path()) / "mod";
    test::write_text(project / "main.ts", "export function mod_init(): void {}\n");
    struct Case {
        std::vector<std::string> args;
        std::string stderr_part;
        fs::path absent;
    };
    // The first two rows pair a refused flag with a normal output, and x.wasm must still be
    // absent: the whole run is refused, not just the flag. A value attached with "=" does not hide
    // the flag. In the third row the path is relative to cwd, so it lands beside the project
    // folder.
    const Case cases[] = {
        {{"main.ts", "--outFile", "x.wasm", "--transform", "./t.mjs"}, "'--transform' is not allowed", project / "x.wasm"},
        {{"main.ts", "--outFile", "x.wasm", "--config=a.json"}, "'--config' is not allowed", project / "x.wasm"},
        {{"main.ts", "--outFile", "../escape.wasm"}, "refused to write", project.parent_path() / "escape.wasm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stderr_part);
        core::Command asc{.program = (test::build_dir() / "asc").string(), .args = c.args, .cwd = project};
        const auto run = TRY_OR_FAIL(core::Subprocess::run(asc, {.time_limit = std::chrono::seconds(120)}));
        EXPECT_FALSE(run.status.success());
        EXPECT_NE(run.err.find(c.stderr_part), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(c.absent));
    }
}

}  // namespace
}  // namespace quorvane::toolchain
