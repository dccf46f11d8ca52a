/*
 * Checks how a mod's build command is read and confined before the compiler sees it. The functions
 * under test take an argument list or a mod folder and answer with rewritten flags, an output
 * path, an entry file or an error text. Tables of inputs and exact expected results drive them,
 * with temporary folders where the answer depends on files. Together they cover the route from the
 * `build` script in package.json to the place where the compiled module lands.
 */
#include "toolchain/build_args.h"

#include "support/test_support.h"
#include "toolchain/project_paths.h"

namespace quorvane::toolchain {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Optimisation flags in any spelling are dropped, together with a value that stands as a word of
// its own, and one fixed pair is appended. So `--shrinkLevel 2 a.ts -Oz` keeps just `a.ts` before
// the appended four words. The match on `-O` is case-sensitive: `-o x.wasm` is the output and
// stays.
TEST(ForceOptFlags, ReplacesEveryLevel) {
    struct Case {
        Args in;
        Args out;
    };
    const Case cases[] = {
        {{"a.ts", "-O3", "--shrinkLevel=2"}, {"a.ts", "--optimizeLevel", "1", "--shrinkLevel", "0"}},
        {{"a.ts", "--optimize", "--optimizeLevel", "3"}, {"a.ts", "--optimizeLevel", "1", "--shrinkLevel", "0"}},
        {{"--shrinkLevel", "2", "a.ts", "-Oz"}, {"a.ts", "--optimizeLevel", "1", "--shrinkLevel", "0"}},
        {{"a.ts", "-o", "x.wasm"}, {"a.ts", "-o", "x.wasm", "--optimizeLevel", "1", "--shrinkLevel", "0"}},
    };
    // A copy of each case, because force_opt_flags edits the list in place and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.in, " ")));
        force_opt_flags(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

// Both spellings of the option are read, with the value as the next word or, for --outFile, after
// `=`. A flag at the end of the list has no value and counts as no output.
TEST(FindOutFileArg, ReadsEveryForm) {
    struct Case {
        Args args;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {{"a.ts", "--outFile", "b.wasm"}, "b.wasm"}, {{"a.ts", "-o", "c.wasm"}, "c.wasm"},
        {{"a.ts", "--outFile=d.wasm"}, "d.wasm"},    {{"a.ts", "--outFile"}, std::nullopt},
        {{"a.ts"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        EXPECT_EQ(find_out_file_arg(c.args), c.out);
    }
}

TEST(CheckBuildScript, AllowsOnlyConfinedLists) {
    test::TempDir dir;
    // With objects/ and refs/ in place, a file named HEAD would complete the layout of a git
    // repository. The last case depends on both folders being there.
    fs::create_directories(dir.path() / "objects");
    fs::create_directories(dir.path() / "refs");
    struct Case {
        Args args;
        std::string error;   // empty: accepted
    };
    // The first list is accepted whole; each other one has a single offending word, and the
    // message names it. In `--outFile --transform` the second word is taken as an option, not as a
    // file name, so the complaint is about the missing value. `.GIT` is refused like `.git`,
    // whatever its case, and quoted as it was written.
    const Case cases[] = {
        {{"assembly/main.ts", "--outFile", "build/mod.wasm", "--runtime", "stub", "-O3", "--importMemory",
          "--memoryBase=16777216", "--enable", "simd", "--textFile", "build/mod.wat"},
         ""},
        {{"assembly/main.ts", "--outFile", "build/mod.wasm", "--wasm", "x.wasm"}, "'--wasm' is not allowed"},
        {{"assembly/main.ts", "--outFile", "build/mod.wasm", "--target=release"}, "'--target' is not allowed"},
        {{"assembly/main.ts", "--outFile", "build/mod.wasm", "--use", "abort=x"}, "'--use' is not allowed"},
        {{"assembly/main.ts", "--outFile", "build/mod.wasm", "--runtime"}, "'--runtime' needs a value"},
        {{"assembly/main.ts", "--outFile", "--transform"}, "'--outFile' needs a value"},
        {{"assembly/main.ts", "-t", "../x.wat", "-o", "x.wasm"}, "'../x.wat' lies outside the package folder"},
        {{"/abs/main.ts", "-o", "x.wasm"}, "'/abs/main.ts' lies outside the package folder"},
        // Outputs keep out of git's files: a text output over .git/config would be git's config.
        {{"main.ts", "-o", "x.wasm", "--textFile", ".git/config"},
         "'--textFile' .git/config: '.git' not allowed in paths: .git/config. The history changes only by commits "
         "(git_commit)."},
        {{"main.ts", "--outFile=.GIT/hooks/pre-commit"},
         "'--outFile' .GIT/hooks/pre-commit: '.git' not allowed in paths: .GIT/hooks/pre-commit. The history changes "
         "only by commits (git_commit)."},
        {{"main.ts", "-o", "x.wasm", "-t", "sub/.git"},
         "'-t' sub/.git: '.git' not allowed in paths: sub/.git. The history changes only by commits (git_commit)."},
        {{"main.ts", "-o", "x.wasm", "--textFile", "HEAD"},
         "'--textFile' HEAD: 'HEAD' not allowed: it would lay out the mod's folder as a git repository (HEAD beside "
         "objects/ and refs/), whose config git would obey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const auto checked = check_build_script(c.args, dir.path());
        // An accepted list compares as the empty text, so one comparison covers both outcomes and
        // a wrong refusal shows its message.
        EXPECT_EQ(checked.ok() ? "" : checked.error().message(), c.error);
    }
}

TEST(ResolveModPath, ConfinesToTheRoot) {
    test::TempDir dir;
    // Canonical, so that the prefix check and the path in the last case's message hold even where
    // the temporary folder is itself reached through a link.
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "game");
    // Gives the cases a path with nothing wrong in its spelling, `out/etc/passwd`, that still
    // leaves the mod once the link is followed.
    fs::create_directory_symlink("/", root / "game" / "out");
    struct Case {
        std::string_view rel;
        std::string error;   // empty: resolves inside
    };
    // The spelling is judged component by component: `a/..` is refused, while `a/...ts` is an
    // ordinary name. The NUL case gives its length, 6, because a view made from the literal alone
    // would end at the NUL. In `caf\xc3.ts` the byte C3 opens a two-byte UTF-8 sequence that the
    // dot cannot complete. For `/` there is no file name to suggest, so its message ends earlier.
    const Case cases[] = {
        {"main.ts", ""},
        {"./a/b.ts", ""},
        {"a/...ts", ""},
        {"", ""},
        {"../x.ts", "'..' not allowed in paths: ../x.ts"},
        {"a/..", "'..' not allowed in paths: a/.."},
        {"/etc/passwd", "absolute paths not allowed. All file paths must be relative to the mod root. Try using just "
                        "the relative path, e.g. \"passwd\"."},
        {"/", "absolute paths not allowed. All file paths must be relative to the mod root."},
        {"./../x.ts", "'..' not allowed in paths: ./../x.ts"},
        {"a\\..\\x.ts", "backslashes not allowed in paths. Use '/' as the separator."},
        {"\\etc\\passwd", "backslashes not allowed in paths. Use '/' as the separator."},
        {"C:/x.ts", "drive letters not allowed in paths. All file paths must be relative to the mod root."},
        {"c:x.ts", "drive letters not allowed in paths. All file paths must be relative to the mod root."},
        {std::string_view("a\0b.ts", 6), "NUL bytes not allowed in paths"},
        {"caf\xc3.ts", "paths must be valid UTF-8"},
        {"a//b.ts", ""},
        {"out/etc/passwd", fmt::format("resolve path within {}: out/etc/passwd", (root / "game").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        const auto resolved = resolve_mod_path(root / "game", c.rel);
        EXPECT_EQ(resolved.ok() ? "" : resolved.error().message(), c.error);
        if (resolved.ok()) {
            EXPECT_TRUE(resolved->string().starts_with((root / "game").string()));
        }
    }
}

// The script must begin with `asc ` or `npx asc `, in lower case and with a real space, though
// leading blanks are skipped. Anything else, including a number or broken JSON, gives an empty
// list and no error.
TEST(ParseBuildScript, TakesOnlyAnAscLine) {
    test::TempDir dir;
    struct Case {
        std::string json;
        Args args;
    };
    // Words are split at runs of blanks and tabs, so the first script gives three arguments.
    // Quotes mean nothing to the split: `"a b.ts"` becomes two words that keep their quote marks.
    const Case cases[] = {
        {R"({"scripts":{"build":"  asc a.ts  --outFile\tb.wasm "}})", {"a.ts", "--outFile", "b.wasm"}},
        {R"({"scripts":{"build":"npx asc a.ts"}})", {"a.ts"}},
        {R"({"scripts":{"build":"ASC a.ts"}})", {}},
        {R"({"scripts":{"build":"asc\ta.ts"}})", {}},
        {R"({"scripts":{"build":"asc \"a b.ts\""}})", {"\"a", "b.ts\""}},
        {R"({"scripts":{"build":7}})", {}},
        {R"({"scripts":)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        test::write_text(dir.path() / "package.json", c.json);
        EXPECT_EQ(parse_build_script(dir.path()), c.args);
    }
    // A missing package.json looks the same to the caller as one whose script is not an asc line.
    fs::remove(dir.path() / "package.json");
    EXPECT_EQ(parse_build_script(dir.path()), Args{});
}

// The files are added from the least preferred to the most preferred, so each new one has to win
// over those already there.
TEST(FindEntryFile, PrefersMainThenScriptThenAssembly) {
    test::TempDir dir;
    const fs::path mod = dir.path();
    EXPECT_EQ(find_entry_file(mod), std::nullopt);
    test::write_text(mod / "assembly" / "main.ts", "");
    EXPECT_EQ(find_entry_file(mod), "assembly/main.ts");
    // The script's entry is returned as it is spelled, with its leading `./`.
    test::write_text(mod / "package.json", R"({"scripts":{"build":"asc ./src/game.ts --outFile b.wasm"}})");
    test::write_text(mod / "src" / "game.ts", "");
    EXPECT_EQ(find_entry_file(mod), "./src/game.ts");
    test::write_text(mod / "main.ts", "");
    EXPECT_EQ(find_entry_file(mod), "main.ts");
}

TEST(FindWasmOutput, NamesWhereTheCompilerWritesTheModule) {
    struct Case {
        std::string name;
        std::optional<std::string> package;  // the root's package.json
        std::string entry;
        std::string output;
    };
    // The script counts when package.json lies in the entry's folder or one above it. For
    // assembly/main.ts the root is one above, so its -o holds; for a/b/main.ts the search ends at
    // a/, and the output falls back to the entry's name with .wasm. The same fallback serves a
    // flag without a value and a script that does not run asc. An entry without a file name gets
    // main.wasm.
    const Case cases[] = {
        {"--outFile", R"({"scripts":{"build":"asc main.ts --outFile build/game.wasm"}})", "main.ts", "build/game.wasm"},
        {"-o", R"({"scripts":{"build":"npx asc main.ts -o out/x.wasm --optimize"}})", "main.ts", "out/x.wasm"},
        {"--outFile=", R"({"scripts":{"build":"asc main.ts --outFile=y.wasm"}})", "main.ts", "y.wasm"},
        {"a trailing --outFile", R"({"scripts":{"build":"asc main.ts --outFile"}})", "main.ts", "main.wasm"},
        {"another program", R"({"scripts":{"build":"tsc main.ts --outFile z.wasm"}})", "assembly/main.ts",
         "assembly/main.wasm"},
        {"no package.json", std::nullopt, "assembly/main.ts", "assembly/main.wasm"},
        {"the root's script for a nested entry", R"({"scripts":{"build":"asc assembly/main.ts -o build/m.wasm"}})",
         "assembly/main.ts", "build/m.wasm"},
        {"two folders down is out of its reach", R"({"scripts":{"build":"asc a/b/main.ts -o m.wasm"}})", "a/b/main.ts",
         "a/b/main.wasm"},
        {"no file name", std::nullopt, "src/", "src/main.wasm"},
        {"an absolute entry", R"({"scripts":{"build":"asc main.ts -o m.wasm"}})", "/elsewhere/game.ts",
         "/elsewhere/game.wasm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own for each case, so that no package.json from an earlier case answers
        // for one that has none.
        test::TempDir dir;
        if (c.package) test::write_text(dir.path() / "package.json", *c.package);
        EXPECT_EQ(find_wasm_output(dir.path(), c.entry), c.output);
    }
    // A package.json beside the entry is the compiler's, and its output lies beside it.
    test::TempDir dir;
    // Both package.json files name an output, so the result tells which was used. From
    // game/src/main.ts the one in game/ is a folder up; from game/main.ts it is beside the entry
    // and comes before the root's. The path returned is relative to the root in both calls, hence
    // the game/ in front.
    test::write_text(dir.path() / "package.json", R"({"scripts":{"build":"asc main.ts -o root.wasm"}})");
    test::write_text(dir.path() / "game" / "package.json", R"({"scripts":{"build":"asc src/main.ts -o out.wasm"}})");
    EXPECT_EQ(find_wasm_output(dir.path(), "game/src/main.ts"), "game/out.wasm");
    EXPECT_EQ(find_wasm_output(dir.path(), "game/main.ts"), "game/out.wasm");
}

}  // namespace
}  // namespace quorvane::toolchain
