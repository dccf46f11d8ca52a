/*
 * Feeds literal reply strings to reads_as_failure and compares its verdict with the one written
 * beside each string. A table holds the failing replies first, then successes and near misses, and
 * a single loop runs through them without shared state, so a new reply needs just a new row.
 */
#include "host/reply_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::host {
namespace {

// Replies as the privileged functions, the build jobs and the generation job give them.
TEST(ReplyFailure, TheHostsFailedRepliesReadAsFailuresAndTheOthersDoNot) {
    struct Case {
        std::string reply;
        bool failure;
    };
    // The rows come in contrasts: "git commit: no active mod" is a failure while "(nothing to
    // commit)" is not, and "Unknown image provider: ..." is one while "Image provider set to: ..."
    // is not. The empty reply counts as no failure.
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
        // Names the reply in a failed check, since all rows share the one expectation below.
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(reads_as_failure(c.reply), c.failure);
    }
}

}  // namespace
}  // namespace quorvane::host
