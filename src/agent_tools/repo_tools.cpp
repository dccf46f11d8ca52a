#include "agent_tools/repo_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "agent/agent_state.h"
#include "agent/json_fields.h"
#include "agent/target_paths.h"
#include "agent_tools/todo_tools.h"
#include "core/lines.h"
#include "core/utf8.h"
#include "toolchain/mod_fs.h"

namespace quorvane::agent_tools {
namespace {

using nlohmann::json;

// The members of a call's input that best say what it was about, first match shown.
constexpr std::array<std::string_view, 6> argument_keys = {"path", "entry_file", "wasm_path",
                                                           "pattern", "name", "message"};
constexpr size_t max_argument_bytes = 60;
constexpr size_t kept_argument_chars = 56;

// The target's repository; one per call, as the repository keeps nothing but its storage.
struct OpenRepo {
    toolchain::ModFs storage;
    toolchain::ModRepo repo;

    OpenRepo(const agent::AgentState& state, const std::filesystem::path& mods_dir)
        : storage(agent::project_kind_root(state.active_target.kind, mods_dir)),
          repo(storage, state.active_target.name) {}
};

// A long argument keeps its first 56 characters (one fewer than it has when it is shorter in
// characters), cut on character boundaries so the message stays valid text.
std::string shorten_argument(std::string_view text) {
    if (text.size() <= max_argument_bytes) return std::string(text);
    std::vector<size_t> starts;
    for (size_t at = 0; at < text.size();) {
        starts.push_back(at);
        size_t length = 1;
        core::decode_utf8_at(text, at, &length);
        at += length;
    }
    const size_t keep = std::min(kept_argument_chars, starts.size() - 1);
    return std::string(text.substr(0, starts[keep])) + "...";
}

// The history was written by models and may come from a resumed file: every member is read
// through the accessors that take any value, so a block of another shape is only passed over.
std::string action_line(const json& block) {
    const json* name = agent::find_member(block, "name");
    std::string line = "- " + (name && name->is_string() ? name->get<std::string>() : "?");
    const json* input = agent::find_member(block, "input");
    if (!input) return line;
    for (std::string_view key : argument_keys) {
        const json* value = agent::find_member(*input, key);
        if (!value || !value->is_string()) continue;
        const std::string argument = shorten_argument(value->get_ref<const std::string&>());
        if (!argument.empty()) line += " " + argument;
        break;
    }
    return line;
}

bool is_role(const json& message, std::string_view role) {
    const json* member = agent::find_member(message, "role");
    return member && member->is_string() && member->get_ref<const std::string&>() == role;
}

const json* array_content(const json& message) {
    const json* content = agent::find_member(message, "content");
    return content && content->is_array() ? content : nullptr;
}

bool has_block(const json& blocks, std::string_view type, std::string_view name = {}) {
    return std::any_of(blocks.begin(), blocks.end(), [&](const json& block) {
        if (agent::text_member(block, "type") != type) return false;
        return name.empty() || agent::text_member(block, "name") == name;
    });
}

// Where the part after the last answered git_commit begins. A commit counts once its result
// came back, so the call being executed, which stands unanswered in the last message, is passed.
size_t summary_start(std::span<const json> history) {
    for (size_t i = history.size(); i-- > 0;) {
        const json& message = history[i];
        if (!message.is_object() || !is_role(message, "assistant")) continue;
        const json* blocks = array_content(message);
        if (!blocks || !has_block(*blocks, "tool_use", "git_commit")) continue;
        if (i + 1 >= history.size()) continue;
        const json& next = history[i + 1];
        if (!next.is_object() || !is_role(next, "user")) continue;
        const json* answers = array_content(next);
        if (answers && has_block(*answers, "tool_result")) return i + 2;
    }
    return 0;
}

// The kind of target decides the folder, so an empty name would put the repository in the
// mods folder itself; the executor refuses these tools before that.
agent::ToolOutcome git_status(ToolContext& call) {
    OpenRepo open(call.state, call.mods_dir);
    if (auto made = open.repo.init_if_missing(); !made) return "Error: " + made.error().message();
    auto status = open.repo.status();
    if (!status) return "Error: " + status.error().message();
    return toolchain::ModRepo::status_text(status.value());
}

agent::ToolOutcome git_diff(ToolContext& call) {
    OpenRepo open(call.state, call.mods_dir);
    if (auto made = open.repo.init_if_missing(); !made) return "Error: " + made.error().message();
    auto diff = open.repo.diff();
    if (!diff) return "Error: " + diff.error().message();
    return diff.value().empty() ? "(no changes)" : diff.value();
}

agent::ToolOutcome git_log(ToolContext& call) {
    // The repository counts in 32 bits; a bigger request asks for everything anyway.
    const uint64_t asked = count_arg(call.args, "max_count").value_or(20);
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(asked, UINT32_MAX));
    OpenRepo open(call.state, call.mods_dir);
    if (auto made = open.repo.init_if_missing(); !made) return "Error: " + made.error().message();
    auto commits = open.repo.log(count);
    if (!commits) return "Error: " + commits.error().message();
    if (commits.value().empty()) return "(no commits yet)";
    return fmt::format("{}", fmt::join(format_commit_lines(commits.value()), "\n"));
}

int64_t seconds_since_1970() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

agent::ToolOutcome git_commit(ToolContext& call) {
    const std::string given = text_arg_or_empty(call.args, "message");
    const std::string message(core::trim_unicode(given));
    if (message.empty()) return "Error: git_commit requires 'message'";
    const std::string summary = summarize_since_last_commit(call.state.history);
    const std::string full = summary.empty() ? message : message + "\n\n" + summary;

    OpenRepo open(call.state, call.mods_dir);
    if (auto made = open.repo.init_if_missing(); !made) return "Error: " + made.error().message();
    auto id = open.repo.commit(full, seconds_since_1970());
    if (!id) {
        if (id.error().kind() == ErrorKind::AlreadyExists) return "(nothing to commit)";
        return "Error: " + id.error().message();
    }

    // The finished steps are in the history now; the plan keeps only what is left.
    std::vector<agent::TodoItem>& todos = call.state.todos;
    const auto kept = std::stable_partition(todos.begin(), todos.end(), [](const auto& item) { return !item.done; });
    const size_t cleared = static_cast<size_t>(todos.end() - kept);
    todos.erase(kept, todos.end());
    if (cleared > 0) publish_todos(call.state);

    std::string result = fmt::format("Committed {}: {}", id.value().substr(0, 7), message);
    if (cleared > 0) result += fmt::format("\n({} completed todo(s) cleared)", cleared);
    if (!todos.empty()) result += "\n\nRemaining todos:\n" + render_todos(todos);
    return result;
}

constexpr ToolRow rows[] = {
    {"git_status", NeedsTarget::Yes, git_status},
    {"git_diff", NeedsTarget::Yes, git_diff},
    {"git_log", NeedsTarget::Yes, git_log},
    {"git_commit", NeedsTarget::Yes, git_commit},
};

}  // namespace

