/*
 * Starts the executable with `--headless`, feeds it a whole stdin text at once and checks the exit
 * code, stdout and stderr it leaves. Replies to commands are compared exactly on stdout, while the
 * ready line and errors are searched for in stderr. Set-up comes first, then the ready line, then
 * the commands in order until `q`, `quit`, an unreadable line or the end of input.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "desktop/exe_folder.h"
#include "test_support.h"

namespace quorvane {
namespace {

// Looked for in stderr, so that stdout holds replies alone. It also marks the end of set-up: the
// tests of a failed start require that it is absent.
constexpr std::string_view ready_line = "[headless] ready. Commands on stdin, results on stdout.\n";
constexpr std::string_view unknown_bogus =
    "[err] unknown command 'bogus' (a typo used to be a silent no-op; it is not any more)\n";

class HeadlessConsole : public ::testing::Test {
protected:
    void SetUp() override { m_folder.add_shell("desktop/headless_shell.wasm"); }
    core::Output run(std::string input) { return m_folder.run({"--headless"}, std::move(input)); }
    test::ExeFolder m_folder;
};

TEST_F(HeadlessConsole, AnswersEachRequestLineInOrder) {
    struct Case {
        std::string name;
        std::string input;
        std::string out;
    };
    // A reply quotes the command without its carriage return, so CRLF input must give the same
    // text as LF input. The first two cases have no quit command: reaching the end of input is
    // also exit code 0.
    const Case cases[] = {
        {"empty input", "", ""},
        {"blank and comment lines", "  \n\t\n# q\n   # bogus\n\n", ""},
        {"two lines, two replies", "bogus\nq\n", std::string(unknown_bogus) + "[ok] bye\n"},
        {"crlf lines", "bogus\r\nbogus\r\n", std::string(unknown_bogus) + std::string(unknown_bogus)},
        {"last line without a line feed", "bogus\nquit", std::string(unknown_bogus) + "[ok] bye\n"},
        {"quit stops the commands after it", "q\nbogus\nbogus\n", "[ok] bye\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::Output out = run(c.input);
        EXPECT_EQ(out.status.code, 0) << out.err;
        EXPECT_EQ(out.out, c.out);
        EXPECT_NE(out.err.find(ready_line), std::string::npos) << out.err;
    }
}

TEST_F(HeadlessConsole, TickRunsFrames) {
    core::Output out = run("tick 1\ntick 3\n");
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, "[ok] tick 1 frames\n[ok] tick 3 frames\n");
}

TEST_F(HeadlessConsole, InvalidUtf8EndsTheRunWithAnError) {
    // The bytes FF and FE never occur in UTF-8. The reply to the line before them must still be
    // there, and `q` after them must get none.
    core::Output out = run("bogus\n\xff\xfe\nq\n");
    EXPECT_EQ(out.status.code, 1) << out.err;
    EXPECT_EQ(out.out, unknown_bogus);
    EXPECT_NE(out.err.find("Error: stream did not contain valid UTF-8\n"), std::string::npos) << out.err;
}

TEST_F(HeadlessConsole, AFailedSetUpEndsTheRunBeforeTheReadyLine) {
    m_folder.add_shell("desktop/shell_init_traps.wasm");
    core::Output out = run("q\n");
    EXPECT_EQ(out.status.code, 1) << out.err;
    // `q` was waiting on stdin, but no command is answered before set-up has succeeded.
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find("Error: "), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find(ready_line), std::string::npos) << out.err;
}

TEST_F(HeadlessConsole, WithoutAGpuTheRunEndsBeforeTheReadyLine) {
    // The Vulkan loader finds no driver at all through these.
    core::Output out = m_folder.run({"--headless"}, std::string("q\n"),
                                    {{"VK_ICD_FILENAMES", "/nonexistent/icd.json"},
                                     {"VK_DRIVER_FILES", "/nonexistent/icd.json"}});
    EXPECT_EQ(out.status.code, 1) << out.err;
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find("Error: no suitable GPU adapter for headless rendering\n"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find(ready_line), std::string::npos) << out.err;
}

}  // namespace
}  // namespace quorvane
