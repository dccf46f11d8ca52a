/*
 * Runs a real worker with the real ToolBox against a scripted model, so tool calls travel the
 * whole way from a model reply through the tools and back into the history. The first test follows
 * one turn and checks the results, the files, the published plan and the output. The second drops
 * the agent in the middle of a compile and checks that the worker and the compiler's processes
 * end. In both, the backend's script must be complete before spawn_agent, and the test waits on
 * what the worker does rather than on fixed delays.
 */
#include "agent_tools/tool_box.h"

#include <mutex>

#include "agent/scripted_turn.h"
#include "agent/spawn_agent.h"
#include "agent/tool_calls.h"
#include "support/process_state.h"
#include "toolchain/fake_compiler.h"

namespace quorvane::agent_tools {
namespace {

using namespace agent::scripted;

// The texts of a user results message's tool results, in order.
std::vector<std::string> result_texts(const json& message) {
    std::vector<std::string> texts;
    for (const auto& block : message["content"])
        if (block["type"] == "tool_result") texts.push_back(block["content"][0]["text"]);
    return texts;
}

// A worker over the real tools: the model plans, reads, writes, tries to leave the mod and to
// reach a shell, and ticks its plan off; each result reaches it as the tools word it.
TEST(ToolBox, AWorkerRunsTheToolsOfATurn) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    const fs::path pong = mods / "pong";
    test::write_text(pong / "main.ts", "export function mod_update(): void {}\n");

    // The last scripted step writes seen on the worker's side while the test reads it here. Both
    // variables are declared before the handle, so they outlive the worker that refers to them.
    std::mutex seen_mutex;
    json seen;  // the record as the third request found it
    auto backend = std::make_shared<ScriptedBackend>(std::vector<Step>{
        answer(blocks(json::array({tool_use("c1", "todo_add", {{"tasks", "Write the plan"}})}))),
        answer(blocks(json::array({
            tool_use("c2", "read_file", {{"path", "main.ts"}}),
            tool_use("c3", "write_file", {{"path", "notes/plan.txt"}, {"content", "serve first"}}),
            tool_use("c4", "write_file", {{"path", "../escape.txt"}, {"content", "out"}}),
            tool_use("c5", "list_files"),
            tool_use("c6", "Bash", {{"command", "ls /"}}),
            tool_use("c7", "todo_start", {{"id", 1}}),
            tool_use("c8", "todo_done", {{"ids", "1"}}),
        }))),
        [&](agent::AgentState& state, host::AgentOutput&) -> Result<agent::ModelReply> {
            std::lock_guard lock(seen_mutex);
            seen = state.history;
            return agent::ModelReply::of_text("Planned.");
        },
    });
    agent::AgentConfig config = custom_provider();
    config.mods_dir = mods.string();
    config.active_target = {agent::TargetKind::Mod, "pong"};
    agent::WorkerSetup setup;
    // This folder is never created, so no command-line program can be found in it.
    setup.cli_folders = {dir.path() / "no-programs"};
    setup.backend = backend;
    setup.tools = std::make_shared<ToolBox>();
    auto handle = agent::spawn_agent(std::move(config), std::move(setup));
    test::wait_until([&] { return handle->output->poll() == 2; }, "the sessions listing");
    // Throws away the start-up output, so that what is gathered below belongs to the turn alone.
    host::drain_concat_strings(*handle->output);
    agent::agent_send_message(*handle, "plan pong");
    std::string output;
    test::wait_until(
        [&] {
            output += host::drain_concat_strings(*handle->output);
            return handle->output->poll() == 2;
        },
        "the turn's end");
    // Picks up text that arrived between the last drain and the poll that ended the wait.
    output += host::drain_concat_strings(*handle->output);

