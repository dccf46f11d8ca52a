#include "agent/reply_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::agent {
namespace {

// Replies as the privileged functions, the build jobs and the generation job give them.
TEST(ReplyFailure, TheHostsFailedRepliesReadAsFailuresAndTheOthersDoNot) {
    struct Case {
        std::string reply;
        bool failure;
    };
    const std::vector<Case> cases = {
        {"Error: generation already in progress", true},
        {"Error: Custom sound generation is not yet supported. Use /provider-sfx elevenlabs", true},
        {"Error saving key: permission denied", true},
        {"Error reading zip: not a zip file", true},
        {"ERROR after 3 frames: unreachable", true},
        {"Usage: /mod <name>", true},
        {"Unknown image provider: local. Use: openai, openrouter, local", true},
        {"Unknown LLM provider: x. Use: anthropic, claude-cli, codex-cli, gemini-cli, openai, openrouter, custom:<url>", true},
        {"COMPILE FAILED:\nmain.ts(3,1): ERROR TS1005: ';' expected.", true},
        {"LOAD FAILED: couldn't read build/main.wasm: No such file or directory", true},
        {"git status: no active mod", true},
        {"git log: no active mod", true},
        {"git diff: no active mod", true},
        {"git commit: no active mod", true},
        {"list_files: permission denied", true},
        {"assets/images/cat.png", false},
        {"OK", false},
        {"Image provider set to: custom:http://127.0.0.1:8080/v1/", false},
        {"Compiling pong (main.ts)...", false},
        {"Committed: 1a2b3c4", false},
        {"(nothing to commit)", false},
        {"No files matching: *.png", false},
        {"Unloaded all mods.", false},
        // Only the opening counts, and in its own letter case.
        {"Compiled: main (no Error)", false},
        {"error: lower case", false},
        {"usage: /mod <name>", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(reads_as_failure(c.reply, TextKind::ShellReply), c.failure);
    }
}

// A tool's result is judged by the tools' own openings only: a file or a console answer that
// happens to open with a reply's word is no failure.
TEST(ReplyFailure, AToolsResultFailsOnlyByTheToolsOpenings) {
    struct Case {
        std::string result;
        bool tool_failure;
        bool reply_failure;
    };
    const std::vector<Case> cases = {
        {"Error: old_string not found", true, true},
        {"Error reading main.ts: No such file or directory", true, true},
        {"REFUSED: write_file payload contains tool-call markup", true, false},
        {"BLOCKED: main.wasm has not been visually verified in this session.", true, false},
        {"COMPILE FAILED:\nx", true, true},
        {"Unknown tool: show_image. Available tools: read_file", true, true},
        {"Unknown command: foo", false, true},
        {"Usage: mymod <args>", false, true},
        {"ERROR after 3 frames", false, true},
        {"LOAD FAILED: x", false, true},
        {"git status: x", false, true},
        {"Wrote 3 bytes to main.ts", false, false},
        {"refused: lower case", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(reads_as_failure(c.result, TextKind::ToolResult), c.tool_failure);
        EXPECT_EQ(reads_as_failure(c.result, TextKind::ShellReply), c.reply_failure);
    }
}

}  // namespace
}  // namespace quorvane::agent
