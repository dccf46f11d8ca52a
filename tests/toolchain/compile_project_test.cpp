/*
 * Runs compile_project from end to end against a fake compiler that can act as a child process or
 * as a daemon and records each call it gets. A test sets the fake's behaviour, writes a small mod,
 * builds it and then compares the result, the files left behind, the log and the recorded calls.
 * The number of calls is the main evidence: it tells a real compile from an answer out of the
 * build cache. The remaining tests cover refused input, the time limits, builds that run side by
 * side, and stopping.
 */
#include "toolchain/compile_project.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "host/env_ts.h"
#include "support/process_state.h"
#include "support/test_support.h"
#include "toolchain/fake_compiler.h"

namespace quorvane::toolchain {
namespace {

namespace fs = std::filesystem;
using test::Daemon;
using test::FakeCompiler;
using nlohmann::json;

// The limit for a child that never finishes, and for a daemon that never answers. Each is only
// waited out; what must finish (the child after a silent daemon) keeps the whole limit.
constexpr std::chrono::milliseconds short_limit{3000};
// The limit for a daemon that never answers where nothing else shares it: it is only waited out,
// and whether the daemon had started by then changes nothing that follows.
constexpr std::chrono::milliseconds silent_daemon_limit{500};

std::vector<std::string> argv_of(const json& call) { return call["argv"].get<std::vector<std::string>>(); }

// Holds one temporary folder with the mod at mods/game, leaving room beside and above it for
// libraries and stray files. Only the temporary folder is made canonical, because the mod may not
// exist yet when its path is asked for. The members are public so that lambdas in the case tables
// can use them through a reference to this class.
class CompileProjectTest : public ::testing::Test {
public:
    // Canonical, as the build reports its paths.
    fs::path project() const { return fs::canonical(m_dir.path()) / "mods" / "game"; }
    void write(std::string_view rel, std::string_view text) const { test::write_text(project() / rel, text); }
    // The limit defaults to the one real builds use, so a test that passes none would wait that
    // long for a compiler that hangs.
    CompilerSetup setup(const FakeCompiler& fake, std::chrono::milliseconds limit = compile_time_limit_s) const {
        return {.tool_folder = fake.folder(), .time_limit = limit};
    }
    Result<CompileResult> build(const FakeCompiler& fake, CompileKind kind = CompileKind::Mod,
                                std::string_view entry = "assembly/main.ts") const {
        return compile_project(kind, project(), entry, setup(fake));
    }
    test::TempDir m_dir;
};

// Without a package.json the build makes up the argument list itself. The kind decides two things:
// a mod gets the memory flags and the mods' env.ts, a service gets no memory flags and its own
// env.ts.
TEST_F(CompileProjectTest, DefaultListsByKind) {
    struct Case {
        CompileKind kind;
        std::vector<std::string> memory;
        std::string_view env_text;
    };
    const Case cases[] = {
        {CompileKind::Mod, {"--importMemory", "--memoryBase", "16777216"}, host::mods_env_ts()},
        {CompileKind::Service, {}, host::services_env_ts()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        FakeCompiler fake(Daemon::No);
        // The second kind must not meet the first one's output, declarations or build cache.
        fs::remove_all(project());
        write("assembly/main.ts", "export function mod_init(): void {}\n");
        const auto result = TRY_OR_FAIL(build(fake, c.kind));
        const fs::path entry = project() / "assembly" / "main.ts";
        const fs::path output = project() / "assembly" / "main.wasm";
        EXPECT_EQ(result.output, output);
        // The order is part of the check: entry, output, the memory flags of the kind, then the
        // common flags. The paths are absolute here, whereas a build script's stay as they were
        // written.
        std::vector<std::string> expected = {entry.string(), "--outFile", output.string()};
        expected.insert(expected.end(), c.memory.begin(), c.memory.end());
        expected.insert(expected.end(),
                        {"--runtime", "incremental", "--noAssert", "--optimizeLevel", "1", "--shrinkLevel", "0"});
        const auto calls = fake.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(argv_of(calls[0]), expected);
        EXPECT_EQ(calls[0]["cwd"], project().string());
        EXPECT_EQ(test::read_text(project() / "env.ts"), c.env_text);
        EXPECT_EQ(test::read_text(project() / "tsconfig.json"), host::tsconfig_json());
    }
}

// A script's list is passed on as it stands apart from the optimisation flags: `-O3
// --shrinkLevel=2` goes and the fixed four words come, which makes seven in all. None of the
// default flags, such as --runtime, is added to it.
TEST_F(CompileProjectTest, BuildScriptRunsSevenArguments) {
    FakeCompiler fake(Daemon::No);
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    write("package.json",
          R"({"scripts": {"build": "npx asc assembly/main.ts --outFile build/mod.wasm -O3 --shrinkLevel=2"}})");
    const auto result = TRY_OR_FAIL(build(fake));
    EXPECT_EQ(result.output, project() / "build" / "mod.wasm");
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(argv_of(calls[0]), (std::vector<std::string>{"assembly/main.ts", "--outFile", "build/mod.wasm",
                                                          "--optimizeLevel", "1", "--shrinkLevel", "0"}));
    EXPECT_EQ(calls[0]["cwd"], project().string());
}

TEST_F(CompileProjectTest, SecondBuildIsUpToDateWithoutTheCompiler) {
    FakeCompiler fake(Daemon::No);
    fake.behave({{"stdout", "built\n"}, {"stderr", "a warning\n"}});
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    const auto first = TRY_OR_FAIL(build(fake));
    EXPECT_EQ(first.message, "built\n");
    EXPECT_EQ(first.warnings, "a warning\n");
    // Taken away to show that an up-to-date answer skips the compiler but not the writing of
    // env.ts.
    fs::remove(project() / "env.ts");
    const auto second = TRY_OR_FAIL(build(fake));
    EXPECT_EQ(second.message, "Up to date — no changes since last compile.");
    // Counted in bytes: the text has 43 characters, and its dash takes three bytes in UTF-8.
    EXPECT_EQ(second.message.size(), 45u);
    // The first compile's warnings are not repeated by an up-to-date answer.
    EXPECT_EQ(second.warnings, "");
    EXPECT_EQ(second.output, first.output);
    EXPECT_EQ(fake.calls().size(), 1u);
    EXPECT_TRUE(fs::exists(project() / "env.ts"));   // rewritten on every build
}

TEST_F(CompileProjectTest, ChangesForceARebuild) {
    // Outside the project folder, so a walk of the project's own sources does not come across it.
    // It counts because the fake compiler is told to name it among its inputs.
    const fs::path library = m_dir.path() / "node_modules" / "lib" / "index.ts";
    struct Case {
        std::string_view name;
        std::function<void(const CompileProjectTest&, FakeCompiler&)> change;
    };
    // Each change touches one thing the cache has to remember: the output, the project's sources,
    // the files the compiler read, the script or the compiler itself. The added source is imported
    // by nothing and still counts.
    const Case cases[] = {
        {"output deleted", [](auto& t, auto&) { fs::remove(t.project() / "build" / "mod.wasm"); }},
        {"source edited", [](auto& t, auto&) { t.write("assembly/main.ts", "export function mod_init(): void { }\n"); }},
        {"source added", [](auto& t, auto&) { t.write("assembly/extra.ts", "export const x = 1;\n"); }},
        {"read library edited", [&](auto&, auto&) { test::write_text(library, "export const y = 2;\n"); }},
        {"script edited",
         [](auto& t, auto&) {
             t.write("package.json", R"({"scripts":{"build":"asc assembly/main.ts --outFile build/mod.wasm --debug"}})");
         }},
        {"compiler replaced",
         [](auto&, auto& fake) {
             // Appends to the compiler's file at an unchanged path, so it is the file and not its
             // name that has to give the change away.
             std::ofstream(fake.folder() / "asc", std::ios::app) << "# assemblyscript 0.28.21\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCompiler fake(Daemon::No);
        fake.behave({{"inputs", {library.string()}}});
        fs::remove_all(project());
        test::write_text(library, "export const y = 1;\n");
        write("assembly/main.ts", "export function mod_init(): void {}\n");
        write("package.json", R"({"scripts":{"build":"asc assembly/main.ts --outFile build/mod.wasm"}})");
        EXPECT_OK(build(fake));
        // Without a proven up-to-date state first, the rebuild below could come from a cache that
        // never worked.
        ASSERT_EQ(TRY_OR_FAIL(build(fake)).message, up_to_date_message);
        c.change(*this, fake);
        const auto rebuilt = TRY_OR_FAIL(build(fake));
        EXPECT_NE(rebuilt.message, up_to_date_message);
        EXPECT_EQ(fake.calls().size(), 2u);
        // The rebuild must have stored the new state; otherwise each later build would compile
        // again.
        EXPECT_EQ(TRY_OR_FAIL(build(fake)).message, up_to_date_message);
    }
}

// The fake rewrites the entry while it compiles, so the module comes from the old text and the
// file on disk holds the new one. The cache must describe what went into the compile: a state
// taken afterwards would call the edited source up to date.
TEST_F(CompileProjectTest, EditDuringCompileLeavesTheCacheStale) {
    FakeCompiler fake(Daemon::No);
    fake.behave({{"touch", {{"assembly/main.ts", "export function mod_init(): void { /* edited */ }\n"}}}});
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    EXPECT_OK(build(fake));
    // Clears the behaviour so that the second compile leaves the sources alone and its cache entry
    // can hold.
    fake.behave(json::object());
    EXPECT_NE(TRY_OR_FAIL(build(fake)).message, up_to_date_message);
    EXPECT_EQ(TRY_OR_FAIL(build(fake)).message, up_to_date_message);
    EXPECT_EQ(fake.calls().size(), 2u);
}

TEST_F(CompileProjectTest, UnreadableSourceWritesNoCache) {
    FakeCompiler fake(Daemon::No);
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    // A link to nothing leaves the project without a digest. The build goes on regardless, but
    // with nothing to store, and so the next one compiles again.
    fs::create_symlink(m_dir.path() / "missing.ts", project() / "assembly" / "broken.ts");
    EXPECT_OK(build(fake));
    EXPECT_OK(build(fake));
    EXPECT_EQ(fake.calls().size(), 2u);
    EXPECT_FALSE(fs::exists(project() / ".asc-cache"));
}

TEST_F(CompileProjectTest, LinkedDeclarationFileIsReplacedNotWrittenThrough) {
    FakeCompiler fake(Daemon::No);
    const fs::path outside = m_dir.path() / "outside.txt";
    test::write_text(outside, "keep me");
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    // The build writes env.ts each time, and a plain write would follow this link and overwrite a
    // file outside the project. The link has to give way to a regular file.
    fs::create_symlink(outside, project() / "env.ts");
    EXPECT_OK(build(fake));
    EXPECT_EQ(test::read_text(outside), "keep me");
    EXPECT_FALSE(fs::is_symlink(project() / "env.ts"));
    EXPECT_EQ(test::read_text(project() / "env.ts"), host::mods_env_ts());
}

TEST_F(CompileProjectTest, MissingCompilerGivesItsText) {
    test::TempDir empty;
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    // The tool folder exists but is empty, so the search for the compiler fails there and the
    // message names that folder.
    const auto result = compile_project(CompileKind::Mod, project(), "assembly/main.ts", {.tool_folder = empty.path()});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(),
              fmt::format("AssemblyScript compiler not found: Bundled AssemblyScript compiler (asc) not found next to "
                          "quorvane binary. Searched: {}. Rebuild with `make`.",
                          empty.path().string()));
    // The declarations are written before the compiler is looked for, so an editor has them even
    // when the build cannot run.
    EXPECT_TRUE(fs::exists(project() / "env.ts"));
}

TEST_F(CompileProjectTest, EntryErrors) {
    FakeCompiler fake(Daemon::No);
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    struct Case {
        std::string_view entry;
        std::string message;
    };
    // A badly formed path is refused with the reason from the path check. A well-formed one that
    // leads to no file reports both the name as given and the place it resolved to.
    const Case cases[] = {
        {"../x.ts", "Invalid path '../x.ts': '..' not allowed in paths: ../x.ts"},
        {"/etc/x.ts",
         "Invalid path '/etc/x.ts': absolute paths not allowed. All file paths must be relative to the mod root. "
         "Try using just the relative path, e.g. \"x.ts\"."},
        {"assembly/none.ts", fmt::format("Source file not found: assembly/none.ts (resolved to {})",
                                         (project() / "assembly" / "none.ts").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto result = build(fake, CompileKind::Mod, c.entry);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.message);
    }
    // None of these entries may get as far as starting the compiler.
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(CompileProjectTest, FailureTexts) {
    struct Case {
        json behaviour;
        std::string message;
    };
    // The failure text is stderr, then stdout, each trimmed of blanks and line ends and joined by
    // one newline: `bad\n` and `\n partial \n` give `bad\npartial`.
    const Case cases[] = {
        {{{"exit", 1}, {"stderr", "  ERROR TS2304: Cannot find name 'x'.\n\n"}},
         "Compile failed:\nERROR TS2304: Cannot find name 'x'."},
        {{{"exit", 1}, {"stderr", "bad\n"}, {"stdout", "\n partial \n"}}, "Compile failed:\nbad\npartial"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        FakeCompiler fake(Daemon::No);
        fake.behave(c.behaviour);
        write("assembly/main.ts", "export function mod_init(): void {}\n");
        const auto result = build(fake);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.message);
        // A failed compile leaves no cache, so the next build cannot take it for an up-to-date
        // one.
        EXPECT_FALSE(fs::exists(project() / ".asc-cache"));
    }
}

TEST_F(CompileProjectTest, ConfinedBuildScripts) {
    struct Case {
        std::string script;
        std::string reason;
    };
    // Two further rules apply beside the option and path checks: the script has to name an output,
    // and its entry has to be a .ts file. For `--baseDir=/` the message gives the option without
    // its value.
    const Case cases[] = {
        {"asc assembly/main.ts --outFile build/mod.wasm --transform x.js", "'--transform' is not allowed"},
        {"asc assembly/main.ts --outFile ../../x.wasm", "'../../x.wasm' lies outside the package folder"},
        {"asc assembly/main.ts --outFile build/mod.wasm --config a.json", "'--config' is not allowed"},
        {"asc assembly/main.ts -o /var/x.wasm", "'/var/x.wasm' lies outside the package folder"},
        {"asc assembly/main.ts --outFile build/mod.wasm --baseDir=/", "'--baseDir' is not allowed"},
        {"asc assembly/main.ts --outFile build/mod.wasm --lib /", "'--lib' is not allowed"},
        {"asc assembly/main.ts", "it names no output (--outFile)"},
        {"asc ../secret.ts --outFile build/mod.wasm", "'../secret.ts' lies outside the package folder"},
        {"asc assembly/main.js --outFile build/mod.wasm", "'assembly/main.js' is not a .ts source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // A daemon is on offer here so that a count of no spawns means the refusal came before
        // either way of compiling was tried.
        FakeCompiler fake(Daemon::Yes);
        fs::remove_all(project());
        write("assembly/main.ts", "export function mod_init(): void {}\n");
        write("package.json", json{{"scripts", {{"build", c.script}}}}.dump());
        const auto result = build(fake);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(),
                  fmt::format("Cannot use build script in {}/package.json: {}", project().string(), c.reason));
        EXPECT_TRUE(fake.calls().empty());
        EXPECT_EQ(fake.daemon_spawns(), 0u);
    }
}

TEST_F(CompileProjectTest, PackageJsonAboveTheProjectIsNotItsScript) {
    FakeCompiler fake(Daemon::No);
    write("main.ts", "export function mod_init(): void {}\n");
    // This script would be valid for the mods folder and does name the mod's entry. The build must
    // not look above the project, or the output and the working folder would both move out of it.
    test::write_text(project().parent_path() / "package.json",
                     R"({"scripts":{"build":"asc game/main.ts --outFile other/build/x.wasm"}})");
    const auto result = TRY_OR_FAIL(build(fake, CompileKind::Mod, "main.ts"));
    EXPECT_EQ(result.output, project() / "main.wasm");
    EXPECT_EQ(fake.calls().at(0)["cwd"], project().string());
}

// A package.json whose script is not an asc line stops the build; it does not fall back to the
// default argument list.
TEST_F(CompileProjectTest, UnparsableScriptIsRefused) {
    FakeCompiler fake(Daemon::No);
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    write("package.json", R"({"scripts":{"build":"node build.js"}})");
    const auto result = build(fake);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(),
              fmt::format("Cannot parse build script in {}/package.json. The \"build\" script must start with \"asc \" "
                          "(e.g. \"asc assembly/main.ts --outFile build/mod.wasm\").",
                          project().string()));
}

TEST_F(CompileProjectTest, ChildGetsOnlyAllowedEnvironment) {
    ::setenv("ANTHROPIC_API_KEY", "sk-test", 1);
    ::setenv("HOME", "/home/builder", 1);
    // Both variables are already set in this process, so a child that simply inherited the
    // environment would have both.
    FakeCompiler fake(Daemon::No);
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    EXPECT_OK(build(fake));
    // The fake records the names of the variables it was given. One HOME shows that the list is
    // really recorded, which gives the zero for the other name its meaning.
    const auto env = fake.calls().at(0)["env"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(env.begin(), env.end(), "ANTHROPIC_API_KEY"), 0);
    EXPECT_EQ(std::count(env.begin(), env.end(), "HOME"), 1);
}

TEST_F(CompileProjectTest, ChildPastTheLimitIsStopped) {
    FakeCompiler fake(Daemon::No);
    // Far longer than short_limit, so the child can only end by being stopped; the 3 s in the
    // message is that limit of 3000 ms.
    fake.behave({{"sleep", 60}});
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    const auto result = compile_project(CompileKind::Mod, project(), "assembly/main.ts", setup(fake, short_limit));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Compile failed:\nthe compiler did not finish within 3 s and was stopped");
}

// The daemon and a child share the compile's one limit: a daemon that hangs through all of it
// leaves no time for a child, and the compile fails once with the limit's text.
TEST_F(CompileProjectTest, ADaemonHangingPastTheLimitLeavesNoChild) {
    FakeCompiler fake(Daemon::Yes);
    fake.behave({{"daemon", "hang"}, {"stdout", "done\n"}});
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    test::LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    const auto result = compile_project(CompileKind::Mod, project(), "assembly/main.ts", setup(fake, short_limit));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Compile failed:\nthe compiler did not finish within 3 s and was stopped");
    // A daemon and a child with a full limit each would need 6 s. Staying below that shows the one
    // limit was shared.
    EXPECT_LT(took, short_limit * 2);
    // The daemon may or may not have recorded the request before it was stopped, so the calls are
    // checked for their origin and not counted.
    for (const auto& call : fake.calls()) EXPECT_NE(call["via"], "child");
    EXPECT_EQ(logs.count("falling back"), 0u);
}

// Having no daemon is an ordinary state, not a failure: the child is used and nothing is logged at
// warning level.
TEST_F(CompileProjectTest, NoDaemonMeansChildWithoutWarning) {
    FakeCompiler fake(Daemon::No);
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    test::LogCapture logs;
    EXPECT_OK(build(fake));
    EXPECT_EQ(fake.calls().at(0)["via"], "child");
    EXPECT_EQ(logs.messages({.level = log::Level::Warn}).size(), 0u);
    EXPECT_EQ(logs.count(fmt::format("using bundled asc: {}", (fake.folder() / "asc").string())), 1u);
}

// However the daemon misbehaves, the build comes out right: through the daemon, or through the
// child after the daemon was dropped.
TEST_F(CompileProjectTest, MisbehavingDaemonsStillBuild) {
    struct Case {
        std::string mode;
        std::string via;           // who compiled the first build
        bool warned;
    };
    // The daemon's result counts if a proper reply arrives, even after a stale one or just before
    // the daemon exits. In the other modes the reply is broken, belongs to another request or
    // never comes, and then a child compiles and a warning is logged.
    const Case cases[] = {
        {"ok", "daemon", false},          {"stale_then_ok", "daemon", false}, {"split", "child", true},
        {"garbage", "child", true},       {"wrong_id", "child", true},        {"hang", "child", true},
        {"exit_after_reply", "daemon", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        FakeCompiler fake(Daemon::Yes);
        fake.behave({{"daemon", c.mode}, {"stdout", "done\n"}});
        fs::remove_all(project());
        write("assembly/main.ts", "export function mod_init(): void {}\n");
        test::LogCapture logs;
        CompilerSetup compiler = setup(fake);
        // In these two modes the build waits out the daemon's limit, so it is cut to 500 ms. The
        // compile's own limit stays as it is and leaves the child its time.
        if (c.mode == "hang" || c.mode == "wrong_id") compiler.daemon_time_limit = silent_daemon_limit;
        const auto result = TRY_OR_FAIL(compile_project(CompileKind::Mod, project(), "assembly/main.ts", compiler));
        EXPECT_EQ(result.message, "done\n");
        EXPECT_TRUE(fs::exists(result.output));
        const auto calls = fake.calls();
        ASSERT_FALSE(calls.empty());
        // The last call is the one that made the module; a daemon that hangs may have recorded one
        // before it.
        EXPECT_EQ(calls.back()["via"], c.via);
        EXPECT_EQ(logs.count("daemon compile failed, falling back to subprocess: "), c.warned ? 1u : 0u);
        EXPECT_EQ(logs.count("spawning asc-daemon: "), 1u);
        // A second compile after a change: a dropped daemon is replaced, a live one reused.
        write("assembly/main.ts", "export function mod_init(): void { }\n");
        EXPECT_EQ(TRY_OR_FAIL(compile_project(CompileKind::Mod, project(), "assembly/main.ts", compiler)).message,
                  "done\n");
        // Counted from our side: a silent daemon may be dropped before a busy machine started it.
        const size_t spawns = c.mode == "ok" || c.mode == "stale_then_ok" ? 1u : 2u;
        // Counted over both builds. A daemon that still answers serves the second build too, which
        // makes one spawn. One that was dropped, or that left by itself after its reply, has to be
        // started again, which makes two.
        EXPECT_EQ(logs.count("spawning asc-daemon: "), spawns);
    }
}

// A well-formed reply that does not say `ok` is the compiler's verdict, not a broken daemon. It
// fails the build with the daemon's stderr, where a fallback would have compiled a second time.
TEST_F(CompileProjectTest, DaemonReplyWithoutOkIsAFailedCompile) {
    FakeCompiler fake(Daemon::Yes);
    fake.behave({{"daemon", "no_ok"}, {"stderr", "it broke\n"}});
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    const auto result = build(fake);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Compile failed:\nit broke");
}

TEST_F(CompileProjectTest, BuildsOfOneFolderTakeTurns) {
    FakeCompiler fake(Daemon::No);
    // Half a second keeps the first compile running long enough for the other thread to arrive
    // while the folder is taken.
    fake.behave({{"sleep", 0.5}});
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    // Filled with errors beforehand, so each thread assigns to an element of its own and a build
    // that never ran shows as a failure.
    std::vector<Result<CompileResult>> results(2, Error("not run"));
    {
        std::thread a([&] { results[0] = build(fake); });
        std::thread b([&] { results[1] = build(fake); });
        a.join();
        b.join();
    }
    for (const auto& r : results) EXPECT_OK(r);
    // The build that waited finds the other's fresh output and cache once its turn comes, and so
    // does not compile.
    EXPECT_EQ(fake.calls().size(), 1u);
}

void make_fifo(const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file; }

// A FIFO or a link to a device among a mod's sources is the compiler's to read, never the build
// cache's: with the real limits the build ends at once, and the next one finds it up to date.
TEST_F(CompileProjectTest, FifosAndDevicesAmongTheSourcesAreCountedNotRead) {
    struct Case {
        std::string_view what;
        std::function<void(const CompileProjectTest&)> make;
    };
    // The cases cover a source in the project, the entry itself and a target outside the project.
    // Opening a FIFO for reading blocks until a writer comes, and /dev/zero has no end, so reading
    // any of them would hold the build up to its limit.
    const Case cases[] = {
        {"a FIFO and a link to /dev/zero",
         [](auto& t) {
             make_fifo(t.project() / "pipe.ts");
             fs::create_symlink("/dev/zero", t.project() / "assembly" / "zero.ts");
         }},
        {"an entry that is a FIFO",
         [](auto& t) {
             fs::remove(t.project() / "assembly" / "main.ts");
             make_fifo(t.project() / "assembly" / "main.ts");
         }},
        {"a link to a FIFO beside the project",
         [](auto& t) {
             make_fifo(t.project().parent_path() / "pipe");
             fs::create_symlink("../pipe", t.project() / "pipe.ts");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCompiler fake(Daemon::No);
        // The whole mods folder goes, not just the project, because the last case leaves a FIFO
        // beside it.
        fs::remove_all(project().parent_path());
        write("assembly/main.ts", "export function mod_init(): void {}\n");
        c.make(*this);
        EXPECT_NE(TRY_OR_FAIL(build(fake)).message, up_to_date_message);
        EXPECT_EQ(TRY_OR_FAIL(build(fake)).message, up_to_date_message);
        EXPECT_EQ(fake.calls().size(), 1u);
    }
}

// In the place of the build script or of env.ts, a FIFO fails the build at once; in the place
// of a file the compiler read, it makes the next build compile again.
TEST_F(CompileProjectTest, FifosAndDevicesInPlaceOfOtherFilesFailOrRebuildAtOnce) {
    const fs::path library = m_dir.path() / "node_modules" / "lib" / "index.ts";
    struct Case {
        std::string_view what;
        std::function<void(const CompileProjectTest&)> change;
        std::string failure;  // empty: the build compiles again
    };
    // The first two changes hit files the build itself has to read or write, so it fails with a
    // text of its own. The last two hit a file that only the compiler read; there the build cache
    // notices the change and the compile simply runs again.
    const Case cases[] = {
        {"package.json a FIFO", [](auto& t) { make_fifo(t.project() / "package.json"); },
         fmt::format("Cannot parse build script in {}/package.json. The \"build\" script must start with \"asc \" "
                     "(e.g. \"asc assembly/main.ts --outFile build/mod.wasm\").",
                     project().string())},
        {"env.ts a FIFO",
         [](auto& t) {
             fs::remove(t.project() / "env.ts");
             make_fifo(t.project() / "env.ts");
         },
         "save destination is not a file"},
        {"a read library a FIFO",
         [&](auto&) {
             fs::remove(library);
             make_fifo(library);
         },
         ""},
        {"a read library a link to /dev/zero",
         [&](auto&) {
             fs::remove(library);
             fs::create_symlink("/dev/zero", library);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCompiler fake(Daemon::No);
        fake.behave({{"inputs", {library.string()}}});
        fs::remove_all(project());
        // An earlier case may have left a FIFO or a link to a device here, and the plain file
        // below must not be written into it.
        fs::remove_all(library);
        test::write_text(library, "export const y = 1;\n");
        write("assembly/main.ts", "export function mod_init(): void {}\n");
        EXPECT_OK(build(fake));
        ASSERT_EQ(TRY_OR_FAIL(build(fake)).message, up_to_date_message);
        c.change(*this);
        // The next compile no longer names the library among its inputs, now that a FIFO or a
        // device link stands in its place.
        fake.behave(json::object());
        const auto again = build(fake);
        if (c.failure.empty()) {
            EXPECT_NE(TRY_OR_FAIL(again).message, up_to_date_message);
            EXPECT_EQ(fake.calls().size(), 2u);
        } else {
            ASSERT_FALSE(again.ok());
            EXPECT_EQ(again.error().message(), c.failure);
            // Still the one compile from before the change: the failure came without starting the
            // compiler.
            EXPECT_EQ(fake.calls().size(), 1u);
        }
    }
}

// A source reached through a link into a library mod counts with the bytes it leads to.
TEST_F(CompileProjectTest, ALinkedLibrarySourceRebuildsWhenItChanges) {
    FakeCompiler fake(Daemon::No);
    const fs::path library = project().parent_path() / "lib";
    test::write_text(library / "index.ts", "export const y = 1;\n");
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    // The link is relative to the assembly folder: two steps up from there is mods, where lib lies
    // beside the project.
    fs::create_symlink("../../lib/index.ts", project() / "assembly" / "lib.ts");
    CompilerSetup compiler = setup(fake);
    // Makes the library one of the folders the build may read; the bytes behind a link count for
    // the cache only within those.
    compiler.library_folders = {library};
    auto built = [&] { return TRY_OR_FAIL(compile_project(CompileKind::Mod, project(), "assembly/main.ts", compiler)); };
    EXPECT_NE(built().message, up_to_date_message);
    EXPECT_EQ(built().message, up_to_date_message);
    test::write_text(library / "index.ts", "export const y = 2;\n");
    EXPECT_NE(built().message, up_to_date_message);
    // Three builds and two compiles: the one in the middle was answered from the cache.
    EXPECT_EQ(fake.calls().size(), 2u);
}

// Reading the project for the build cache is part of the build: past the compile limit the build
// fails, and the compiler never starts.
TEST_F(CompileProjectTest, ReadingPastTheCompileLimitFailsTheBuild) {
    FakeCompiler fake(Daemon::No);
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    write("assembly/data.ts", "");
    // No machine hashes this much in the millisecond the build gets.
    fs::resize_file(project() / "assembly" / "data.ts", max_hashed_file_bytes - 1);
    const auto result =
        compile_project(CompileKind::Mod, project(), "assembly/main.ts", setup(fake, std::chrono::milliseconds(1)));
    ASSERT_FALSE(result.ok());
    // Only the start is compared, up to where the message goes on to name the limit.
    EXPECT_TRUE(result.error().message().starts_with(
        "Compile failed:\nreading the project's files for the build cache did not finish within "))
        << result.error().message();
    EXPECT_TRUE(fake.calls().empty());
}

// Leaving stops builds with the real time limits: the compile in a daemon that never answers,
// one waiting for that daemon, one waiting for the folder the first holds, and a compiler child
// that never ends, with the process it started.
TEST_F(CompileProjectTest, AStopEndsEveryWaitOfABuildWhateverItsLimits) {
    // A second project, which does not wait for the first one's folder and so gets as far as the
    // compiler.
    const auto other = project().parent_path() / "other";
    test::write_text(other / "main.ts", "export function mod_init(): void {}\n");
    write("assembly/main.ts", "export function mod_init(): void {}\n");
    struct Case {
        std::string what;
        Daemon daemon;
        json behaviour;
    };
    // The daemon case makes the third build wait for a busy daemon. The child case adds a helper
    // process that the compiler starts, which has to end along with it.
    const Case cases[] = {
        {"a daemon that never answers", Daemon::Yes, {{"daemon", "hang"}}},
        {"a compiler child that never ends", Daemon::No, {{"sleep", 600}, {"helper", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCompiler fake(c.daemon);
        fake.behave(c.behaviour);
        // Shared with the setup that the three builds use, so a single store reaches them
        // together.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        CompilerSetup compiler = setup(fake);
        compiler.stop = stop;
        test::LogCapture logs;
        std::vector<Result<CompileResult>> results(3, Error("not run"));
        std::atomic<int> ended = 0;
        std::vector<std::thread> builds;
        // The index, folder and entry are copied into the thread because they are parameters of
        // this lambda and end when it returns. The results, the counter and the setup outlive the
        // threads and are taken by reference.
        auto start = [&](size_t i, fs::path folder, std::string entry) {
            builds.emplace_back([&, i, folder, entry] {
                results[i] = compile_project(CompileKind::Mod, folder, entry, compiler);
                ++ended;
            });
        };
        start(0, project(), "assembly/main.ts");
        // Once the fake has recorded a call, the first build is inside its compile and holds the
        // folder. Starting the others earlier would leave it open which of them got there first.
        ASSERT_TRUE(test::wait_until([&] { return fake.calls().size() == 1; }, "the first compile"));
        // The second waits for the folder the first holds, the third for the daemon or for
        // nothing: it compiles in a child of its own.
        start(1, project(), "assembly/main.ts");
        start(2, other, "main.ts");
        // The line is logged by a build that has its folder and has found the compiler. Two of
        // them therefore mean the first and the third, while the second still waits for the
        // folder.
        ASSERT_TRUE(test::wait_until([&] { return logs.count("using bundled asc: ") == 2; }, "the third build"));
        if (c.daemon == Daemon::No) {
            // The helper must be running before the stop, or there would be no process of its kind
            // to check for afterwards.
            ASSERT_TRUE(test::wait_until([&] { return !fake.helper_pids().empty(); }, "the first compile's helper"));
        }
        stop->store(true);
        // Safety net below the compiler's own limits: a wait that missed the stop shows here.
        EXPECT_TRUE(test::wait_until([&] { return ended == 3; }, "the stopped builds to end"));
        for (auto& build : builds) build.join();
        for (const auto& result : results) {
            ASSERT_FALSE(result.ok());
            // Whatever a build was waiting for, it reports the same text, and not the one for a
            // limit that ran out.
            EXPECT_EQ(result.error().message(), compile_stopped_message);
        }
        // Gathers each process the fake knows of: daemons, helpers and the compilers that recorded
        // a pid with their call.
        std::vector<int> pids = fake.daemon_pids();
        for (int pid : fake.helper_pids()) pids.push_back(pid);
        for (const json& call : fake.calls()) {
            if (call.contains("pid")) pids.push_back(call["pid"].get<int>());
        }
        for (int pid : pids) {
            SCOPED_TRACE(pid);
            // Polled rather than checked once, because a process that was told to end may take a
            // moment to be gone after its build has returned.
            EXPECT_TRUE(test::wait_until([&] { return test::process_ended(pid); }, "a compiler process to end"));
        }
    }
}

}  // namespace
}  // namespace quorvane::toolchain