    // One request for the plan, one for the batch of seven calls and one for the closing text.
    ASSERT_EQ(backend->calls, 3u) << output;
    std::lock_guard lock(seen_mutex);
    // The messages are the prompt, the first call, its result, the batch of calls and their
    // results, so the results sit at 2 and 4.
    ASSERT_EQ(seen.size(), 5u) << seen.dump(2);
    EXPECT_EQ(result_texts(seen[2]), (std::vector<std::string>{"[ ] #1: Write the plan"}));
    const std::vector<std::string> texts = result_texts(seen[4]);
    ASSERT_EQ(texts.size(), 7u);
    EXPECT_EQ(texts[0], "export function mod_update(): void {}\n");
    EXPECT_EQ(texts[1], "Wrote 11 bytes to notes/plan.txt");
    EXPECT_EQ(texts[2], "Error: '..' not allowed in paths: ../escape.txt");
    // The new file is listed because the calls of one reply run in order, and the refused write
    // before this one did not stop the rest.
    EXPECT_EQ(texts[3], "main.ts\nnotes/plan.txt\n");
    EXPECT_TRUE(texts[4].starts_with(agent::foreign_name_reminder())) << texts[4];
    EXPECT_TRUE(texts[4].ends_with("Error: shell/Bash access is NOT available in this environment. You are inside "
                                   "Quorvane, not a terminal. Use the game tools instead.\nAvailable tools: "
                                   "read_file, write_file, edit_file, glob, grep, compile_mod, build_and_test, "
                                   "test_mod, load_mod, list_files, show_image, list_assets, git_status, git_commit, "
                                   "git_log, git_diff, list_mods, new_mod, set_active_mod, image_transform"))
        << texts[4];
    EXPECT_EQ(texts[5], "Working on #1: Write the plan\n\n[>] #1: Write the plan");
    EXPECT_EQ(texts[6], "Marked done: #1\n\n[x] #1: Write the plan");
    // No reminder: the plan moved, and the failures did not run four in a row.
    EXPECT_EQ(seen[4]["content"].size(), 7u);

    EXPECT_EQ(test::read_text(pong / "notes" / "plan.txt"), "serve first");
    // From pong, one step up lands in mods; the folder above is checked as well.
    EXPECT_FALSE(fs::exists(mods / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "escape.txt"));
    // The plan is read through the handle, the side a user interface would read it from.
    EXPECT_EQ(host::clone_locked_string(*handle->todo_text), "[x] #1: Write the plan");
    EXPECT_TRUE(output.starts_with("[ ] #1: Write the plan\n")) << output;
}

// Dropping the agent while its compile waits on a compiler that never ends, with the compiler's
// own limits and a drop that would wait a minute: the compile stops, so the worker ends instead
// of being left behind, and the compiler's processes go with it.
TEST(ToolBox, DroppingTheAgentStopsItsRunningCompileWhateverItsLimits) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    test::write_text(mods / "pong" / "main.ts", "export function mod_update(): void {}\n");
    test::FakeCompiler fake(test::Daemon::No);
    // The sleep far outlasts the test, and the helper gives the compile a second process that has
    // to be stopped too.
    fake.behave({{"sleep", 600}, {"helper", true}});

    auto backend = std::make_shared<ScriptedBackend>(std::vector<Step>{
        answer(blocks(json::array({tool_use("c1", "todo_add", {{"tasks", "Build pong"}})}))),
        answer(blocks(json::array({tool_use("c2", "compile_mod")}))),
        answer(agent::ModelReply::of_text("Built.")),
    });
    agent::AgentConfig config = custom_provider();
    config.mods_dir = mods.string();
    config.active_target = {agent::TargetKind::Mod, "pong"};
    agent::WorkerSetup setup;
    setup.cli_folders = {dir.path() / "no-programs"};
    setup.backend = backend;
    setup.shutdown_wait = std::chrono::minutes(1);
    ToolSettings settings;
    // Only the folder is changed; the compiler's time limits keep their defaults.
    settings.compiler.tool_folder = fake.folder();
    setup.tools = std::make_shared<ToolBox>(settings);
    auto handle = agent::spawn_agent(std::move(config), std::move(setup));
    agent::agent_send_message(*handle, "build pong");
    // Without this wait the drop could come before there is anything to stop, and the list of
    // processes checked below could be empty.
    ASSERT_TRUE(test::wait_until([&] { return !fake.calls().empty() && !fake.helper_pids().empty(); },
                                 "the compile and its helper"));

    // Captured from just before the drop, so only messages from then on count.
    test::LogCapture logs;
    handle.reset();
    EXPECT_EQ(logs.count("agent worker still busy"), 0u);
    // The third reply stays unused: a stopped compile must not lead to another request to the
    // model.
    EXPECT_EQ(backend->calls, 2u);
    std::vector<int> pids = fake.helper_pids();
    for (const json& call : fake.calls()) pids.push_back(call["pid"].get<int>());
    for (int pid : pids) {
        SCOPED_TRACE(pid);
        // Waits instead of looking once, since a process that was told to end may take a moment to
        // go.
        EXPECT_TRUE(test::wait_until([&] { return test::process_ended(pid); }, "a compiler process to end"));
    }
}

}  // namespace
}  // namespace quorvane::agent_tools
