/*
 * Checks searching and editing inside the active mod against real files, links, a pipe and folder
 * permissions. The tests write files with put(), call the tool through run() and compare the exact
 * answer, and for edits the file's content too. Grep answers are split by hit_lines() so that the
 * count line and the hits can be checked apart. grep_mod_files and edit_diff_preview are also
 * called directly, to see the early stop and the line format without the tool around them. The
 * tables pin the limits: how many hits or paths are shown, how long a line may be, and which
 * argument types count as missing.
 */
#include "agent_tools/search_tools.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/scripted_turn.h"

namespace quorvane::agent_tools {
namespace {

using namespace agent::scripted;

class SearchToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = make_state(m_dir.path(), custom_provider());
        m_state->active_target = {agent::TargetKind::Mod, "pong"};
        fs::create_directories(target());
    }
    fs::path mods() const { return m_state->mods_dir; }
    fs::path target() const { return mods() / "pong"; }
    std::string run(std::string_view name, const json& args) {
        return execute_tool(*m_state, name, args, mods(), m_settings).text;
    }
    void put(std::string_view relative, std::string_view content) {
        const fs::path file = target() / relative;
        fs::create_directories(file.parent_path());
        test::write_text(file, content);
    }
    // The hits of a grep result, without its count line.
    static std::vector<std::string> hit_lines(const std::string& result) {
        // Reading starts at the first newline, which skips the count line: "2 matches:\na:1:
        // x\nb:1: x\n" gives two entries. The test at + 1 < size stops at the final newline
        // instead of adding an empty entry, and a one-line answer such as "No matches for: x"
        // gives none.
        std::vector<std::string> lines;
        size_t at = result.find('\n');
        while (at != std::string::npos && at + 1 < result.size()) {
            const size_t end = result.find('\n', at + 1);
            lines.push_back(result.substr(at + 1, end - at - 1));
            at = end;
        }
        return lines;
    }

    test::TempDir m_dir;
    std::unique_ptr<agent::AgentState> m_state;
    ToolSettings m_settings;
};

