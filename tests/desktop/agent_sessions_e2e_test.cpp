// The agent's worker through the executable: it finds the coding-agent program on PATH, reads
// the saved sessions at start, and lets the run end at once on quit.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "exe_folder.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(AgentSessionsE2e, TheWorkerReadsTheSessionsFolderAndLeavesOnQuit) {
    test::ExeFolder folder;
    folder.add_shell("desktop/headless_shell.wasm");
    const fs::path sessions = folder.path() / "mods" / ".sessions";
    fs::create_directories(sessions);
    // Starts wider than the 0700 checked at the end, so that check passes only if the run itself
    // narrows the folder's mode.
    fs::permissions(sessions, fs::perms(0755));
    test::write_text(sessions / "1700000000.json",
                     "{\n  \"id\": \"1700000000\",\n  \"messages\": [\n    {\n      \"content\": \"hi\",\n"
                     "      \"role\": \"user\"\n    }\n  ]\n}");
    // Ends inside the key "content", so it cannot parse as JSON; the last read checks that the run
    // left these bytes alone.
    const std::string truncated = "{\n  \"id\": \"1700000001\",\n  \"messages\": [\n    {\n      \"cont";
    test::write_text(sessions / "1700000001.json", truncated);

    const fs::path bin = folder.path() / "bin";
    fs::create_directories(bin);
    // Succeeds only when the first argument is --version; any other call exits 1.
    test::write_text(bin / "claude", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'claude 0.0 (fake)' && exit 0\nexit 1\n");
    fs::permissions(bin / "claude", fs::perms(0755));

    core::Command command = folder.command({"--headless"});
    const char* path = std::getenv("PATH");
    // The first match on PATH wins, so the script hides a claude installed on the machine.
    command.set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    auto child = core::Subprocess::start(command);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    const std::string warn = "session file " + (sessions / "1700000001.json").string() + " unreadable: parse error";
    // The listing is the worker's last start-up step; the program search runs beside it.
    const std::string detected = "INFO runtime::llm] claude CLI detected at claude";
    // The two lines may come in either order, so the wait needs both before quit is sent.
    test::wait_until(
        [&] {
            const std::string err = child->stderr_text();
            return err.find(warn) != std::string::npos && err.find(detected) != std::string::npos;
        },
        "the worker's warning about the truncated session file and the program search", test::ExeFolder::run_limit);
    ASSERT_TRUE(child->write_stdin("quit\n", std::chrono::seconds(30)).ok());
    auto status = child->wait(test::ExeFolder::run_limit);
    ASSERT_TRUE(status.ok()) << status.error().to_string();
    const std::string err = child->stderr_text();
    EXPECT_EQ(status->code, 0) << err;
    EXPECT_NE(err.find(detected), std::string::npos) << err;
    EXPECT_NE(err.find("WARN runtime::llm] " + warn), std::string::npos) << err;
    EXPECT_EQ(err.find("still busy"), std::string::npos) << err;
    EXPECT_EQ(test::read_text(sessions / "1700000001.json"), truncated);
    EXPECT_EQ(test::mode_of(sessions), 0700u);
}

}  // namespace
}  // namespace quorvane
