/*
 * Turns a tool call as a model wrote it into one the catalog understands, working on a copy of the
 * arguments. A fixed table settles the name first, because later steps choose their work by the
 * settled name. Missing keys are then filled from aliases, and each default follows the aliases of
 * its key, for when they left no usable text. The order also matters for paths: `path` is filled,
 * then made relative, and only then may `wasm_path` borrow it.
 */
#include "agent_tools/normalize.h"

#include <array>
#include <initializer_list>
#include <string>

#include "agent_tools/executor.h"
#include "core/json_member.h"
#include "core/utf8.h"
#include "toolchain/project_paths.h"

namespace quorvane::agent_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `foreign` is passed on even where the name stays: `WebFetch` keeps its name but is marked, while
// `cat` becomes read_file unmarked.
struct NameRow {
    std::string_view written;
    std::string_view name;  // empty: the name stays
    bool foreign;
};

// Compared whole and case-sensitively; at most one row applies.
constexpr std::array<NameRow, 25> name_rows = {{
    {"rg", "grep", false},
    {"cat", "read_file", false},
    {"readFile", "read_file", false},
    {"Read", "read_file", true},
    {"Edit", "edit_file", true},
    {"Write", "write_file", true},
    {"writeFile", "write_file", false},
    {"Glob", "glob", true},
    {"Grep", "grep", true},
    {"Bash", "bash", true},
    {"Shell", "bash", true},
    {"shell", "bash", false},
    {"bash", "bash", false},
    {"TodoWrite", "todo_add", true},
    {"TaskCreate", "todo_add", true},
    {"TaskUpdate", "todo_done", true},
    {"todo_check", "todo_done", false},
    {"todo_finish", "todo_done", false},
    {"todo_complete", "todo_done", false},
    {"LSP", "", true},
    {"Agent", "", true},
    {"Search", "", true},
    {"WebFetch", "", true},
    {"WebSearch", "", true},
    {"NotebookEdit", "", true},
}};

enum class Usable { Strings, StringsAndCounts };

// Fills `target` from the first of `aliases` that holds a usable value, unless `target` is
// there already (null included). The aliases stay.
void apply_aliases(json& args, std::string_view target, std::initializer_list<std::string_view> aliases,
                   Usable usable = Usable::Strings) {
    if (!args.is_object() || args.contains(target)) return;
    // The order of the list is the priority, and a value of the wrong kind is passed over:
    // {"file_path": 7, "filename": "a.png"} gives path "a.png". An empty string counts as usable.
    for (std::string_view alias : aliases) {
        auto it = args.find(alias);
        if (it == args.end()) continue;
        if (it->is_string()) {
            args[std::string(target)] = *it;
            return;
        }
        // Counts are stored as decimal text, so `ids` filled from an alias is a string whichever
        // kind the alias held.
        if (usable == Usable::StringsAndCounts) {
            if (auto count = count_value(*it)) {
                args[std::string(target)] = std::to_string(*count);
                return;
            }
        }
    }
}

// An absolute `path` made relative: from its "assembly/" on, else cut from the target folder,
// else its last name.
void repair_path(json& args, const std::optional<fs::path>& target_dir) {
    if (!args.is_object()) return;
    auto it = args.find("path");
    if (it == args.end() || !it->is_string()) return;
    const std::string path = it->get<std::string>();
    if (!path.starts_with('/')) return;
    // The first match wins and at + 1 drops its slash: "/work/mod/assembly/main.ts" becomes
    // "assembly/main.ts", whatever the target folder.
    if (const size_t at = path.find("/assembly/"); at != std::string::npos) {
        *it = path.substr(at + 1);
        return;
    }
    if (target_dir) {
        const std::string folder = core::sanitize_utf8(target_dir->string());
        if (path.starts_with(folder)) {
            const size_t rest = path.find_first_not_of('/', folder.size());
            *it = rest == std::string::npos ? std::string() : path.substr(rest);
            return;
        }
    }
    // "/tmp/shot.png" becomes "shot.png"; "/tmp/" has no last name and stays absolute.
    const std::string last = fs::path(path).filename().string();
    if (!last.empty() && core::is_valid_utf8(last)) *it = last;
}

// Whether `key` needs a default: absent, not a string, or empty.
bool lacks_text(const json& args, std::string_view key) {
    const std::string* text = core::string_member(args, key);
    return !text || text->empty();
}

// Sets a default on an object; null becomes an object holding only it; other kinds stay.
void set_default(json& args, std::string_view key, std::string value) {
    if (args.is_null()) args = json::object();
    if (args.is_object()) args[std::string(key)] = std::move(value);
}

}  // namespace

agent::ToolCall normalize_tool_call(std::string_view name, const json& input,
                                    const std::optional<fs::path>& target_dir) {
    agent::ToolCall call{std::string(name), input, false};
    for (const NameRow& row : name_rows) {
        if (row.written != name) continue;
        if (!row.name.empty()) call.name = std::string(row.name);
        call.foreign_name = row.foreign;
        break;
    }
    json& args = call.args;
    apply_aliases(args, "path", {"file_path", "filePath", "filename", "image_path"});
    // Runs after the aliases so that a path given as `file_path` is repaired too; the alias itself
    // keeps the absolute text.
    repair_path(args, target_dir);
    if (call.name == "todo_add") apply_aliases(args, "tasks", {"description", "task", "text", "content", "todos"});
    if (call.name == "todo_done") apply_aliases(args, "ids", {"id", "task_id", "index"}, Usable::StringsAndCounts);
    if (call.name == "edit_file") {
        apply_aliases(args, "old_string", {"end_text", "search", "find", "match", "original", "old", "before"});
        apply_aliases(args, "new_string", {"start_text", "replace", "replacement", "new", "after"});
    }
    apply_aliases(args, "entry_file", {"file", "entry", "entryFile", "entry_point", "source", "source_file"});
    // A key that is present blocks the aliases, yet may still lack text: {"entry_file": null,
    // "file": "a.ts"} skips "a.ts" and takes the default.
    if ((call.name == "compile_mod" || call.name == "build_and_test") && lacks_text(args, "entry_file")) {
        std::optional<std::string> entry;
        if (target_dir) entry = toolchain::find_entry_file(*target_dir);
        set_default(args, "entry_file", entry.value_or("main.ts"));
    }
    // By now `path` may itself come from an alias and has been repaired, so {"file_path":
    // "/work/assembly/out.wasm"} reaches `wasm_path` as "assembly/out.wasm".
    apply_aliases(args, "wasm_path", {"wasm", "wasm_file", "file", "path", "name"});
    if ((call.name == "test_mod" || call.name == "load_mod") && lacks_text(args, "wasm_path")) {
        // `entry` can hold a value only when target_dir does, which is what lets the default below
        // dereference both.
        std::optional<std::string> entry;
        if (target_dir) entry = toolchain::find_entry_file(*target_dir);
        set_default(args, "wasm_path", entry ? toolchain::find_wasm_output(*target_dir, *entry) : "main.wasm");
    }
    apply_aliases(args, "category", {"prefix", "filter", "type"});
    return call;
}

}  // namespace quorvane::agent_tools