TEST_F(SearchToolsTest, GrepHoldsMaxHitsToACountUpTo500) {
    // 600 matching lines lie above the ceiling of 500, so the "huge" case shows the ceiling and
    // not the end of the file.
    std::string many;
    for (int i = 0; i < 600; ++i) many += "hit " + std::to_string(i) + "\n";
    put("many.txt", many);
    struct Case {
        std::string label;
        json args;
        std::string head;
    };
    // Zero is a valid count and finds nothing. A string, a negative number and 20.0 are not counts
    // and give the default of 50; 20.0 is refused because JSON holds it as a floating-point value,
    // though it is whole.
    const Case cases[] = {
        {"zero", {{"pattern", "hit"}, {"max_hits", 0}}, "No matches for: hit"},
        {"huge", {{"pattern", "hit"}, {"max_hits", 10000}}, "500 matches:\n"},
        {"ten", {{"pattern", "hit"}, {"max_hits", 10}}, "10 matches:\n"},
        {"string", {{"pattern", "hit"}, {"max_hits", "20"}}, "50 matches:\n"},
        {"negative", {{"pattern", "hit"}, {"max_hits", -5}}, "50 matches:\n"},
        {"fraction", {{"pattern", "hit"}, {"max_hits", 20.0}}, "50 matches:\n"},
        {"missing", {{"pattern", "hit"}}, "50 matches:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string result = run("grep", c.args);
        EXPECT_TRUE(result.starts_with(c.head)) << result.substr(0, 200);
    }
    EXPECT_EQ(run("grep", {{"pattern", ""}}), "Error: empty pattern");
    EXPECT_EQ(run("grep", {{"pattern", 5}}), "Error: empty pattern");
    // The file does contain "hit 1" followed by a line with "hit", but lines are searched one at a
    // time, so a pattern with a newline in it finds nothing.
    EXPECT_EQ(run("grep", {{"pattern", "hit 1\nhit"}}), "No matches for: hit 1\nhit");
    const std::string ten = run("grep", {{"pattern", "hit"}, {"max_hits", 10}});
    EXPECT_EQ(hit_lines(ten).front(), "many.txt:1: hit 0");
    EXPECT_EQ(hit_lines(ten).back(), "many.txt:10: hit 9");
    EXPECT_TRUE(ten.ends_with("\n"));
}

TEST_F(SearchToolsTest, GrepSkipsBinaryAndBrokenTextByTheirBytes) {
    auto with_byte_at = [](size_t at, char byte) {
        std::string text(2000, 'x');
        text.replace(0, 6, "needle");
        // The newlines keep the lines at 100 bytes, so the first is "needle" and 94 x. The special
        // byte goes in last, and at 1000, 1500 and 1700 it replaces a newline.
        for (size_t i = 100; i < text.size(); i += 100) text[i] = '\n';
        text[at] = byte;
        return text;
    };
    // The four files find the edge of the binary check. A zero byte at offset 1000 or 1023 lies in
    // the first 1024 bytes and hides the file; at 1024 or 1500 it does not.
    put("nul_at_1000.txt", with_byte_at(1000, '\0'));
    put("nul_at_1023.txt", with_byte_at(1023, '\0'));
    put("nul_at_1024.txt", with_byte_at(1024, '\0'));
    put("nul_at_1500.txt", with_byte_at(1500, '\0'));
    // Broken UTF-8 hides the file even at offset 1700, past the range in which a zero byte counts.
    put("bad_utf8.txt", with_byte_at(1700, '\xff'));
    put("good_utf8.txt", "needle caf\xc3\xa9\n");
    EXPECT_EQ(hit_lines(run("grep", {{"pattern", "needle"}})),
              (std::vector<std::string>{"good_utf8.txt:1: needle caf\xc3\xa9",
                                        "nul_at_1024.txt:1: needle" + std::string(94, 'x'),
                                        "nul_at_1500.txt:1: needle" + std::string(94, 'x')}));
}

TEST_F(SearchToolsTest, GrepReadsLinesAsTheModelSeesThem) {
    // "\r\n" ends a line and is no part of it, which is why "first\r" finds nothing below. A lone
    // "\r" does not end a line, so the third line holds both halves.
    put("crlf.ts", "first\r\nsecond line\r\nthird\rstill third\n");
    // 6 + 1990 + 2 + 4 bytes make 2002. The first 1000 are shown, which are "start " and 994 y,
    // and the note gives the full length.
    put("long.ts", "start " + std::string(1990, 'y') + "\xc3\xa9" + " end\n");
    put(".git/config", "second line\n");
    put(".env", "second line\n");
    put(".hidden/x.ts", "second line\n");
    // These three fix the order of the hits. As plain strings "a-b" would sort before "a/x",
    // because '-' is below '/'. The expected list has a/ first, so paths are compared folder by
    // folder.
    put("a/x.ts", "second line\n");
    put("a-b/x.ts", "second line\n");
    put("a/z/y.ts", "second line\n");
    // Opening a pipe for reading waits for a writer, and there is none, so a grep that tried to
    // read this entry would hang the test.
    ASSERT_EQ(::mkfifo((target() / "pipe.ts").c_str(), 0600), 0);
    fs::create_directories(m_dir.path() / "outside");
    test::write_text(m_dir.path() / "outside" / "secret.ts", "second line\n");
    // One link to a folder and one to a file, both leading out of the mod. The hits below contain
    // neither, so links are not followed.
    fs::create_directory_symlink(m_dir.path() / "outside", target() / "linked");
    fs::create_symlink(m_dir.path() / "outside" / "secret.ts", target() / "linked.ts");

    EXPECT_EQ(hit_lines(run("grep", {{"pattern", "second line"}})),
              (std::vector<std::string>{"a/x.ts:1: second line", "a/z/y.ts:1: second line", "a-b/x.ts:1: second line",
                                        "crlf.ts:2: second line"}));
    EXPECT_EQ(hit_lines(run("grep", {{"pattern", "third\rstill"}})),
              (std::vector<std::string>{"crlf.ts:3: third\rstill third"}));
    EXPECT_EQ(run("grep", {{"pattern", "first\r"}}), "No matches for: first\r");

    const std::vector<std::string> cut = hit_lines(run("grep", {{"pattern", "start"}}));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0], "long.ts:1: start " + std::string(994, 'y') + " [cut; 2002 bytes]");
}

