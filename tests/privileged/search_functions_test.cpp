/*
 * Calls the glob and grep functions through a PrivilegedShell and compares the text that comes
 * back. Fixture tests start from one small tree in the shell's mods folder; helpers add files,
 * pass the pattern through the shell and read the answer. For answers too long to spell out, the
 * test builds the full text itself and expects its first result_scratch_cap bytes. The other tests
 * cover the call time limit, a missing folder and a shell without usable memory.
 */
#include "privileged/search_functions.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_tools/search_tools.h"
#include "privileged_shell.h"
#include "support/test_support.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;
using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;

// Two mods and a loose file in the mods folder, with the files a search must pass over: a
// repository, a build cache, a binary file, a file that is not UTF-8.
class SearchFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The "*" and "**" cases compare complete listings, so anything under "default" would add
        // lines to them. remove_all is no error when the folder is absent.
        fs::remove_all(mods() / "default");
        put("top.txt", "needle top\n");
        // One line ends in "\r\n" and the others in "\n", so a single file shows both line ends.
        put("alpha/main.ts", "let a = 1;\nneedle one\r\nneedle two\n");
        put("alpha/notmain.ts", "x\n");
        put("alpha/src/util.ts", "needle deep\n");
        put("alpha/.git/config", "needle hidden\n");
        put("alpha/.git/HEAD.ts", "needle hidden\n");
        put("alpha/.cache/cached.ts", "needle hidden\n");
        put("beta/main.ts", "needle beta\n");
        // The NUL is the last of the first 1024 bytes, and grep then finds nothing in this file.
        // In late_nul.txt the NUL comes at offset 12 + 1100 = 1112, and the hit on its first line
        // is still reported.
        put("beta/bin.dat", std::string(1023, 'b') + std::string(1, '\0') + "needle binary\n");
        put("beta/late_nul.txt", "needle late\n" + std::string(1100, 'n') + std::string(1, '\0') + "\n");
        // The byte 0xff cannot occur in UTF-8. Grep leaves the file out although "needle" stands
        // before that byte, while glob still lists it.
        put("beta/latin1.txt", "needle \xff\n");
        std::string many;
        // Sixty lines lie between the default of 50 hits and the largest max asked for, 100. They
        // do not contain "needle", so the other grep answers stay short.
        for (int i = 1; i <= 60; ++i) many += fmt::format("manyhit {}\n", i);
        put("gamma/many.txt", many);
    }
    fs::path mods() const { return shell.dir() / "mods"; }
    void put(std::string_view relative, std::string_view content) {
        const fs::path file = mods() / relative;
        fs::create_directories(file.parent_path());
        test::write_text(file, content);
    }
    std::string glob(std::string_view pattern) { return shell.text("build", "glob", shell.put(pattern)); }
    std::string grep(std::string_view pattern, int32_t max) {
        // The pattern's arguments come first and max goes last, the order grep takes them in.
        auto args = shell.put(pattern);
        args.push_back(max);
        return shell.text("build", "grep", args);
    }

    // GoogleTest builds a new fixture object for each test, so no test works with the shell of
    // another.
    PrivilegedShell shell;
};

