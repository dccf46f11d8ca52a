// A start of the program sweeps the storage folder for saves that a kill cut short. A copy of the
// program saving into the same folder at that moment keeps its save: two starts at once leave a
// running save alone, and the save then lands. A save whose process was killed is swept.
//
// The save in progress is a real save of a second process: this test program run again as the
// writer below, holding its save just before the staging file takes the entry's name.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/subprocess.h"
#include "desktop/exe_folder.h"
#include "host/storage_files.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* writer_root_variable = "QUORVANE_TEST_HELD_SAVE_ROOT";
constexpr std::string_view saved_value = "the new save";

// The writer: saves the entry "slot" under the root it is given, telling its parent the staging
// file and waiting for a line on stdin before the file takes the entry's name. Run only by the
// test below, as a process of its own.
TEST(HeldSave, Writer) {
    const std::optional<std::string> root = core::env_value(writer_root_variable);
    if (!root) GTEST_SKIP() << "runs only as the writer of another test";
    const std::vector<std::string_view> names = {"slot"};
    auto saved = host::write_storage_entry(
        *root, names, {reinterpret_cast<const uint8_t*>(saved_value.data()), saved_value.size()},
        [](const fs::path& staging) {
            std::printf("holding %s\n", staging.c_str());
            std::fflush(stdout);
            std::string line;
            std::getline(std::cin, line);
        });
    std::printf("%s\n", saved ? "saved" : ("failed: " + saved.error().to_string()).c_str());
    std::fflush(stdout);
}

class StorageSweep : public ::testing::Test {
protected:
    StorageSweep() {
        m_folder.add_shell("desktop/headless_shell.wasm");
        fs::create_directories(storage());
    }
    fs::path storage() const { return m_folder.path() / "mods" / "storage"; }

    // A writer holding its save of "slot"; the staging file it holds.
    fs::path start_writer() {
        core::Command command;
        command.program = fs::read_symlink("/proc/self/exe").string();
        command.args = {"--gtest_filter=HeldSave.Writer"};
        command.set_env(writer_root_variable, storage().string());
        m_writer.emplace(TRY_OR_FAIL(core::Subprocess::start(command)));
        while (true) {
            auto line = TRY_OR_FAIL(m_writer->read_line(60s));
            if (!line) {
                ADD_FAILURE() << "the writer ended before holding its save: " << m_writer->stderr_text();
                return {};
            }
            if (line->starts_with("holding ")) return line->substr(8);
        }
    }
    // The writer's last word once it has let its save go on.
    std::string finish_writer() {
        EXPECT_OK(m_writer->write_stdin("go\n", 10s));
        std::string last;
        for (auto line = m_writer->read_line(60s); line.ok() && *line; line = m_writer->read_line(60s))
            if (**line == "saved" || (*line)->starts_with("failed: ")) last = **line;
        EXPECT_EQ(TRY_OR_FAIL(m_writer->wait(60s)).code, 0);
        return last;
    }
    // Two starts of the program at once, each told to quit; what each printed, its replies and
    // its log.
    std::vector<std::string> start_twice() {
        std::vector<core::Subprocess> runs;
        for (int i = 0; i < 2; ++i) runs.push_back(TRY_OR_FAIL(core::Subprocess::start(m_folder.command({"--headless"}))));
        std::vector<std::string> printed;
        for (auto& run : runs) {
            EXPECT_OK(run.write_stdin("q\n", 10s));
            std::string replies;
            // Up to the end of its output.
            for (auto line = run.read_line(test::ExeFolder::run_limit); line.ok() && *line;
                 line = run.read_line(test::ExeFolder::run_limit))
                replies += **line + "\n";
            EXPECT_EQ(TRY_OR_FAIL(run.wait(test::ExeFolder::run_limit)).code, 0) << run.stderr_text();
            printed.push_back(replies + run.stderr_text());
        }
        return printed;
    }

    test::ExeFolder m_folder;
    std::optional<core::Subprocess> m_writer;
};

TEST_F(StorageSweep, TwoStartsAtOnceLeaveARunningSaveAlone) {
    test::write_text(storage() / "slot", "the old save");
    const fs::path staging = start_writer();
    ASSERT_FALSE(staging.empty());
    ASSERT_TRUE(fs::exists(staging));
    for (const std::string& printed : start_twice()) {
        EXPECT_NE(printed.find("[ok] bye"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("unfinished save files"), std::string::npos) << printed;
    }
    EXPECT_TRUE(fs::exists(staging));
    EXPECT_EQ(finish_writer(), "saved");
    EXPECT_EQ(test::read_text(storage() / "slot"), saved_value);
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(StorageSweep, ASaveWhoseProcessWasKilledIsSwept) {
    const fs::path staging = start_writer();
    ASSERT_FALSE(staging.empty());
    ASSERT_EQ(::kill(m_writer->pid(), SIGKILL), 0);
    (void)m_writer->wait(60s);
    ASSERT_TRUE(fs::exists(staging));
    const std::vector<std::string> printed = start_twice();
    // One of the two starts removes it; which one is the race's.
    const std::string removed = "removed 1 unfinished save files from " + storage().string();
    EXPECT_EQ((printed[0].find(removed) != std::string::npos) + (printed[1].find(removed) != std::string::npos), 1)
        << printed[0] << printed[1];
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(storage() / "slot"));
}

}  // namespace
}  // namespace quorvane
