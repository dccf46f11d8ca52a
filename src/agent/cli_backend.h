#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model_reply.h"
#include "agent/provider_table.h"
#include "core/result.h"
#include "host/agent_handle.h"

// One model call through a coding-agent program the user installed (claude, codex or gemini)
// instead of an HTTP service: the program runs as a child by argv, never through a shell, in the
// agent session's private working folder, with the user's environment minus other providers'
// keys; the prompt goes to its stdin, its stdout is read line by line and the visible text
// streams into the turn's output. Its model writes tool calls as text markup. Runs on the
// agent's worker.
namespace quorvane::agent {

struct AgentState;


struct CliLimits {
    // How often the cancel flag is looked at while a line is awaited.
    std::chrono::milliseconds cancel_check{250};
    // A program silent on stdout this long is stopped; a hang is not retried.
    std::chrono::seconds silence{300};
    // Writing the prompt may wait this long for the program to take it.
    std::chrono::milliseconds prompt_write{30'000};
    // After its output ends the program may take this long to exit before it is killed.
    std::chrono::milliseconds exit_wait{10'000};
    // The text a call gathers (and what it keeps of tool input) is held to this.
    size_t max_text_bytes = size_t{16} << 20;
};

// Linux refuses a single argument longer than this (the terminating NUL included).
constexpr size_t max_argument_bytes = 131'072;
// What the warning about claude's stderr keeps of it: its end, where the reason usually is.
constexpr size_t max_shown_stderr_bytes = 4096;
// What a "{program} CLI error: {stderr}" keeps of the program's stderr: its last mebibyte.
constexpr size_t max_error_stderr_bytes = size_t{1} << 20;
// A claude or codex line nested deeper than this is skipped, as the HTTP decoder refuses it.
constexpr size_t max_cli_line_nesting = 64;

// What one line of a program's stdout asks of the call. Pure: the fuzzers read lines through it.
struct CliLineEvents {
    bool skipped = false;                        // blank, not JSON (or not UTF-8), or nested too deep
    std::optional<std::string> text;             // visible text: gathered, and pushed as one chunk
    std::optional<nlohmann::json> stream_event;  // claude: an event for the Anthropic decoder
    std::optional<std::string> session_id;       // the program's conversation to continue
    bool stop = false;                           // the reply is complete: reading ends
    std::optional<std::string> failure;          // the call fails with this message
    // codex: an error it reported while it goes on (it retries a broken stream itself); the call
    // fails with this only when the output then ends without the turn completing.
    std::optional<std::string> note;
};

// What a program's argument builder is given for one call.
struct CliCall {
    std::string_view model;
    const std::optional<std::string>& resume;  // the program's conversation to continue
    const std::filesystem::path& folder;        // the session's private working folder
    std::string_view system_prompt;             // a fresh conversation's; empty otherwise
    std::string_view new_session;               // names_session, fresh: the id it starts under
};

// Where a fresh conversation's system prompt goes: an argument of its own, or ahead of the
// user's request on stdin.
enum class SystemPrompt { Argument, Input };

// One coding-agent program: what detection runs, what the backend starts and how it reads the
// program's output. Adding a program is a CliProgram and its row here (and its provider's row).
struct CliProgramInfo {
    CliProgram program;
    std::string_view name;                          // what it is run by, found by and logged as
    std::string_view probe;                         // the one argument detection runs it with
    std::span<const std::string_view> dropped_env;  // variables it never sees
    std::vector<std::string> (*args)(const CliCall&);
    CliLineEvents (*read_line)(std::string_view line);
    SystemPrompt prompt = SystemPrompt::Input;
    bool names_session = false;            // takes a conversation id from us on a fresh call
    bool text_lines = false;               // each text it writes is a line of the reply
    bool status_decides = false;           // a failed exit fails the call even after an answer
    bool stderr_only_when_silent = false;  // its stderr is told only when it answered nothing
    bool logs_stderr = false;              // a failed run's stderr is logged as a warning
};

// The rows, in the order of CliProgram: the order the programs are looked for and logged in.
std::span<const CliProgramInfo> cli_programs();
const CliProgramInfo& cli_program_info(CliProgram);
// "claude", "codex", "gemini".
std::string_view cli_program_name(CliProgram);

// One stdout line of `program`, its "\n" and a "\r" before it already removed. A session id is
// taken only when it could not be read as an option of the program's command line (it does not
// begin with '-') and holds no control character.
CliLineEvents read_cli_line(CliProgram program, std::string_view line);

// "exit code: 3" or "signal: 9".
std::string cli_exit_status_text(const std::optional<int>& code, const std::optional<int>& signal);

// Runs the program of the state's provider (claude-cli, codex-cli or gemini-cli, whose path the
// turn has checked) with `prompt`. Every way out kills the program's process group and reaps it.
// A cancel while it runs ends the call with Text of what it wrote so far. The call ends when the
// program's stdout does (its stderr is drained apart and never holds the end); after that the
// program has limits.exit_wait to exit before it is killed. Each program continues its own
// conversation: claude and codex by the session or thread they reported, gemini by the session
// id this call gives it on the first call of a conversation.
Result<ModelReply> call_cli_streaming(AgentState& state, const std::string& prompt, host::AgentOutput& output,
                                      const CliLimits& limits = {});

}  // namespace quorvane::agent
