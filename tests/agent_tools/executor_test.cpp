#include "agent_tools/executor.h"

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>

#include "agent/scripted_turn.h"
#include "agent_tools/file_tools.h"
#include "agent_tools/real_git.h"
#include "host/guest_interface.h"

namespace quorvane::agent_tools {
namespace {

using namespace agent::scripted;

class ExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = make_state(m_dir.path(), custom_provider());
        m_state->active_target = {agent::TargetKind::Mod, "pong"};
        fs::create_directories(target());   // as new_mod leaves it
    }
    fs::path mods() const { return m_state->mods_dir; }
    fs::path target() const { return mods() / "pong"; }
    std::string run(std::string_view name, const json& args = json::object()) {
        return execute_tool(*m_state, name, args, mods(), m_settings).text;
    }

    test::TempDir m_dir;
    std::unique_ptr<agent::AgentState> m_state;
    ToolSettings m_settings;
};

constexpr std::string_view tool_list =
    "read_file, write_file, edit_file, glob, grep, compile_mod, build_and_test, test_mod, load_mod, list_files, "
    "show_image, list_assets, git_status, git_commit, git_log, git_diff, list_mods, new_mod, set_active_mod, "
    "image_transform";

TEST_F(ExecutorTest, RefusesShellAndForeignNamesAndMakesNoFolder) {
    const std::string shell =
        "Error: shell/Bash access is NOT available in this environment. You are inside Quorvane, not a terminal. "
        "Use the game tools instead.\nAvailable tools: " +
        std::string(tool_list);
    EXPECT_EQ(shell.size(), 375u);
    struct Case {
        std::string name;
        std::string result;
    };
    const Case cases[] = {
        {"bash", shell},
        {"shell", shell},
        {"WebFetch", "Error: 'WebFetch' is not available here. Available tools: " + std::string(tool_list)},
        {"NotebookEdit", "Error: 'NotebookEdit' is not available here. Available tools: " + std::string(tool_list)},
        {"show_image", agent::unknown_tool_text("show_image")},
        {"Bash", agent::unknown_tool_text("Bash")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mods());
        EXPECT_EQ(run(c.name), c.result);
        EXPECT_FALSE(fs::exists(target()));
    }
    EXPECT_NE(agent::unknown_tool_text("x").find("show_image"), std::string::npos);
    EXPECT_EQ(agent::unknown_tool_text("x").find("run_commands"), std::string::npos);
}

// The active mod's folder deleted or renamed while it was active: every tool of the folder says
// so, and none makes it again, neither under the old name nor as a repository.
TEST_F(ExecutorTest, AToolOfATargetWhoseFolderIsGoneSaysSoAndMakesNothing) {
    test::write_text(target() / "main.ts", "export {}\n");
    const std::string gone =
        "Error: the folder of the active mod 'pong' is gone (deleted or renamed while in use); nothing was changed. "
        "Use set_active_mod to choose another.";
    for (const bool renamed : {true, false}) {
        SCOPED_TRACE(renamed ? "renamed" : "deleted");
        if (renamed) fs::rename(target(), mods() / "pong2");
        else fs::remove_all(mods() / "pong2");
        for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
                 {"write_file", {{"path", "main.ts"}, {"content", "x"}}},
                 {"edit_file", {{"path", "main.ts"}, {"old_string", "export"}, {"new_string", "x"}}},
                 {"git_commit", {{"message", "into nothing"}}},
                 {"git_status", json::object()},
                 {"compile_mod", json::object()},
                 {"list_files", json::object()}}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(run(name, args), gone);
        }
        EXPECT_FALSE(fs::exists(target()));
        EXPECT_EQ(fs::exists(mods() / "pong2"), renamed);
    }
    EXPECT_EQ(run("list_mods"), "(no mods yet; active: pong)");
}

TEST_F(ExecutorTest, WithoutATargetTheFolderToolsRefuseAndTheOthersRun) {
    m_state->active_target = {agent::TargetKind::Mod, ""};
    fs::remove_all(mods());
    for (std::string_view name : {"read_file", "write_file", "list_files"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(name, {{"path", "x.ts"}, {"content", "x"}}), no_target_text);
    }
    EXPECT_FALSE(fs::exists(mods()));
    EXPECT_EQ(run("todo_list"), "(empty \u2014 use todo_add to plan your work)");
}

