/*
 * Writes small mod trees into a temporary folder, builds them with compile_mod_tree and checks
 * build order, reuse and error messages. A fake compiler stands behind each build and records its
 * calls, so a test can count how often a mod was really compiled. Results list libraries ahead of
 * the mods that name them. The parsing of dependency lines and the description of a module about
 * to be loaded are tested directly, without a build.
 */
#include "toolchain/mod_tree.h"

#include <sys/stat.h>

#include "support/test_support.h"
#include "toolchain/fake_compiler.h"

namespace quorvane::toolchain {
namespace {

namespace fs = std::filesystem;
using test::Daemon;
using test::FakeCompiler;

// GoogleTest creates a new fixture object for each test, so the folder and the recorded calls are
// not shared between tests. A test writes its mods first and then builds, as the sources are read
// from disk.
class ModTreeTest : public ::testing::Test {
public:
    // Paths are compared as text in error messages and in recorded working directories, so
    // symlinks in the temporary path are resolved first. "mods" is appended afterwards because
    // canonical fails on a path that does not exist, and that folder may not exist yet.
    fs::path mods() const { return fs::canonical(m_dir.path()) / "mods"; }
    // A mod whose main.ts starts with `first_line`; it builds to <name>/main.wasm.
    void mod(std::string_view name, std::string_view first_line) const {
        test::write_text(mods() / name / "main.ts", fmt::format("{}\nexport function mod_init(): void {{}}\n", first_line));
    }
    Result<std::vector<CompiledMod>> build(std::string_view name, std::string_view entry = "main.ts") const {
        return compile_mod_tree(mods() / name, entry, {.tool_folder = m_fake.folder()});
    }
    // The mods built, as the folder names of their outputs, in result order.
    static std::vector<std::string> names(const std::vector<CompiledMod>& built) {
        // The folder name is used because the file name, main.wasm, is the same for each mod.
        std::vector<std::string> out;
        for (const auto& m : built) out.push_back(m.output.parent_path().filename().string());
        return out;
    }
    size_t compiles_of(std::string_view name) const {
        size_t count = 0;
        // Each comparison adds 0 or 1. It relies on the compiler being started in the folder of
        // the mod it compiles.
        for (const auto& call : m_fake.calls()) count += call["cwd"] == (mods() / name).string();
        return count;
    }