std::string summarize_since_last_commit(std::span<const json> history) {
    std::vector<std::string> requests, actions;
    for (const json& message : history.subspan(summary_start(history))) {
        const json* content = agent::find_member(message, "content");
        if (!content) continue;
        if (is_role(message, "assistant") && content->is_array()) {
            for (const json& block : *content)
                if (agent::text_member(block, "type") == "tool_use") actions.push_back(action_line(block));
        } else if (is_role(message, "user") && content->is_string()) {
            const std::string_view request = core::trim_unicode(content->get_ref<const std::string&>());
            if (request.empty() || request.starts_with("/setkey") || request.starts_with("/unlock")) continue;
            requests.emplace_back(request);
        }
    }
    std::string out;
    if (!requests.empty()) {
        out += "Conversation:\n";
        for (std::string_view request : requests) {
            for (std::string_view line : core::lines(request)) out += fmt::format("> {}\n", line);
        }
        out += "\n";
    }
    if (!actions.empty()) {
        out += "Agent actions:\n";
        for (const std::string& line : actions) out += line + "\n";
    }
    // Both blocks start with a word, so trimming both ends removes only the trailing breaks.
    return std::string(core::trim_unicode(out));
}

std::vector<std::string> format_commit_lines(std::span<const toolchain::CommitInfo> commits) {
    std::vector<std::string> lines;
    lines.reserve(commits.size());
    for (const toolchain::CommitInfo& commit : commits) {
        std::string_view subject = commit.message;
        subject = subject.substr(0, subject.find('\n'));
        if (subject.ends_with('\r')) subject.remove_suffix(1);
        lines.push_back(fmt::format("{} {}", std::string_view(commit.id).substr(0, 7), subject));
    }
    return lines;
}

std::span<const ToolRow> repo_tool_rows() { return rows; }

}  // namespace quorvane::agent_tools
