/*
 * Checks how a tool call written by a model is turned into the name and arguments the tool
 * receives, and how tool results are put into the message sent back. Both normalizing tests are
 * tables run through `normalize_tool_call`: one looks at the name and its foreign flag, the other
 * at the arguments, with or without a target folder. Arguments are compared whole, so a key added
 * or lost by accident fails a case.
 */
#include "agent_tools/normalize.h"

#include <string>

#include "support/test_support.h"

namespace quorvane::agent_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(NormalizeToolCall, MapsNamesAndFlagsOtherVocabularies) {
    struct Case {
        std::string written;
        std::string name;
        bool foreign;
    };
    // The flag does not follow from whether the name changed: "LSP" stays as it is and is flagged,
    // while "cat" becomes "read_file" and is not. Case matters as well: "Read" is mapped, but
    // "read" is left alone.
    const Case cases[] = {
        {"Bash", "bash", true},          {"bash", "bash", false},         {"Shell", "bash", true},
        {"shell", "bash", false},        {"LSP", "LSP", true},            {"WebFetch", "WebFetch", true},
        {"Read", "read_file", true},     {"cat", "read_file", false},     {"readFile", "read_file", false},
        {"Edit", "edit_file", true},     {"Write", "write_file", true},   {"writeFile", "write_file", false},
        {"rg", "grep", false},           {"Grep", "grep", true},          {"Glob", "glob", true},
        {"TodoWrite", "todo_add", true}, {"TaskCreate", "todo_add", true}, {"TaskUpdate", "todo_done", true},
        {"todo_check", "todo_done", false}, {"todo_finish", "todo_done", false},
        {"todo_complete", "todo_done", false},
        // Seven characters, and no row of its own: nothing changes.
        {"Compile", "Compile", false},   {"read", "read", false},         {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // Empty arguments and no target are enough here, since only the name and the flag are
        // compared.
        const agent::ToolCall call = normalize_tool_call(c.written, json::object(), std::nullopt);
        EXPECT_EQ(call.name, c.name);
        EXPECT_EQ(call.foreign_name, c.foreign);
    }
}

TEST(NormalizeToolCall, FillsCatalogKeysFromAliasesAndDefaults) {
    test::TempDir dir;
    const fs::path pong = dir.path() / "pong";
    fs::create_directories(pong / "src");
    // The build script names both the source and the output, which lets the cases for pong expect
    // src/game.ts and build/pong.wasm. The folder named empty has neither file, so there the
    // default main.ts is expected.
    test::write_text(pong / "package.json", R"({"scripts":{"build":"asc src/game.ts --outFile build/pong.wasm"}})");
    test::write_text(pong / "src" / "game.ts", "");
    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty);
    const std::string folder = pong.string();
    struct Case {
        std::string name;
        std::string tool;
        json input;
        std::optional<fs::path> target;
        json args;  // what the tool receives
    };
    // Aliases are copied and stay beside the key they fill: file_path gives path, and wasm_path
    // follows. A key already there wins, even when path is null or ids is a number. An alias of
    // the wrong type is passed over, so filename is used when file_path is 3. An id becomes text
    // only if it is a whole number and not negative: 3 gives "3", while -3 and 2.5 give nothing.
    // Absolute paths are rewritten in place: inside the target they become relative to it, and
    // /etc/passwd outside it shrinks to its last part.
    const Case cases[] = {
        {"file_path gives path", "read_file", {{"file_path", "a.ts"}}, std::nullopt,
         {{"file_path", "a.ts"}, {"path", "a.ts"}, {"wasm_path", "a.ts"}}},
        {"a null path stays", "read_file", {{"path", nullptr}, {"file_path", "a.ts"}}, std::nullopt,
         {{"path", nullptr}, {"file_path", "a.ts"}}},
        {"a number is passed over", "read_file", {{"file_path", 3}, {"filename", "b.ts"}}, std::nullopt,
         {{"file_path", 3}, {"filename", "b.ts"}, {"path", "b.ts"}, {"wasm_path", "b.ts"}}},
        {"/…/assembly/main.ts", "read_file", {{"path", "/home/u/mods/pong/assembly/main.ts"}}, std::nullopt,
         {{"path", "assembly/main.ts"}, {"wasm_path", "assembly/main.ts"}}},
        {"/ alone", "read_file", {{"path", "/"}}, std::nullopt, {{"path", "/"}, {"wasm_path", "/"}}},
        {"inside the target", "read_file", {{"path", folder + "//src/game.ts"}}, pong,
         {{"path", "src/game.ts"}, {"wasm_path", "src/game.ts"}}},
        {"the target itself", "read_file", {{"path", folder}}, pong, {{"path", ""}, {"wasm_path", ""}}},
        {"outside the target", "read_file", {{"path", "/etc/passwd"}}, pong,
         {{"path", "passwd"}, {"wasm_path", "passwd"}}},
        {"todo_done id 3", "todo_done", {{"id", 3}}, std::nullopt, {{"id", 3}, {"ids", "3"}}},
        {"todo_done id -3", "todo_done", {{"id", -3}}, std::nullopt, {{"id", -3}}},
        {"todo_done id 2.5", "todo_done", {{"id", 2.5}}, std::nullopt, {{"id", 2.5}}},
        {"todo_done ids kept", "todo_done", {{"ids", 4}, {"id", 3}}, std::nullopt, {{"ids", 4}, {"id", 3}}},
        {"TaskUpdate task_id", "TaskUpdate", {{"task_id", "2"}}, std::nullopt, {{"task_id", "2"}, {"ids", "2"}}},
        {"TodoWrite list", "TodoWrite", {{"todos", json::array({"a"})}}, std::nullopt, {{"todos", json::array({"a"})}}},
        {"TodoWrite text", "TodoWrite", {{"content", "a\nb"}}, std::nullopt, {{"content", "a\nb"}, {"tasks", "a\nb"}}},
        {"edit_file search/replace", "edit_file", {{"path", "a.ts"}, {"search", "x"}, {"replace", "y"}}, std::nullopt,
         {{"path", "a.ts"}, {"search", "x"}, {"replace", "y"}, {"old_string", "x"}, {"new_string", "y"},
          {"wasm_path", "a.ts"}}},
        {"compile_mod empty entry", "compile_mod", {{"entry_file", ""}}, std::nullopt, {{"entry_file", "main.ts"}}},
        {"compile_mod file alias", "compile_mod", {{"file", "b.ts"}}, std::nullopt,
         {{"file", "b.ts"}, {"entry_file", "b.ts"}, {"wasm_path", "b.ts"}}},
        {"compile_mod null", "compile_mod", nullptr, std::nullopt, {{"entry_file", "main.ts"}}},
        {"build_and_test found entry", "build_and_test", json::object(), pong, {{"entry_file", "src/game.ts"}}},
        {"build_and_test no entry", "build_and_test", {{"entry_file", 5}}, empty, {{"entry_file", "main.ts"}}},
        {"load_mod path", "load_mod", {{"path", "out.wasm"}}, std::nullopt, {{"path", "out.wasm"}, {"wasm_path", "out.wasm"}}},
        {"test_mod nothing", "test_mod", json::object(), std::nullopt, {{"wasm_path", "main.wasm"}}},
        {"test_mod from the script", "test_mod", json::object(), pong, {{"wasm_path", "build/pong.wasm"}}},
        {"category from filter", "list_assets", {{"filter", "images"}, {"type", "x"}}, std::nullopt,
         {{"filter", "images"}, {"type", "x"}, {"category", "images"}}},
        {"a string passes", "compile_mod", "main.ts", std::nullopt, "main.ts"},
        {"a list passes", "read_file", json::array({"a"}), std::nullopt, json::array({"a"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps a copy to show that the input is left as it was and the filled keys appear only in
        // the returned call.
        const json before = c.input;
        const agent::ToolCall call = normalize_tool_call(c.tool, c.input, c.target);
        // JSON objects compare by key and value, so the order in which a case lists its keys does
        // not matter. Null arguments count as an empty object and receive defaults, whereas a
        // string or a list comes back untouched.
        EXPECT_EQ(call.args, c.args) << call.args.dump();
        EXPECT_EQ(c.input, before);
    }
}

TEST(FormatToolResultsMessage, ListsTheResultsThenTheReminder) {
    const std::string reminder =
        "Continue. Remember: use <tool_call name=\"TOOL_NAME\">{\"param\":\"value\"}</tool_call> format. Only these "
        "tools exist: read_file, write_file, edit_file, glob, grep, compile_mod, build_and_test, test_mod, load_mod, "
        "list_files, show_image, list_assets, git_status, git_commit, git_log, git_diff, list_mods, new_mod, "
        "set_active_mod, image_transform. No Bash, Read, Edit, LSP, cwd inspection, or other tools.";
    // Guards the expected text itself: a slip in the joined literals above stops the test here,
    // before the comparisons.
    ASSERT_EQ(reminder.size(), 399u);
    // With no results the reminder follows the heading directly, after one blank line.
    EXPECT_EQ(agent::format_tool_results_message({}), "[Tool Results]\n\n" + reminder);
    // Each result becomes its name in brackets, a space and its text, followed by a blank line.
    // "SYSTEM" is not among the tools listed in the reminder, yet it is written the same way, so
    // names are not checked here.
    const agent::ToolResultText results[] = {{"read_file", "abc"}, {"SYSTEM", "note"}};
    EXPECT_EQ(agent::format_tool_results_message(results),
              "[Tool Results]\n\n[read_file] abc\n\n[SYSTEM] note\n\n" + reminder);
}

}  // namespace
}  // namespace quorvane::agent_tools