    test::TempDir m_dir;
    FakeCompiler m_fake{Daemon::No};
};

TEST(ParseDepsLine, ReadsTheFirstLineOnly) {
    struct Case {
        std::string_view source;
        std::vector<std::string> names;
    };
    // The first @deps line decides, even below other code and even when it names nothing. Names
    // are split at whitespace, and commas are dropped only from the end of a word: "a, b" gives
    // two names, but "a,b" stays one. In "lib,, ," the first word becomes lib and the second
    // becomes empty and is left out.
    const Case cases[] = {
        {"export const x = 1;\n", {}},
        {"// @deps: a, b, c\n", {"a", "b", "c"}},
        {"//@deps: a b c\r\n", {"a", "b", "c"}},
        {"  //   @deps:\ta,b\n", {"a,b"}},
        {"let x = 1;\n// @deps: lib\n// @deps: other\n", {"lib"}},
        {"// @deps:\n// @deps: lib\n", {}},
        {"// deps: lib\n", {}},
        {"/* @deps: lib */\n", {}},
        {"// @deps: lib,, ,\n", {"lib"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(parse_deps_line(c.source), c.names);
    }
}

TEST_F(ModTreeTest, ModWithoutDepsBuildsAlone) {
    mod("solo", "export const a = 1;");
    const auto built = TRY_OR_FAIL(build("solo"));
    ASSERT_EQ(names(built), (std::vector<std::string>{"solo"}));
    EXPECT_FALSE(built[0].up_to_date);
    // A mod that needs no compile is still listed, only marked as up to date.
    EXPECT_TRUE(TRY_OR_FAIL(build("solo"))[0].up_to_date);
}

TEST_F(ModTreeTest, LibraryBuildsFirst) {
    mod("lib", "");
    mod("game", "// @deps: lib");
    EXPECT_EQ(names(TRY_OR_FAIL(build("game"))), (std::vector<std::string>{"lib", "game"}));
}

// Both b and c name d, yet it appears once, ahead of them. The compile count is checked too,
// because the list alone would not show a second compile.
TEST_F(ModTreeTest, DiamondBuildsSharedDependencyOnce) {
    mod("d", "");
    mod("b", "// @deps: d");
    mod("c", "// @deps: d");
    mod("game", "// @deps: b, c");
    EXPECT_EQ(names(TRY_OR_FAIL(build("game"))), (std::vector<std::string>{"d", "b", "c", "game"}));
    EXPECT_EQ(compiles_of("d"), 1u);
}

// Results must not be keyed by output file name, or two of these three would be lost.
TEST_F(ModTreeTest, SameOutputNamesInTwoFoldersAreBothListed) {
    mod("b", "");
    mod("c", "");
    mod("game", "// @deps: b c");
    const auto built = TRY_OR_FAIL(build("game"));
    EXPECT_EQ(names(built), (std::vector<std::string>{"b", "c", "game"}));
    for (const auto& m : built) EXPECT_EQ(m.output.filename(), "main.wasm");
    // Each is named by its mod, with the libraries its source names.
    std::vector<std::string> called;
    for (const auto& m : built) called.push_back(m.name);
    EXPECT_EQ(called, (std::vector<std::string>{"b", "c", "game"}));
    EXPECT_EQ(built[0].deps, std::vector<std::string>{});
    EXPECT_EQ(built[2].deps, (std::vector<std::string>{"b", "c"}));
}

TEST_F(ModTreeTest, AModuleLoadsAsItsModWithTheLibrariesItsSourceNames) {
    mod("game", "// @deps: ui hud");
    test::write_text(mods() / "game" / "build" / "other.wasm", "module");
    test::write_text(mods() / "loose.wasm", "module");
    struct Case {
        fs::path module;
        std::string name;
        // Unset means the libraries are unknown, which differs from an empty list, meaning the
        // source names none.
        std::optional<std::vector<std::string>> deps;
    };
    // The name comes from the mod's folder under mods, not from the wasm file:
    // game/build/other.wasm is game. A file lying directly in mods has no such folder and takes
    // its own name without the extension.
    const Case cases[] = {
        {mods() / "game" / "build" / "other.wasm", "game", std::vector<std::string>{"ui", "hud"}},
        {mods() / "loose.wasm", "loose", std::nullopt},
        // A mod folder without an entry source: its libraries are not known.
        {mods() / "empty" / "main.wasm", "empty", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module.string());
        // The bytes come back as passed in. The files on disk hold other content, and the one
        // under empty does not exist.
        const host::PendingModLoad load = module_load(mods(), c.module, {1, 2});
        EXPECT_EQ(load.name, c.name);
        EXPECT_EQ(load.deps, c.deps);
        EXPECT_EQ(load.bytes, (std::vector<uint8_t>{1, 2}));
    }
}

TEST_F(ModTreeTest, RepeatedNameBuildsOnce) {
    mod("lib", "");
    mod("game", "// @deps: lib lib");
    EXPECT_EQ(names(TRY_OR_FAIL(build("game"))), (std::vector<std::string>{"lib", "game"}));
    EXPECT_EQ(compiles_of("lib"), 1u);
}

TEST_F(ModTreeTest, CyclesAreRefused) {
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string_view, std::string_view>> mods;
    };
    // In the second case b is a harmless leaf beside c, and the loop closes only through c. Both
    // errors name a, the mod the build started from.
    const Case cases[] = {
        {"two mods", {{"a", "// @deps: b"}, {"b", "// @deps: a"}}},
        {"through a parallel level", {{"a", "// @deps: b c"}, {"b", ""}, {"c", "// @deps: a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's sources and outputs so that they cannot affect this one.
        fs::remove_all(mods());
        for (const auto& [name, line] : c.mods) mod(name, line);
        const auto built = build("a");
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().message(), "circular dependency detected involving: a");
    }
}

TEST_F(ModTreeTest, NamesOutsideTheModsFolderAreNotFound) {
    // A real entry file next to the mods folder, so "../other" would be found if the name were
    // simply followed as a path.
    test::write_text(m_dir.path() / "other" / "main.ts", "export const secret = 1;\n");
    struct Case {
        std::string_view line;
        std::string name;
    };
    // The mods a and b both exist, so "a,b" fails only because it is taken as one name.
    const Case cases[] = {{"// @deps: a,b", "a,b"}, {"// @deps: ../other", "../other"}, {"// @deps: sub/lib", "sub/lib"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        mod("a", "");
        mod("b", "");
        mod("game", c.line);
        const auto built = build("game");
        ASSERT_FALSE(built.ok());
        // The expected path is a plain join, so "../other" keeps its dots in the message.
        EXPECT_EQ(built.error().message(), fmt::format("dependency '{}' not found at {}", c.name, (mods() / c.name).string()));
    }
    // Covers all three cases together: the bad name is refused before game or any other mod is
    // compiled.
    EXPECT_TRUE(m_fake.calls().empty());
    EXPECT_FALSE(fs::exists(m_dir.path() / "other" / "env.ts"));
}

// Candidates are given relative to the mod folder, subfolders included, and env.ts is left out.
// The hint offers assembly/main.ts.
TEST_F(ModTreeTest, MissingEntryNamesTheCandidates) {
    test::write_text(mods() / "game" / "assembly" / "main.ts", "export const a = 1;\n");
    test::write_text(mods() / "game" / "env.ts", "");
    test::write_text(mods() / "game" / "util.ts", "");
    const auto built = build("game", "index.ts");
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message(),
              fmt::format("source not found: {}\nAvailable .ts files: assembly/main.ts, util.ts\nHint: pass entry_file: "
                          "\"assembly/main.ts\" to compile_mod/build_and_test",
                          (mods() / "game" / "index.ts").string()));
}

// The folder exists but is empty, which gives a different error from a dependency whose folder is
// not found.
TEST_F(ModTreeTest, DependencyWithoutEntry) {
    fs::create_directories(mods() / "lib");
    mod("game", "// @deps: lib");
    const auto built = build("game");
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message(),
              fmt::format("no entry file found for dependency 'lib' at {}", (mods() / "lib").string()));
}

TEST_F(ModTreeTest, FailedDependencyEndsTheBuild) {
    mod("lib", "");
    mod("game", "// @deps: lib");
    // Makes the compiler exit with 1. As lib is built first, it takes the failure, its stderr
    // becomes the message, and game never reaches the compiler.
    m_fake.behave({{"exit", 1}, {"stderr", "lib is broken"}});
    const auto built = build("game");
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message(), "Compile failed:\nlib is broken");
    EXPECT_EQ(compiles_of("game"), 0u);
}

// An entry that is a FIFO has no "// @deps:" line to read: its build goes to the compiler at
// once, with no dependencies, as one that cannot be read does. One that is a link to /dev/zero
// leads out of the mod and is refused before anything reads it.
TEST_F(ModTreeTest, AnEntryThatIsNoFileIsNeverWaitedFor) {
    mod("lib", "");
    ASSERT_EQ(::mkfifo((mods() / "lib" / "pipe.ts").c_str(), 0600), 0);
    fs::create_directories(mods() / "pipe");
    // Opening a FIFO for reading blocks until a writer appears, and none ever does, so a build
    // that tried to read this entry would hang instead of failing.
    ASSERT_EQ(::mkfifo((mods() / "pipe" / "main.ts").c_str(), 0600), 0);
    EXPECT_EQ(names(TRY_OR_FAIL(build("pipe"))), (std::vector<std::string>{"pipe"}));
    EXPECT_EQ(compiles_of("lib"), 0u);

    fs::create_directories(mods() / "zero");
    // Reading /dev/zero never reaches an end, so the refusal must come from resolving the path.
    fs::create_symlink("/dev/zero", mods() / "zero" / "main.ts");
    const auto refused = build("zero");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), fmt::format("resolve path within {}: main.ts", (mods() / "zero").string()));

    // A library whose entry is a FIFO builds too, before the mod that names it.
    mod("game", "// @deps: fifolib");
    fs::create_directories(mods() / "fifolib");
    ASSERT_EQ(::mkfifo((mods() / "fifolib" / "main.ts").c_str(), 0600), 0);
    // The search for a library's entry accepts a FIFO, so this does not end in the "no entry file
    // found" error.
    EXPECT_EQ(names(TRY_OR_FAIL(build("game"))), (std::vector<std::string>{"fifolib", "game"}));
}

}  // namespace
}  // namespace quorvane::toolchain