// A pattern has to cover the whole path below the mods folder: "main.ts" finds nothing because
// those files lie one folder down, and "*" does not cross a '/'. Dot folders stay out even when
// the pattern spells ".git". Names are joined by line breaks, with none after the last.
TEST_F(SearchFunctionsTest, GlobMatchesWholeRelativePathsAndNeverDotNames) {
    struct Case {
        std::string_view pattern;
        std::string_view answer;
    };
    const Case cases[] = {
        {"*", "top.txt"},
        {"**/*.ts", "alpha/main.ts\nalpha/notmain.ts\nalpha/src/util.ts\nbeta/main.ts"},
        // The '/' after "**" is absorbed, so notmain.ts matches too.
        {"**/main.ts", "alpha/main.ts\nalpha/notmain.ts\nbeta/main.ts"},
        {"alpha/?ain.ts", "alpha/main.ts"},
        {"alpha/*", "alpha/main.ts\nalpha/notmain.ts"},
        {"**", "alpha/main.ts\nalpha/notmain.ts\nalpha/src/util.ts\nbeta/bin.dat\nbeta/late_nul.txt\nbeta/latin1.txt\n"
               "beta/main.ts\ngamma/many.txt\ntop.txt"},
        {"**/config", "No files matching: **/config"},
        {"**/.git/*", "No files matching: **/.git/*"},
        {"main.ts", "No files matching: main.ts"},
        {"", "No files matching: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(glob(c.pattern), c.answer);
    }
}

TEST_F(SearchFunctionsTest, GrepAnswersHitsInPathOrderEachLineEnded) {
    // Hits are ordered by path, then by line number. Unlike a glob answer, the last hit has its
    // line break too; the "No matches" text has none.
    const std::string all =
        "alpha/main.ts:2: needle one\nalpha/main.ts:3: needle two\nalpha/src/util.ts:1: needle deep\n"
        "beta/late_nul.txt:1: needle late\nbeta/main.ts:1: needle beta\ntop.txt:1: needle top\n";
    struct Case {
        std::string_view pattern;
        int32_t max;
        std::string answer;
    };
    // A max of zero or less selects the default instead of no hits, and six hits fit in it. An
    // empty pattern is answered as not found; it does not match every line.
    const Case cases[] = {
        {"needle", 0, all},
        {"needle", -1, all},
        {"needle", 1000000, all},
        {"needle", 1, "alpha/main.ts:2: needle one\n"},
        {"needle", 2, "alpha/main.ts:2: needle one\nalpha/main.ts:3: needle two\n"},
        // The "\r" of a "\r\n" line end is not part of the line.
        {"one\r", 0, "No matches for: one\r"},
        {"needle one", 0, "alpha/main.ts:2: needle one\n"},
        {"needle binary", 0, "No matches for: needle binary"},
        {"needle hidden", 0, "No matches for: needle hidden"},
        {"Needle", 0, "No matches for: Needle"},
        {"", 0, "No matches for: "},
        {"", 5, "No matches for: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pattern << " max " << c.max);
        EXPECT_EQ(grep(c.pattern, c.max), c.answer);
    }
}

TEST_F(SearchFunctionsTest, GrepGivesFiftyHitsUnlessAskedForMore) {
    // Each hit ends in one line break, so counting those counts the hits.
    auto lines = [](const std::string& answer) { return std::count(answer.begin(), answer.end(), '\n'); };
    struct Case {
        int32_t max;
        long hits;
    };
    // The third max is the smallest int32_t, written as a subtraction because the literal
    // 2147483648 does not fit in an int. A max of 100 yields 60, as the file has no more lines.
    const Case cases[] = {{0, 50}, {-1, 50}, {-2147483647 - 1, 50}, {1, 1}, {55, 55}, {100, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        const std::string answer = grep("manyhit", c.max);
        EXPECT_EQ(lines(answer), c.hits);
        EXPECT_TRUE(answer.starts_with("gamma/many.txt:1: manyhit 1\n"));
        EXPECT_TRUE(answer.ends_with(fmt::format("gamma/many.txt:{}: manyhit {}\n", c.hits, c.hits)));
    }
}

TEST_F(SearchFunctionsTest, AGrepPastTheResultAreaIsTheWholeAnswerCut) {
    // 50,000 hits over five files of a mod of their own.
    for (int file = 0; file < 5; ++file) {
        std::string text;
        for (int i = 0; i < 10000; ++i) text += fmt::format("wanted {} of file {}\n", i, file);
        put(fmt::format("huge/part{}.txt", file), text);
    }
    // The expected text comes from the same search called directly, so this test checks the
    // formatting and the cut, not the matching. The max of 60000 lies above the 50,000 hits and
    // removes none.
    std::string whole;
    for (const auto& hit : agent_tools::grep_mod_files(mods(), "wanted", 60000))
        whole += fmt::format("{}:{}: {}\n", hit.path, hit.line, hit.text);
    // That is 2,000,000 bytes. The first hit of a file takes 37 bytes, but one with four-digit
    // numbers takes 43, which lifts the average over 40.
    ASSERT_GT(whole.size(), 40u * 50000);
    const std::string answer = grep("wanted", 60000);
    EXPECT_EQ(answer.size(), result_scratch_cap);
    EXPECT_EQ(answer, whole.substr(0, result_scratch_cap));
    // The answer ends inside a line: the cut is by bytes.
    EXPECT_FALSE(answer.ends_with('\n'));
}

TEST_F(SearchFunctionsTest, ALongGlobIsCutToTheResultArea) {
    for (int i = 0; i < 1500; ++i) put(fmt::format("wide/file_{:04}.ts", i), "");
    std::string whole;
    // Padding to four digits makes name order equal number order. Each name has 17 bytes, so the
    // full text is 1500 * 17 + 1499 = 26,999 bytes.
    for (int i = 0; i < 1500; ++i) whole += fmt::format("{}wide/file_{:04}.ts", i ? "\n" : "", i);
    EXPECT_EQ(glob("wide/*"), whole.substr(0, result_scratch_cap));
}

// Walking and reading ten thousand files takes far longer than the limit: the shell is not
// stopped. The limit leaves the shell's own part of each call room on a busy machine.
TEST_F(SearchFunctionsTest, WalkingTheDiskDoesNotCountAgainstTheShellsCallLimit) {
    for (int i = 0; i < 10000; ++i) put(fmt::format("crowd/f{:05}.txt", i), "nothing to see\n");
    ASSERT_OK(shell.store().set_call_limit(std::chrono::milliseconds(20)));
    EXPECT_TRUE(glob("crowd/**").starts_with("crowd/f00000.txt\ncrowd/f00001.txt\n"));
    // With no hit to end the search early, grep has to go through all the files.
    EXPECT_EQ(grep("absent from every file", 0), "No matches for: absent from every file");
}

TEST_F(SearchFunctionsTest, AMissingModsFolderFindsNothing) {
    fs::remove_all(mods());
    EXPECT_EQ(glob("**"), "No files matching: **");
    EXPECT_EQ(grep("needle", 0), "No matches for: needle");
}

TEST(SearchFunctions, WithoutAUsableMemoryAnswerZero) {
    for (ShellMemory memory : {ShellMemory::None, ShellMemory::Shared, ShellMemory::ZeroPages}) {
        SCOPED_TRACE(static_cast<int>(memory));
        PrivilegedShell shell(memory);
        // The raw result is read with word, because text needs a memory to read the answer from.
        // In the grep call the 5 is max.
        EXPECT_EQ(shell.word("build", "glob", {0, 0}), 0);
        EXPECT_EQ(shell.word("build", "grep", {0, 0, 5}), 0);
    }
}

}  // namespace
}  // namespace quorvane::privileged