TEST_F(SearchToolsTest, GrepModFilesEndsWhereItsCallerHasEnough) {
    put("a.ts", "x1\nx2\nx3\n");
    put("b.ts", "x4\nx5\n");
    struct Case {
        size_t enough_after;
        uint64_t max_hits;
        size_t found;
    };
    // There are five hits in all. With 9 the callback is never satisfied and the files run out at
    // 5. In the last case max_hits of 2 ends the search before the callback has its 4.
    const Case cases[] = {{1, 50, 1}, {3, 50, 3}, {4, 50, 4}, {9, 50, 5}, {4, 2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enough_after << " of " << c.max_hits);
        std::vector<std::string> seen;
        const auto hits = grep_mod_files(target(), "x", c.max_hits, [&](const GrepHit& hit) {
            seen.push_back(fmt::format("{}:{}", hit.path, hit.line));
            // Returning true ends the search, but the hit just passed in still belongs to the
            // result, so found and seen must be equal.
            return seen.size() >= c.enough_after;
        });
        std::vector<std::string> found;
        for (const auto& hit : hits) found.push_back(fmt::format("{}:{}", hit.path, hit.line));
        EXPECT_EQ(found, seen);
        EXPECT_EQ(found.size(), c.found);
    }
}

TEST_F(SearchToolsTest, GrepCutsALongLineOnACharacterBoundary) {
    // The character é sits across bytes 999 and 1000 of the line.
    put("mark.ts", std::string(999, 'k') + "\xc3\xa9" + std::string(1000, 'k') + "\n");
    const std::vector<std::string> cut = hit_lines(run("grep", {{"pattern", "kkk"}}));
    ASSERT_EQ(cut.size(), 1u);
    // A cut at 1000 bytes would split the é, so it moves back to 999. The full length is 999 + 2 +
    // 1000 = 2001.
    EXPECT_EQ(cut[0], "mark.ts:1: " + std::string(999, 'k') + " [cut; 2001 bytes]");
}

