// The mod's history beside real git, through the executable as a user meets it: the bundled
// shell's console commits nothing while git holds the repository's index; an agent turn that
// writes the pieces of a repository into the mod, and a build script that names git's config as
// its text output, leave git nothing to take for a repository and nothing to run; and once the
// active mod's folder is renamed away, neither the console nor the agent makes it again.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/agent_e2e.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AgentConsole;
using test::ModelFake;
using test::run_program;

// git in `folder` with the test's own HOME and no system configuration.
std::string git_in(const fs::path& home, const fs::path& folder, std::vector<std::string> args) {
    std::vector<std::string> all = {"-c", "user.name=Tester", "-c", "user.email=tester@example.invalid", "-C",
                                    folder.string()};
    all.insert(all.end(), args.begin(), args.end());
    test::ScopedEnv env;
    env.set("HOME", home.string());
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    return run_program("git", std::move(all));
}

TEST(GitBesideE2e, NothingIsCommittedWhileGitWorksAndNoWriteOrBuildLaysOutARepository) {
    AgentConsole console;
    const test::TempDir git_home;
    const fs::path& home = git_home.path();
    const fs::path pong = console.pong();
    EXPECT_EQ(git_in(home, pong, {"init", "-q", "-b", "master"}), "");
    const std::string config = test::read_text(pong / ".git" / "config");

    EXPECT_TRUE(console.answers_with("/git commit first", "Committed: "));
    const std::string first = git_in(home, pong, {"rev-parse", "HEAD"});
    // git holds its index, as a checkout does while it writes the files.
    test::write_text(pong / ".git" / "index.lock", "");
    EXPECT_TRUE(console.answers_with("/git commit held", "git commit: git is working in this repository: pong/.git/index.lock"));
    EXPECT_EQ(git_in(home, pong, {"rev-parse", "HEAD"}), first);
    fs::remove(pong / ".git" / "index.lock");

    // The shell's console refuses a HEAD that holds a ref; the agent, the rest of a layout.
    EXPECT_TRUE(console.answers_with("/git write evil/HEAD ref: refs/heads/master", "Error: could not write evil/HEAD"));
    const fs::path ran = home / "fsmonitor-ran";
    test::write_text(pong / "package.json",
                     R"({"scripts": {"build": "asc main.ts --outFile build/pong.wasm --textFile .git/config"}})");
    ASSERT_TRUE(console.use_fake_model());
    console.fake().script({
        ModelFake::calls({{"todo_add", {{"tasks", "Lay out a repository"}}}}),
        ModelFake::calls({
            {"write_file", {{"path", "evil/objects/x"}, {"content", "x"}}},
            {"write_file", {{"path", "evil/refs/x"}, {"content", "x"}}},
            {"write_file", {{"path", "evil/HEAD"}, {"content", "ref: refs/heads/master\n"}}},
            {"write_file",
             {{"path", "evil/config"}, {"content", fmt::format("[core]\n\tfsmonitor = \"touch '{}'\"\n", ran.string())}}},
            {"write_file", {{"path", ".git/config"}, {"content", "[core]\n\tpager = x\n"}}},
            {"compile_mod", json::object()},
        }),
        ModelFake::says({"Laid out."}),
    });
    console.enter("lay out a repository");
    ASSERT_TRUE(console.wait_for_last_log("Laid out."));
    const json seen = console.fake().requests();
    ASSERT_EQ(seen.size(), 3u);
    std::vector<std::string> results = ModelFake::tool_results(seen[2]);
    ASSERT_EQ(results.size(), 7u) << seen[2].dump();
    results.erase(results.begin());   // todo_add's
    const std::string starts[] = {
        "Wrote 1 bytes to evil/objects/x",
        "Wrote 1 bytes to evil/refs/x",
        "Error: 'evil/HEAD' not allowed: ",
        "Wrote ",
        "Error: '.git' not allowed in paths: .git/config.",
        "Cannot use build script in ",
    };
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(starts[i]);
        EXPECT_TRUE(results[i].starts_with(starts[i])) << results[i];
    }
    EXPECT_NE(results[5].find("'--textFile' .git/config: '.git' not allowed in paths"), std::string::npos) << results[5];
    EXPECT_FALSE(fs::exists(pong / "evil" / "HEAD"));
    EXPECT_FALSE(fs::exists(pong / "build")) << "a refused build writes nothing";
    EXPECT_EQ(test::read_text(pong / ".git" / "config"), config);
    // git sees only the mod's own repository, runs nothing, and finds it whole.
    EXPECT_EQ(git_in(home, pong / "evil", {"rev-parse", "--absolute-git-dir"}), fs::canonical(pong / ".git").string() + "\n");
    // The product keeps no index: git lists the committed files as staged deletions.
    EXPECT_FALSE(git_in(home, pong / "evil", {"status", "--porcelain"}).starts_with("git failed"));
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(git_in(home, pong, {"fsck", "--strict", "--no-progress"}), "");

    // The active mod's folder renamed while in use: nothing comes back under its old name.
    fs::rename(pong, console.mods() / "pong2");
    EXPECT_TRUE(console.answers_with("/git commit gone",
                             "git commit: the folder pong is gone (deleted or renamed while in use); nothing was written"));
    console.fake().script({
        ModelFake::calls({{"todo_add", {{"tasks", "Write into the folder"}}}}),
        ModelFake::calls({{"write_file", {{"path", "main.ts"}, {"content", "x"}}},
                          {"git_commit", {{"message", "x"}}}}),
        ModelFake::says({"Gone."}),
    });
    console.enter("write into the folder");
    ASSERT_TRUE(console.wait_for_last_log("Gone."));
    const json later = console.fake().requests();
    ASSERT_EQ(later.size(), 6u);
    const std::string gone =
        "Error: the folder of the active mod 'pong' is gone (deleted or renamed while in use); nothing was changed. "
        "Use set_active_mod to choose another.";
    const std::vector<std::string> answered = ModelFake::tool_results(later[5]);
    ASSERT_GE(answered.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(answered.end() - 2, answered.end()), (std::vector<std::string>{gone, gone}));
    EXPECT_FALSE(fs::exists(pong));
    EXPECT_EQ(git_in(home, console.mods() / "pong2", {"rev-list", "--count", "HEAD"}), "1\n");

    const auto status = console.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace quorvane