TEST_F(ExecutorTest, ReadFileStaysInTheTargetAndReadsText) {
    fs::create_directories(target() / "assets");
    test::write_text(target() / "main.ts", "export function mod_update(): void {}\n");
    test::write_text(target() / "big.txt", std::string(300 * 1024, 'a'));
    test::write_text(target() / "latin1.txt", "caf\xE9\n");
    ASSERT_EQ(::mkfifo((target() / "pipe").c_str(), 0600), 0);
    fs::create_directory_symlink("/etc", target() / "lib");
    const std::string root = target().string();
    struct Case {
        json path;
        std::string result;
    };
    const Case cases[] = {
        {"main.ts", "export function mod_update(): void {}\n"},
        {"./main.ts", "export function mod_update(): void {}\n"},
        {nullptr, "Error: '' is a directory, not a file. Use list_files or glob to see its contents."},
        {"", "Error: '' is a directory, not a file. Use list_files or glob to see its contents."},
        {"assets", "Error: 'assets' is a directory, not a file. Use list_files or glob to see its contents."},
        {"/etc/passwd",
         "Error: absolute paths not allowed. All file paths must be relative to the mod root. Try using just the "
         "relative path, e.g. \"passwd\"."},
        {"a/../b", "Error: '..' not allowed in paths: a/../b"},
        {"lib/passwd", "Error: resolve path within " + root + ": lib/passwd"},
        {"missing.ts", "Error reading missing.ts: No such file or directory"},
        {"big.txt",
         "Error reading big.txt: file is 307200 bytes; read_file returns at most 262144 bytes (use grep to find the "
         "part you need)"},
        {"latin1.txt", "Error reading latin1.txt: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.dump());
        json args = json::object();
        if (!c.path.is_null()) args["path"] = c.path;
        EXPECT_EQ(run("read_file", args), c.result);
    }
    // A FIFO is refused at once rather than waited on for a writer.
    const std::string fifo = run("read_file", {{"path", "pipe"}});
    EXPECT_TRUE(fifo.starts_with("Error reading pipe: ")) << fifo;
}

TEST_F(ExecutorTest, WriteFileRefusesWhatItMustAndWritesTheRest) {
    const std::string env_only = "ws_open";
    ASSERT_NE(host::find_guest_function(host::GuestText::Mods, env_only), nullptr);
    ASSERT_EQ(host::find_guest_function(host::GuestText::Mods, "host_clear"), nullptr);
    struct Case {
        std::string name;
        json args;
        std::string result;
        std::optional<std::pair<std::string, std::string>> written;  // file, content
    };
    const std::string markup_refusal =
        "REFUSED: write_file payload contains tool-call markup (`{}`). You leaked your own internal tool syntax into "
        "the file content. Re-emit the file with clean AssemblyScript only \u2014 no `<invoke>`, `<function_calls>`, "
        "or `<*>` tags.";
    auto markup = [&](std::string_view marker) { return fmt::format(fmt::runtime(markup_refusal), marker); };
    const std::string imports =
        "@external(\"env\", \"audio_play\") declare function a(): void;\n"
        "  @external(\"env\",   \"bogus_one\")\r\n"
        "@external(\"env\", \"ws_open\") declare function w(): void;\n"
        "\t@external(\"env\", \"host_clear\")\n"
        "@external(\"math_lib\", \"add\")\n"
        "@external(\"env\", unquoted)\n"
        "@external(\"env\", \"unclosed\n"
        "@external(\"env\",\"bogus_two\")";
    // audio_play is in both lists, ws_open only in env.ts, host_clear only in the host's.
    const std::string known =
        "@external(\"env\", \"audio_play\")\n@external(\"env\", \"ws_open\")\n@external(\"env\", \"host_clear\")";
    const Case cases[] = {
        {"a blank-wrapped path", {{"path", " x.ts "}, {"content", "let a = 1;"}}, "Wrote 10 bytes to x.ts",
         std::pair{"x.ts", "let a = 1;"}},
        {"no content", {{"path", "src/empty.ts"}}, "Wrote 0 bytes to src/empty.ts", std::pair{"src/empty.ts", ""}},
        {"a dot", {{"path", "."}, {"content", "x"}},
         "Error: invalid path '.' \u2014 must be a file path like 'mymod.ts', not a directory", std::nullopt},
        {"a folder", {{"path", "dir/"}, {"content", "x"}},
         "Error: invalid path 'dir/' \u2014 must be a file path like 'mymod.ts', not a directory", std::nullopt},
        {"no path", {{"content", "x"}},
         "Error: invalid path '' \u2014 must be a file path like 'mymod.ts', not a directory", std::nullopt},
        {"<parameter alone", {{"path", "p.ts"}, {"content", "a <parameter name=x>"}}, markup("<parameter"),
         std::nullopt},
        {"<invoke name= first", {{"path", "p.ts"}, {"content", "<parameter> <invoke name=\"x\">"}},
         markup("<invoke name="), std::nullopt},
        {"unknown imports", {{"path", "game.ts"}, {"content", imports}},
         "REFUSED: game.ts declares @external(\"env\", ...) for names that don't exist in the host API: bogus_one, "
         "bogus_two. Check env.ts for the full list.",
         std::nullopt},
        {"the same in a .txt", {{"path", "notes.txt"}, {"content", imports}},
         fmt::format("Wrote {} bytes to notes.txt", imports.size()), std::pair{"notes.txt", imports}},
        {"known imports", {{"path", "ok.ts"}, {"content", known}}, "Wrote 89 bytes to ok.ts", std::pair{"ok.ts", known}},
        {"an absolute path", {{"path", "/tmp/x.ts"}, {"content", "x"}},
         "Error: absolute paths not allowed. All file paths must be relative to the mod root. Try using just the "
         "relative path, e.g. \"x.ts\".",
         std::nullopt},
        {"a way out", {{"path", "../escape.ts"}, {"content", "x"}}, "Error: '..' not allowed in paths: ../escape.ts",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run("write_file", c.args), c.result);
        if (c.written) {
            EXPECT_EQ(test::read_text(target() / c.written->first), c.written->second);
        }
    }
    EXPECT_FALSE(fs::exists(target() / "p.ts"));
    EXPECT_FALSE(fs::exists(target() / "game.ts"));
    EXPECT_FALSE(fs::exists(mods() / "escape.ts"));
    // Every write was staged and renamed: nothing else stays in the folder.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(target()))
        names.insert(fs::relative(entry.path(), target()).generic_string());
    EXPECT_EQ(names, (std::set<std::string>{"x.ts", "src", "src/empty.ts", "notes.txt", "ok.ts"}));
}

TEST_F(ExecutorTest, WriteFileDoesNotFollowALinkOut) {
    test::TempDir outside;
    fs::create_directories(target());
    fs::create_directory_symlink(outside.path(), target() / "out");
    const std::string result = run("write_file", {{"path", "out/x.ts"}, {"content", "x"}});
    EXPECT_TRUE(result.starts_with("Error: resolve path within ")) << result;
    EXPECT_FALSE(fs::exists(outside.path() / "x.ts"));
}

TEST_F(ExecutorTest, ListFilesShowsEveryVisibleFileBelowTheFolderInByteOrder) {
    fs::create_directories(target() / ".git");
    test::write_text(target() / ".git/HEAD", "ref: refs/heads/master\n");
    EXPECT_EQ(run("list_files"), "(empty directory)");
    fs::create_directories(target() / "empty");
    test::write_text(target() / "main.ts", "");
    test::write_text(target() / "assets/images/a.png", "");
    test::write_text(target() / "assets/Z.txt", "");
    test::write_text(target() / "assets/.cache/x", "");
    test::write_text(target() / ".env", "");
    fs::create_symlink(target() / "main.ts", target() / "linked.ts");
    EXPECT_EQ(run("list_files", {{"path", "assets"}}), "assets/Z.txt\nassets/images/a.png\nmain.ts\n");
}

TEST_F(ExecutorTest, NoFileToolWritesIntoGitsFolders) {
    test::write_text(target() / ".git/config", "[core]\n");
    test::write_text(target() / "sub/.git/config", "[core]\n");
    fs::copy_file(test::fixture_source("textures/gradient.png"), target() / "in.png");
    fs::create_directory_symlink(".git", target() / "repo");
    const auto before = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(target()))
            if (entry.is_regular_file()) files[entry.path().lexically_relative(target()).generic_string()] = test::read_text(entry.path());
        return files;
    };
    const auto was = before();
    for (std::string_view path : {".git/config", "sub/.git/config", ".GIT/config", "a/.git", "./.git/hooks/pre-commit",
                                  "git~1/config", "repo/config"}) {
        SCOPED_TRACE(std::string(path));
        const std::string refusal =
            fmt::format("'.git' not allowed in paths: {}. The history changes only by commits (git_commit).", path);
        EXPECT_EQ(run("write_file", {{"path", path}, {"content", "[core]\n\tfsmonitor = \"touch x\"\n"}}),
                  "Error: " + refusal);
        EXPECT_EQ(run("edit_file", {{"path", path}, {"old_string", "[core]"}, {"new_string", "[core]\n\tpager = x"}}),
                  "Error: " + refusal);
        const std::string transformed =
            run("image_transform", {{"input_path", "in.png"}, {"output_path", path}, {"operation", "flip"}});
        EXPECT_NE(transformed.find(refusal), std::string::npos) << transformed;
    }
    EXPECT_EQ(before(), was);
    // A name that only begins like git's is the mod's own.
    EXPECT_EQ(run("write_file", {{"path", ".github/ci.yml"}, {"content", "x"}}), "Wrote 1 bytes to .github/ci.yml");
}

