#include "agent/cli_backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <vector>

#include "agent/agent_state.h"
#include "agent/anthropic_stream.h"
#include "agent/json_fields.h"
#include "agent/model_ids.h"
#include "agent/system_prompt.h"
#include "agent/text_tool_calls.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/log_escape.h"
#include "core/subprocess.h"
#include "core/utf8.h"
#include "platform/os_random.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "runtime::llm";
// Gathering a failed program's stderr waits this long at most for the reader to take in what the
// pipe still holds; it is there already once the program has exited.
constexpr std::chrono::milliseconds stderr_collect_wait{5000};
// A note of codex's in the log keeps this much of its text.
constexpr size_t max_logged_note_bytes = 2000;

// Other providers' keys never reach a program; its own login is its business. The unlock
// password of our key files reaches none.
constexpr std::string_view claude_dropped_env[] = {"OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                                                   "OPENROUTER_API_KEY", "ELEVENLABS_API_KEY"};
constexpr std::string_view codex_dropped_env[] = {"ANTHROPIC_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                                                  "OPENROUTER_API_KEY", "ELEVENLABS_API_KEY"};
constexpr std::string_view gemini_dropped_env[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY",
                                                   "ELEVENLABS_API_KEY"};
constexpr std::string_view unlock_env = "QUORVANE_LLM_UNLOCK";

// Models the programs pick for themselves: codex and gemini are given no model for these, so an
// Anthropic id never reaches them.
bool is_default_model(std::string_view model) {
    return model == model_id::automatic || model.starts_with(model_id::claude_prefix);
}

bool usable_session_id(std::string_view id) {
    if (id.empty() || id.front() == '-') return false;
    return std::none_of(id.begin(), id.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

void take_session_id(json& doc, std::string_view key, CliLineEvents& events) {
    std::string* id = string_member(doc, key);
    if (id && usable_session_id(*id)) events.session_id = std::move(*id);
}

// A line's JSON object; nothing for a line to skip.
std::optional<json> parse_line(std::string_view line) {
    if (core::trim_unicode(line).empty() || core::json_nesting_depth(line) > max_cli_line_nesting) return std::nullopt;
    json doc = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

// The string member `key` of `value`, moved out; nothing when it is no string.
std::optional<std::string> take_string(json& value, std::string_view key) {
    std::string* text = string_member(value, key);
    if (!text) return std::nullopt;
    return std::move(*text);
}

void read_claude_doc(json& doc, CliLineEvents& events) {
    const std::string_view type = text_member(doc, "type");
    if (type == "stream_event") {
        auto event = doc.find("event");
        if (event == doc.end()) return;
        if (text_member(*event, "type") == "content_block_delta") {
            auto delta = event->find("delta");
            if (delta != event->end() && text_member(*delta, "type") == "text_delta") {
                events.text = take_string(*delta, "text");
                return;
            }
        }
        events.stream_event = std::move(*event);
    } else if (type == "system") {
        if (text_member(doc, "subtype") == "init") take_session_id(doc, "session_id", events);
    } else if (type == "result") {
        take_session_id(doc, "session_id", events);
        const json* is_error = find_member(doc, "is_error");
        if (is_error && is_error->is_boolean() && is_error->get<bool>()) {
            const json* result = find_member(doc, "result");
            events.failure = fmt::format("claude CLI: {}", result && result->is_string()
                                                               ? std::string_view(result->get_ref<const std::string&>())
                                                               : std::string_view("Unknown CLI error"));
        } else {
            events.stop = true;
        }
    }
}

void read_codex_doc(json& doc, CliLineEvents& events) {
    const std::string_view type = text_member(doc, "type");
    if (type == "thread.started") {
        take_session_id(doc, "thread_id", events);
    } else if (type == "item.completed") {
        auto item = doc.find("item");
        if (item != doc.end() && text_member(*item, "type") == "agent_message") events.text = take_string(*item, "text");
    } else if (type == "turn.completed") {
        events.stop = true;
    } else if (type == "turn.failed") {
        events.failure = fmt::format("codex CLI: {}", api_error_message(doc));
    } else if (type == "error") {
        // Not the end: codex reports each retry of a broken stream this way ("Reconnecting...
        // 2/5") and goes on. A failed turn follows with "turn.failed".
        events.note = fmt::format("codex CLI: {}", api_error_message(doc));
    }
}

// A fresh conversation id for a program that takes one from us ("--session-id") and continues the
// conversation by it later ("--resume"): a random UUID, version 4.
std::optional<std::string> new_session_uuid() {
    std::array<uint8_t, 16> bytes{};
    if (!platform::fill_os_random(bytes)) return std::nullopt;
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string id;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += fmt::format("{:02x}", bytes[i]);
    }
    return id;
}

// What the rows' argument builders add to.
class Args {
public:
    Args& add(std::initializer_list<std::string_view> more) {
        for (std::string_view a : more) m_args.emplace_back(a);
        return *this;
    }
    std::vector<std::string> take() { return std::move(m_args); }

private:
    std::vector<std::string> m_args;
};

// The arguments each program takes, as it parses them.
std::vector<std::string> claude_args(const CliCall& call) {
    Args args;
    args.add({"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--tools", "",
              "--strict-mcp-config", "--disable-slash-commands", "--disallowedTools", "LSP", "--model", call.model});
    if (call.resume) args.add({"--resume", *call.resume});
    else args.add({"--system-prompt", call.system_prompt});
    return args.take();
}

std::vector<std::string> codex_args(const CliCall& call) {
    // exec's options come before its "resume" command, which takes neither --cd nor --sandbox.
    // No --ephemeral: the thread must be kept for the next call to resume it.
    Args args;
    args.add({"exec", "--json", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules", "--cd",
              call.folder.string(), "--sandbox", "read-only"});
    if (!is_default_model(call.model)) args.add({"-m", call.model});
    if (call.resume) args.add({"resume", *call.resume});
    return args.add({"-"}).take();
}

std::vector<std::string> gemini_args(const CliCall& call) {
    // Never "-y": it would approve every action of gemini's own tools (commands, file writes)
    // unseen. The agent's tools travel as text anyway. "--skip-trust" trusts the private working
    // folder for this run: gemini refuses to run in a folder it does not trust when it has no
    // terminal to ask in.
    Args args;
    args.add({"--skip-trust"});
    if (!is_default_model(call.model)) args.add({"-m", call.model});
    if (call.resume) args.add({"--resume", *call.resume});
    else args.add({"--session-id", call.new_session});
    return args.add({"-p", ""}).take();
}

// A JSON line through `read`; lines that are no JSON object of ours are skipped.
template <void (*read)(json&, CliLineEvents&)>
CliLineEvents read_json_line(std::string_view line) {
    CliLineEvents events;
    std::optional<json> doc = parse_line(line);
    if (doc) read(*doc, events);
    else events.skipped = true;
    return events;
}

// Every line is text as it stands.
CliLineEvents read_text_line(std::string_view line) {
    CliLineEvents events;
    if (core::is_valid_utf8(line)) events.text = std::string(line);
    else events.skipped = true;
    return events;
}

// One row per program, in the order of CliProgram: detection, the backend and the worker read it.
// The claude program's stream events go to the Anthropic decoder; a program whose failed calls
// are told by their exit status alone has `status_decides`.
constexpr std::array<CliProgramInfo, cli_program_count> programs = {{
    {.program = CliProgram::Claude,
     .name = "claude",
     .probe = "--version",
     .dropped_env = claude_dropped_env,
     .args = claude_args,
     .read_line = read_json_line<read_claude_doc>,
     .prompt = SystemPrompt::Argument,
     .logs_stderr = true},
    {.program = CliProgram::Codex,
     .name = "codex",
     .probe = "--version",
     .dropped_env = codex_dropped_env,
     .args = codex_args,
     .read_line = read_json_line<read_codex_doc>,
     .prompt = SystemPrompt::Input,
     .stderr_only_when_silent = true},
    // gemini takes the conversation id from us ("--session-id") and continues it by that id.
    {.program = CliProgram::Gemini,
     .name = "gemini",
     .probe = "--version",
     .dropped_env = gemini_dropped_env,
     .args = gemini_args,
     .read_line = read_text_line,
     .prompt = SystemPrompt::Input,
     .names_session = true,
     .text_lines = true,
     .status_decides = true},
}};

constexpr bool programs_in_order() {
    for (size_t i = 0; i < programs.size(); ++i)
        if (static_cast<size_t>(programs[i].program) != i) return false;
    return true;
}
static_assert(programs_in_order(), "one row per program, in the order of CliProgram");

std::string stdin_text(const CliProgramInfo& program, bool fresh, const std::string& system_prompt,
                       const std::string& prompt) {
    if (program.prompt == SystemPrompt::Argument || !fresh) return prompt;
    return fmt::format("{}\n\n---\n\nUser request:\n{}", system_prompt, prompt);
}

// The last `max_bytes` of `text` or less, starting at a character.
std::string_view utf8_tail(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    text.remove_prefix(text.size() - max_bytes);
    while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
    return text;
}

// The last `max_bytes` of an exited program's stderr, trimmed; empty when it is not UTF-8.
std::string stderr_tail(core::Subprocess& process, size_t max_bytes) {
    const std::string all = process.collect_stderr(stderr_collect_wait);
    const std::string_view tail = utf8_tail(all, max_bytes);
    if (!core::is_valid_utf8(tail)) return {};
    return std::string(core::trim_unicode(tail));
}

// One run of a program: its process and what its output gave so far.
class CliRun {
public:
    // `new_session`: the conversation id an answered call leaves in the state (gemini's first call).
    CliRun(AgentState& state, const CliProgramInfo& program, host::AgentOutput& output, const CliLimits& limits,
           core::Subprocess process, std::optional<std::string> new_session)
        : m_state(state),
          m_program(program),
          m_name(program.name),
          m_output(output),
          m_limits(limits),
          m_process(std::move(process)),
          m_new_session(std::move(new_session)) {}

    ~CliRun() {
        if (m_skipped > 0) log::warn(log_target, "{} CLI: {} output lines skipped", m_name, m_skipped);
    }

    Result<ModelReply> run(const std::string& input) {
        // A program that takes no input still gets to answer; what it does without is its own.
        if (auto wrote = m_process.write_stdin(input, m_limits.prompt_write); !wrote)
            log::debug(log_target, "{} CLI input: {}", m_name, wrote.error().to_string());
        m_process.close_stdin();

        auto last_line = Clock::now();
        while (true) {
            Result<std::optional<std::string>> line = m_process.read_line(m_limits.cancel_check);
            if (!line) {
                if (line.error().kind() == ErrorKind::InvalidData) return stop(too_much());
                break;  // the output ended
            }
            if (m_state.cells.cancel->load()) return stopped_by_cancel();
            if (!*line) {
                if (Clock::now() - last_line >= m_limits.silence)
                    return stop(Error::msg("{} CLI gave no output for {} s and was stopped", m_name,
                                           m_limits.silence.count()));
                continue;
            }
            last_line = Clock::now();
            std::string_view text = **line;
            if (text.ends_with('\r')) text.remove_suffix(1);
            CliLineEvents events = m_program.read_line(text);
            if (events.skipped) {
                ++m_skipped;
                continue;
            }
            if (events.session_id) m_state.cli_session_id = std::move(events.session_id);
            if (events.failure) return stop(Error(std::move(*events.failure)));
            if (events.note) {
                log::info(log_target, "{}", core::loggable_text(*events.note, max_logged_note_bytes));
                m_note = std::move(events.note);
            }
            if (events.text) add_text(std::move(*events.text));
            if (events.stream_event) {
                m_kept_bytes += text.size();
                handle_stream_event(m_stream, *events.stream_event, m_output);
                if (m_stream.budget.exceeded()) return stop(*m_stream.budget.failure());
            }
            if (m_kept_bytes > m_limits.max_text_bytes) return stop(too_much());
            if (events.stop) {
                m_completed = true;
                break;
            }
        }
        return finish();
    }

private:
    void add_text(std::string text) {
        if (m_program.text_lines) {
            if (!m_gathered.empty()) m_gathered += '\n';
            m_gathered += text;
            m_kept_bytes += text.size() + 1;
            m_output.append(text + "\n");
            return;
        }
        m_gathered += text;
        m_kept_bytes += text.size();
        if (!text.empty()) m_output.append(std::move(text));
    }

    Error too_much() const { return Error::msg("{} CLI wrote more than {} bytes", m_name, m_limits.max_text_bytes); }

    // Ends the run early: the program's group is killed, and dropping the process reaps it.
    Result<ModelReply> stop(Error error) {
        m_process.kill();
        return error;
    }

    // A cancelled first gemini call leaves no session id behind: gemini may not have recorded its
    // session yet, and every later --resume of it would fail. The next call starts afresh.
    Result<ModelReply> stopped_by_cancel() {
        m_process.kill();
        return ModelReply::of_text(std::move(m_gathered));
    }

    Result<ModelReply> answered(ModelReply reply) {
        if (m_new_session && !m_state.cli_session_id) m_state.cli_session_id = std::move(m_new_session);
        return reply;
    }

    Result<ModelReply> finish() {
        Result<core::ExitStatus> status = m_process.wait_and_end_group(m_limits.exit_wait);
        // One that will not exit is killed; a failed wait counts as a clean exit.
        if (!status) m_process.kill();
        const bool failed = status && !status->success() && (status->code || status->signal);
        const bool said_nothing = m_gathered.empty() && !m_stream.tool_use_seen;
        // An error codex reported, and then no completed turn: the turn failed with it.
        if (m_note && !m_completed) return Error(std::move(*m_note));
        std::string stderr_text;
        if (failed && (!m_program.stderr_only_when_silent || said_nothing))
            stderr_text = stderr_tail(m_process, max_error_stderr_bytes);
        if (failed && m_program.logs_stderr && !stderr_text.empty())
            log::warn(log_target, "{} CLI stderr: {}", m_name,
                      core::loggable_text(utf8_tail(stderr_text, max_shown_stderr_bytes), max_shown_stderr_bytes));
        // Some programs' exit code decides; the others' only when they wrote nothing, which is no
        // answer to return as an empty success.
        if (failed && (m_program.status_decides || said_nothing)) {
            if (!stderr_text.empty()) return Error::msg("{} CLI error: {}", m_name, stderr_text);
            return Error::msg("{} CLI exited with status {}", m_name, cli_exit_status_text(status->code, status->signal));
        }
        // Only a program whose lines carry stream events can have seen a tool use there.
        if (m_stream.tool_use_seen) return answered(finish_stream(std::move(m_stream)));
        Result<ModelReply> reply = cli_text_to_tool_uses(m_state.cli_tool_counter, std::move(m_gathered));
        if (!reply) return std::move(reply).error();
        return answered(std::move(reply).value());
    }

    AgentState& m_state;
    const CliProgramInfo& m_program;
    std::string_view m_name;
    host::AgentOutput& m_output;
    const CliLimits& m_limits;
    core::Subprocess m_process;
    std::optional<std::string> m_new_session;
    std::optional<std::string> m_note;  // codex's last error note
    bool m_completed = false;           // the program said its reply is complete
    std::string m_gathered;
    AnthropicStreamState m_stream;  // the stream events of a program's lines
    size_t m_kept_bytes = 0;        // the gathered text and the events handed to m_stream
    size_t m_skipped = 0;
};

}  // namespace

std::span<const CliProgramInfo> cli_programs() { return programs; }

const CliProgramInfo& cli_program_info(CliProgram program) {
    const auto index = static_cast<size_t>(program);
    return index < programs.size() ? programs[index] : programs.front();
}

std::string_view cli_program_name(CliProgram program) { return cli_program_info(program).name; }

CliLineEvents read_cli_line(CliProgram program, std::string_view line) { return cli_program_info(program).read_line(line); }

std::string cli_exit_status_text(const std::optional<int>& code, const std::optional<int>& signal) {
    if (code) return fmt::format("exit code: {}", *code);
    if (signal) return fmt::format("signal: {}", *signal);
    return "unknown";
}

Result<ModelReply> call_cli_streaming(AgentState& state, const std::string& prompt, host::AgentOutput& output,
                                      const CliLimits& limits) {
    const std::optional<CliProgram> runs = provider_info(state.provider).program;
    if (!runs) return Error::msg("{} runs no command-line agent", llm_provider_to_string(state.provider));
    const CliProgramInfo& program = cli_program_info(*runs);
    const std::string_view name = program.name;
    const std::optional<std::string>& path = state.cli_path(*runs);
    if (!path) return Error::msg("`{}` CLI not found", name);
    auto start_failure = [&](std::string_view why) { return Error::msg("Failed to start {} CLI: {}", name, why); };

    // Never the shared temporary folder: another user could have planted files there for the
    // program to read, and could read what it leaves.
    Result<fs::path> folder = state.cli_scratch.ensure_folder(state.session_id);
    if (!folder) return start_failure(folder.error().root_cause());

    const bool fresh = !state.cli_session_id.has_value();
    std::optional<std::string> new_session_id;
    if (program.names_session && fresh) {
        new_session_id = new_session_uuid();
        if (!new_session_id) return start_failure("the system's random source failed");
    }
    const std::string system_prompt = fresh ? build_system_prompt(state.active_target, state.mods_dir) : std::string();
    core::Command command;
    command.program = *path;
    const std::string new_session = new_session_id.value_or("");
    const CliCall call{.model = state.resolved_model,
                       .resume = state.cli_session_id,
                       .folder = *folder,
                       .system_prompt = system_prompt,
                       .new_session = new_session};
    command.args = program.args(call);
    command.cwd = *folder;
    for (std::string_view variable : program.dropped_env) command.remove_env(std::string(variable));
    command.remove_env(std::string(unlock_env));
    for (const std::string& arg : command.args)
        if (arg.size() + 1 > max_argument_bytes) return start_failure(std::strerror(E2BIG));

    Result<core::Subprocess> process = core::Subprocess::start(command, core::StdinMode::Pipe);
    // The system's own text for why ("No such file or directory"), as the user reads it.
    if (!process) return start_failure(process.error().root_cause());
    CliRun run(state, program, output, limits, std::move(process).value(), std::move(new_session_id));
    return run.run(stdin_text(program, fresh, system_prompt, prompt));
}

}  // namespace quorvane::agent