TEST_F(SearchToolsTest, GlobMatchesWholeRelativePaths) {
    for (std::string_view file : {"main.ts", "Main.ts", "a.ts", "ab.ts", "assembly/index.ts", "assembly/deep/b.ts",
                                  "assembly/b.ts", "notes.md", ".git/HEAD.ts"})
        put(file, "x");
    fs::create_directories(m_dir.path() / "outside");
    test::write_text(m_dir.path() / "outside" / "far.ts", "x");
    fs::create_directory_symlink(m_dir.path() / "outside", target() / "out");
    struct Case {
        std::string pattern;
        std::string result;
    };
    const Case cases[] = {
        {"*.ts", "Matches (4):\nMain.ts\na.ts\nab.ts\nmain.ts"},
        {"**/*.ts", "Matches (7):\nMain.ts\na.ts\nab.ts\nassembly/b.ts\nassembly/deep/b.ts\nassembly/index.ts\nmain.ts"},
        {"assembly/*.ts", "Matches (2):\nassembly/b.ts\nassembly/index.ts"},
        {"**/b.ts", "Matches (3):\nab.ts\nassembly/b.ts\nassembly/deep/b.ts"},
        {"?.ts", "Matches (1):\na.ts"},
        {"out/*", "No files matching: out/*"},
        {"*.rs", "No files matching: *.rs"},
        {"", "Error: empty pattern"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(run("glob", {{"pattern", c.pattern}}), c.result);
    }
}

TEST_F(SearchToolsTest, GlobListsAThousandPathsAndCountsThemAll) {
    // The zero padding makes path order equal to number order. The first thousand therefore end at
    // 0999, and the header still counts all 1200.
    for (int i = 0; i < 1200; ++i) put(fmt::format("f/{:04}.ts", i), "");
    const std::string result = run("glob", {{"pattern", "**/*.ts"}});
    EXPECT_TRUE(result.starts_with("Matches (1200):\nf/0000.ts\n")) << result.substr(0, 100);
    EXPECT_TRUE(result.ends_with("\nf/0999.ts\n[200 more not shown]")) << result.substr(result.size() - 100);
}

TEST_F(SearchToolsTest, EditReplacesExactlyWhatItSays) {
    struct Case {
        std::string label;
        std::string before;
        json args;
        std::string result;
        std::string after;
    };
    const std::string twice_error = "Error: old_string matches 2 times in " + (target() / "m.ts").string() +
                                    ". \u2014 pass replace_all=true or add more context";
    // The string "true" does not switch replace_all on. Matches do not overlap, so "aa" occurs
    // once in "aaa" and leaves "ba". A missing new_string deletes the text. Line endings are
    // compared as they are: an old_string with "\n" does not match a "\r\n" file, and replacing
    // only "two" leaves the "\r\n" around it in place.
    const Case cases[] = {
        {"two without replace_all", "red red", {{"old_string", "red"}, {"new_string", "blue"}}, twice_error, "red red"},
        {"two with replace_all string", "red red", {{"old_string", "red"}, {"new_string", "blue"}, {"replace_all", "true"}},
         twice_error, "red red"},
        {"two with replace_all", "red red", {{"old_string", "red"}, {"new_string", "blue"}, {"replace_all", true}},
         "Edited m.ts (2 replacements):\n- red\n+ blue\n", "blue blue"},
        {"one with replace_all", "red green", {{"old_string", "red"}, {"new_string", "blue"}, {"replace_all", true}},
         "Edited m.ts (1 replacement):\n- red\n+ blue\n", "blue green"},
        {"overlapping", "aaa", {{"old_string", "aa"}, {"new_string", "b"}}, "Edited m.ts (1 replacement):\n- aa\n+ b\n",
         "ba"},
        {"delete", "keep\ndrop this\nkeep\n", {{"old_string", "drop this\n"}},
         "Edited m.ts (1 replacement):\n- drop this\n", "keep\nkeep\n"},
        {"lines", "a\nb\nc\n", {{"old_string", "a\nb"}, {"new_string", "x\ny\nz"}},
         "Edited m.ts (1 replacement):\n- a\n- b\n+ x\n+ y\n+ z\n", "x\ny\nz\nc\n"},
        {"crlf file, lf old_string", "one\r\ntwo\r\n", {{"old_string", "one\ntwo"}, {"new_string", "x"}},
         "Error: old_string not found in " + (target() / "m.ts").string(), "one\r\ntwo\r\n"},
        {"crlf kept around", "one\r\ntwo\r\n", {{"old_string", "two"}, {"new_string", "2"}},
         "Edited m.ts (1 replacement):\n- two\n+ 2\n", "one\r\n2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The file is written anew for each case, so an edit from one case cannot affect the next.
        put("m.ts", c.before);
        json args = c.args;
        args["path"] = "m.ts";
        EXPECT_EQ(run("edit_file", args), c.result);
        EXPECT_EQ(test::read_text(target() / "m.ts"), c.after);
    }
}

TEST_F(SearchToolsTest, EditRefusesBeforeTouchingAnything) {
    const std::string empty_old =
        "Error: old_string cannot be empty. edit_file requires three parameters: path (file to edit), old_string "
        "(exact text to find), new_string (replacement text). Read the file first, then copy the exact substring you "
        "want to replace into old_string.";
    // The empty old_string is reported before the path is looked at, since the first and third
    // calls have no path at all. A number in old_string counts as empty.
    EXPECT_EQ(run("edit_file", json::object()), empty_old);
    EXPECT_EQ(run("edit_file", {{"path", "m.ts"}, {"old_string", ""}}), empty_old);
    EXPECT_EQ(run("edit_file", {{"old_string", 7}}), empty_old);
    // rfind with position 0 can match only at the very start, so this checks the beginning of the
    // message and leaves the rest open.
    EXPECT_EQ(run("edit_file", {{"path", "/etc/passwd"}, {"old_string", "root"}}).rfind("Error: absolute paths not allowed", 0),
              0u);
    EXPECT_EQ(run("edit_file", {{"path", "../x.ts"}, {"old_string", "x"}}), "Error: '..' not allowed in paths: ../x.ts");
    const std::string missing = run("edit_file", {{"path", "none.ts"}, {"old_string", "x"}});
    EXPECT_EQ(missing, "Error: read " + (target() / "none.ts").string() + ": No such file or directory");
    fs::create_directories(target() / "folder");
    EXPECT_EQ(run("edit_file", {{"path", "folder"}, {"old_string", "x"}}),
              "Error: read " + (target() / "folder").string() + ": Is a directory");
    // A lone 0xff byte is not valid UTF-8, so the edit is refused although "x" is in the file.
    put("bad.ts", "x\xff");
    EXPECT_EQ(run("edit_file", {{"path", "bad.ts"}, {"old_string", "x"}}),
              "Error: read " + (target() / "bad.ts").string() + ": stream did not contain valid UTF-8");
}

TEST_F(SearchToolsTest, EditInAReadOnlyFolderReportsTheWriteAndKeepsTheFile) {
    put("lock/m.ts", "red");
    // The child further down runs as another user and must be able to pass through every folder
    // from the temp root to lock. 0755 allows that, whatever mode the folders were created with.
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    for (fs::path p = target(); p != m_dir.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    ::chmod((target() / "lock" / "m.ts").c_str(), 0644);
    // 0555 allows reading and entering the folder but not creating or replacing an entry in it, so
    // the read succeeds and the write fails.
    ASSERT_EQ(::chmod((target() / "lock").c_str(), 0555), 0);
    std::string result;
    if (::geteuid() != 0) {
        result = run("edit_file", {{"path", "lock/m.ts"}, {"old_string", "red"}, {"new_string", "blue"}});
    } else {
        // Root writes into read-only folders, so the edit runs in a child that gave up root and
        // passes its answer back through a pipe.
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            // The group has to go first, because a process that has given up root may no longer
            // change its group. Exit code 3 tells the parent that this step failed.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            const std::string answer =
                run("edit_file", {{"path", "lock/m.ts"}, {"old_string", "red"}, {"new_string", "blue"}});
            // A short or failed write gives exit code 2. The child leaves through _exit, which
            // runs no destructors, so it does not tear down its copies of the fixture and the test
            // runner.
            const ssize_t n = ::write(pipe_fds[1], answer.data(), answer.size());
            ::_exit(n == ssize_t(answer.size()) ? 0 : 2);
        }
        ::close(pipe_fds[1]);
        // The parent has closed its own write end by now. While it stayed open, read would not
        // return 0 after the child's exit, and the loop would wait forever.
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, size_t(n));
        ::close(pipe_fds[0]);
        int status = 0;
        // Waiting comes after the pipe is drained, so the child cannot be stuck on a full pipe
        // while the parent waits for it.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "3: could not drop root";
    }
    ::chmod((target() / "lock").c_str(), 0755);
    // The message must name the write, which shows that reading and matching had already
    // succeeded.
    EXPECT_TRUE(result.starts_with("Error: write " + (target() / "lock" / "m.ts").string() + ": ")) << result;
    EXPECT_NE(result.find("Permission denied"), std::string::npos) << result;
    EXPECT_EQ(test::read_text(target() / "lock" / "m.ts"), "red");
    // A single entry means that the failed edit left no temporary file beside m.ts.
    EXPECT_EQ(std::distance(fs::directory_iterator(target() / "lock"), fs::directory_iterator()), 1);
}

TEST(EditDiffPreview, ShowsBothTextsLineByLine) {
    // The "\r" is dropped with the line end, the final newline adds no extra line, and an empty
    // new text gives no "+" lines.
    EXPECT_EQ(edit_diff_preview({"a\r\nb\n", "", 3}), "- a\n- b\n");
    // An empty line in the middle is still shown, as "+ " with nothing after it.
    EXPECT_EQ(edit_diff_preview({"x", "y\n\nz", 1}), "- x\n+ y\n+ \n+ z\n");
}

}  // namespace
}  // namespace quorvane::agent_tools
