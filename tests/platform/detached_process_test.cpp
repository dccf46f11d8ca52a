// Starting a program we do not wait for: what it gets (arguments, a session of its own, stdio on
// /dev/null, none of our descriptors), and the error for one that cannot start.
#include "platform/detached_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.h"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

// A shell script started by spawn_detached writes down what it sees of itself, and the test reads
// that report once it appears.
TEST(DetachedProcess, TheChildRunsApartFromUs) {
    test::TempDir dir;
    const fs::path script = dir.path() / "child.sh";
    const fs::path report = dir.path() / "report";
    // The open descriptors are listed first, before the script opens the report. Field 6 of stat
    // is the session id, written beside the shell's pid; the script's own name is field 2, so a
    // blank in it would shift the count. The final mv makes the report appear complete or not at
    // all.
    test::write_text(script,
                     "#!/bin/sh\n"
                     "links=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done | tr '\\n' ' ')\n"
                     "echo \"args $#:$1:$2\" > \"$REPORT.tmp\"\n"
                     "echo \"$(cut -d' ' -f6 /proc/$$/stat) $$\" >> \"$REPORT.tmp\"\n"
                     "echo \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/2)\" >> \"$REPORT.tmp\"\n"
                     "echo \"$links\" >> \"$REPORT.tmp\"\n"
                     "mv \"$REPORT.tmp\" \"$REPORT\"\n");
    fs::permissions(script, fs::perms(0755));
    ::setenv("REPORT", report.c_str(), 1);
    // A descriptor of ours that is not close-on-exec must not reach the child.
    const fs::path marker = dir.path() / "ours";
    test::write_text(marker, "");
    const int leaked = ::open(marker.c_str(), O_RDONLY);
    // Below 3 it would sit in a stdio slot, which the child has on /dev/null anyway, and the check
    // for a leak would prove nothing.
    ASSERT_GE(leaked, 3);
    ASSERT_OK(spawn_detached({script.string(), "one two", ""}, Reap::Background));
    ::close(leaked);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(report); }, "the child's report"));
    const std::string text = test::read_text(report);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    ASSERT_EQ(lines.size(), 4u) << text;
    // Two arguments arrive: the blank stays inside the first, and the empty second one is not
    // dropped.
    EXPECT_EQ(lines[0], "args 2:one two:");
    const size_t space = lines[1].find(' ');
    ASSERT_NE(space, std::string::npos);
    // A session leader's session id equals its own pid.
    EXPECT_EQ(lines[1].substr(0, space), lines[1].substr(space + 1)) << "the child leads a session of its own";
    EXPECT_EQ(lines[2], "/dev/null /dev/null");
    EXPECT_EQ(lines[3].find(marker.string()), std::string::npos) << lines[3];
    ::unsetenv("REPORT");
}

TEST(DetachedProcess, AProgramThatCannotStartIsAnError) {
    test::TempDir dir;
    const std::string missing = (dir.path() / "missing").string();
    // The failure comes back from the call itself, although nobody waits for the program.
    const Result<void> started = spawn_detached({missing}, Reap::Background);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), "starting " + missing + ": No such file or directory");
    // An empty command names no program at all; the next one is a bare name that has to be looked
    // up on PATH.
    EXPECT_FALSE(spawn_detached({}, Reap::Never).ok());
    EXPECT_FALSE(spawn_detached({"quorvane-no-such-program-on-path"}, Reap::Never).ok());
}

}  // namespace
}  // namespace quorvane::platform
