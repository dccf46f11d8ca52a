#pragma once
#include <array>
#include <string_view>

// How a text says that something failed: it opens with one of the words below, in their own
// letter case. Two kinds of text are judged by them:
// - a tool's result, as the turn reads it: a failure is counted towards the note after a run of
//   them and echoed whole. The tools open a failure with "Error" ("Error: …", "Error reading …"),
//   "REFUSED: " (the payload was refused), "BLOCKED: " (a step of the workflow is missing),
//   "COMPILE FAILED:" or "Unknown tool: ".
// - a reply the shell module shows, in its error colour when it failed: the privileged functions
//   answer "Error: …" (or "Usage: /command <form>" when a required text is empty), a provider word
//   they do not know "Unknown … provider: …", the repository functions their operation's name
//   ("git status: …"), and the build jobs post "COMPILE FAILED:" and "LOAD FAILED:"; a test report
//   that stopped begins "ERROR after …". The shell module's copy of its rows is written from this
//   table when the guests are built (tools/write_failure_ts.cpp), so the host and the console
//   never judge a reply apart.
// A file's content or a console's answer may open with any word, so each kind keeps its own rows.
namespace quorvane::agent {

enum class TextKind { ToolResult, ShellReply };

struct FailureOpening {
    std::string_view text;
    bool tool_result;  // opens a failed tool result
    bool shell_reply;  // opens a failed reply the shell shows
};

inline constexpr std::array<FailureOpening, 14> failure_openings = {{
    {"Error", true, true},
    {"ERROR", false, true},
    {"Usage: ", false, true},
    {"Unknown ", false, true},
    {"COMPILE FAILED", true, true},
    {"LOAD FAILED", false, true},
    {"git status: ", false, true},
    {"git log: ", false, true},
    {"git diff: ", false, true},
    {"git commit: ", false, true},
    {"list_files: ", false, true},
    {"REFUSED", true, false},
    {"BLOCKED", true, false},
    {"Unknown tool", true, false},
}};

constexpr bool reads_as_failure(std::string_view text, TextKind kind) {
    for (const FailureOpening& opening : failure_openings) {
        const bool judged = kind == TextKind::ToolResult ? opening.tool_result : opening.shell_reply;
        if (judged && text.starts_with(opening.text)) return true;
    }
    return false;
}

}  // namespace quorvane::agent
