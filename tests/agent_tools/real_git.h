#pragma once
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/subprocess.h"
#include "support/test_support.h"

// Real git, run in one folder with no configuration from outside the test's folder, to read
// what the agent's tools wrote.
namespace quorvane::test {

inline std::string real_git(const std::filesystem::path& folder, const std::filesystem::path& home,
                            std::vector<std::string> args) {
    core::Command cmd;
    cmd.program = "git";
    cmd.args = std::move(args);
    cmd.cwd = folder;
    cmd.set_env("HOME", home.string());
    cmd.set_env("GIT_CONFIG_NOSYSTEM", "1");
    cmd.set_env("GIT_CEILING_DIRECTORIES", folder.parent_path().string());
    core::RunOptions options;
    options.time_limit = std::chrono::seconds(60);
    core::Output out = TRY_OR_FAIL(core::Subprocess::run(cmd, options));
    EXPECT_TRUE(out.status.success()) << "git " << fmt::format("{}", fmt::join(cmd.args, " ")) << ": "
                                      << out.status.to_string() << "\n" << out.err;
    return out.out;
}

}  // namespace quorvane::test