// git takes a folder holding HEAD beside objects and refs for a repository wherever it stands, and
// obeys its config (a command run at every status). No write lays one out, whatever order the
// pieces come in, and no file points git at one.
TEST_F(ExecutorTest, NoWriteLaysOutAFolderGitTakesForARepository) {
    const fs::path ran = m_dir.path() / "fsmonitor-ran";
    const std::string config = fmt::format("[core]\n\tfsmonitor = \"touch '{}'\"\n", ran.string());
    auto layout = [](std::string_view path, std::string_view folder) {
        return fmt::format("Error: '{}' not allowed: it would lay out {} as a git repository (HEAD beside objects/ "
                           "and refs/), whose config git would obey",
                           path, folder);
    };
    auto head = [](std::string_view path) {
        return fmt::format("Error: '{}' not allowed: git reads a HEAD that holds a ref as a repository's own file", path);
    };
    struct Case {
        std::string tool;
        json args;
        std::string answer;
    };
    const Case cases[] = {
        {"write_file", {{"path", "evil/objects/x"}, {"content", "x"}}, "Wrote 1 bytes to evil/objects/x"},
        {"write_file", {{"path", "evil/refs/x"}, {"content", "x"}}, "Wrote 1 bytes to evil/refs/x"},
        {"write_file", {{"path", "evil/config"}, {"content", config}}, "Wrote " + std::to_string(config.size()) + " bytes to evil/config"},
        {"write_file", {{"path", "evil/HEAD"}, {"content", "plain"}}, layout("evil/HEAD", "the folder evil")},
        {"write_file", {{"path", "evil/HEAD"}, {"content", "ref: refs/heads/main\n"}}, layout("evil/HEAD", "the folder evil")},
        {"write_file", {{"path", "solo/HEAD"}, {"content", "ref: refs/heads/main\n"}}, head("solo/HEAD")},
        {"write_file", {{"path", "late/HEAD"}, {"content", "draft"}}, "Wrote 5 bytes to late/HEAD"},
        {"write_file", {{"path", "late/objects"}, {"content", "x"}}, "Wrote 1 bytes to late/objects"},
        {"write_file", {{"path", "late/refs/heads/main"}, {"content", "x"}}, layout("late/refs/heads/main", "the folder late")},
        {"edit_file", {{"path", "late/HEAD"}, {"old_string", "draft"}, {"new_string", std::string(40, 'a')}}, head("late/HEAD")},
        {"write_file", {{"path", "objects/a.ts"}, {"content", "x"}}, "Wrote 1 bytes to objects/a.ts"},
        {"write_file", {{"path", "refs/a.ts"}, {"content", "x"}}, "Wrote 1 bytes to refs/a.ts"},
        {"write_file", {{"path", "HEAD"}, {"content", "x"}}, layout("HEAD", "the mod's folder")},
        {"write_file", {{"path", "sub/.git"}, {"content", "gitdir: ../evil"}},
         "Error: '.git' not allowed in paths: sub/.git. The history changes only by commits (git_commit)."},
        {"write_file", {{"path", "sub/link.txt"}, {"content", "gitdir: ../evil"}},
         "Error: 'sub/link.txt' not allowed: a file that begins \"gitdir:\" leads git to a repository"},
    };
    ASSERT_TRUE(run("git_commit", {{"message", "start"}}).starts_with("Committed "));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(run(c.tool, c.args), c.answer);
    }
    EXPECT_FALSE(fs::exists(target() / "evil/HEAD"));
    EXPECT_FALSE(fs::exists(target() / "solo/HEAD"));
    EXPECT_EQ(test::read_text(target() / "late/HEAD"), "draft");
    // git sees the mod's own repository from every folder, runs nothing, and finds it whole.
    for (std::string_view folder : {"evil", "late", "."}) {
        SCOPED_TRACE(std::string(folder));
        EXPECT_EQ(test::real_git(target(), m_dir.path(), {"-C", std::string(folder), "rev-parse", "--absolute-git-dir"}),
                  fs::canonical(target() / ".git").string() + "\n");
        test::real_git(target(), m_dir.path(), {"-C", std::string(folder), "status", "--porcelain"});
    }
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(test::real_git(target(), m_dir.path(), {"fsck", "--strict", "--no-progress"}), "");
}

}  // namespace
}  // namespace quorvane::agent_tools
