/*
 * Runs real child processes to pin down how they are started, fed, read, stopped and reaped. One
 * group of tests uses the one-shot run, which collects both outputs under a time limit, an output
 * cap and an optional stop flag. The other starts a child and talks to it line by line, then waits
 * for it, kills it or drops it. Several scripts leave a process of their own behind, to show which
 * calls wait for it, which kill it and which leave it alone.
 */
#include "core/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "support/process_state.h"
#include "support/test_support.h"

namespace quorvane::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Tests drive small shell scripts as children; the code under test never uses a shell itself.
Command sh(std::string script) { return Command{"sh", {"-c", std::move(script)}}; }

// The default of a minute turns a child that hangs into a failed test instead of a stuck run.
RunOptions limited(std::chrono::milliseconds limit = 60s) {
    RunOptions options;
    options.time_limit = limit;
    return options;
}

TEST(ProcessHasEnded, TellsAReapedChildFromARunningOne) {
    EXPECT_FALSE(process_has_ended(::getpid()));
    auto child = TRY_OR_FAIL(Subprocess::start({.program = "sleep", .args = {"30"}}, StdinMode::Null));
    const int pid = child.pid();
    EXPECT_FALSE(process_has_ended(pid));
    child.kill();
    // The wait has to come before the next check: a killed process keeps its pid as a zombie until
    // its parent reaps it.
    ASSERT_OK(child.wait(std::chrono::seconds(30)));
    EXPECT_TRUE(process_has_ended(pid));
    // Pid 0 names no single process, and kill would take it for the caller's own group; the answer
    // expected is "not ended".
    EXPECT_FALSE(process_has_ended(0));
}

TEST(SubprocessRun, DrainsBothPipesWhileFeedingStdin) {
    // The child fills both pipes many times over before it reads a byte of its input, so only
    // concurrent draining and feeding lets it finish.
    constexpr size_t big = 2 << 20;
    // The input is 3 << 20 = 3145728 bytes, the number that wc -c prints at the end once it has
    // read all of it.
    RunOptions options = limited();
    options.input = std::string(3 << 20, 'i');
    // wc comes last in the script, so stdin stays unread until both outputs are written. The zeros
    // become 'o' on stdout and 'e' on stderr, which would show up any mixing of the two streams.
    auto out = TRY_OR_FAIL(Subprocess::run(
        sh(fmt::format("head -c {0} /dev/zero | tr '\\0' o; head -c {0} /dev/zero | tr '\\0' e >&2; wc -c", big)),
        options));
    EXPECT_TRUE(out.status.success()) << out.status.to_string();
    // Stdout holds 2097152 letters plus the seven digits and newline from wc, 2097160 bytes in
    // all.
    ASSERT_EQ(out.out.size(), big + std::string("3145728\n").size());
    EXPECT_EQ(out.out.substr(0, big), std::string(big, 'o'));
    EXPECT_EQ(out.out.substr(big), "3145728\n");
    EXPECT_EQ(out.err, std::string(big, 'e'));
}

TEST(SubprocessRun, StdinBytesReachTheChild) {
    RunOptions options = limited();
    options.input = "hello\nworld";
    auto out = TRY_OR_FAIL(Subprocess::run(Command{"cat"}, options));
    EXPECT_EQ(out.out, "hello\nworld");
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.status.code, 0);
}

TEST(SubprocessRun, StdinIsDevNullWithoutInput) {
    // cat copies until end of input, so it ends at once only if its stdin is empty; a stdin
    // inherited from the test could keep it waiting.
    auto out = TRY_OR_FAIL(Subprocess::run(Command{"cat"}, limited()));
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(out.status.success());
}

TEST(SubprocessRun, ChildThatStopsReadingDoesNotHurtUs) {
    RunOptions options = limited();
    // Four mebibytes are far more than a pipe holds, so most of the input is still unwritten when
    // head exits after three bytes. The broken pipe must neither fail the run nor kill the test
    // process.
    options.input = std::string(4 << 20, 'x');
    auto out = TRY_OR_FAIL(Subprocess::run(Command{"head", {"-c", "3"}}, options));
    EXPECT_EQ(out.out, "xxx");
    EXPECT_TRUE(out.status.success());
}

TEST(SubprocessRun, RunsInTheWorkingDirectory) {
    test::TempDir dir;
    Command command{"pwd"};
    command.cwd = dir.path();
    auto out = TRY_OR_FAIL(Subprocess::run(command, limited()));
    // The expected path is canonical because the temporary directory may be reached through a
    // symlink.
    EXPECT_EQ(out.out, fs::canonical(dir.path()).string() + "\n");

    command.cwd = dir.path() / "missing";
    auto missing = Subprocess::run(command, limited());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("is not a directory"), std::string::npos) << missing.error().message();
}

TEST(SubprocessRun, Environment) {
    ::setenv("QUORVANE_SUBPROCESS_TEST_VAR", "inherited", 1);
    struct Case {
        std::string_view name;
        Command command;
        std::string expected;
    };
    // The form ${NAME-unset} prints "unset" only for a variable that does not exist, so a removed
    // variable cannot be mistaken for an empty one.
    const std::string show = "echo \"${QUORVANE_SUBPROCESS_TEST_VAR-unset}:${EXTRA-unset}\"";
    // Edits apply on top of the base in order, so a removal after a set wins. In the last case env
    // prints its whole environment, and the single line shows that nothing was inherited.
    Case cases[] = {
        {"inherit", sh(show), "inherited:unset\n"},
        {"override", sh(show).set_env("QUORVANE_SUBPROCESS_TEST_VAR", "over").set_env("EXTRA", "1"), "over:1\n"},
        {"remove", sh(show).remove_env("QUORVANE_SUBPROCESS_TEST_VAR"), "unset:unset\n"},
        {"set then remove", sh(show).set_env("EXTRA", "1").remove_env("EXTRA"), "inherited:unset\n"},
        {"empty base", Command{"env", {}, std::nullopt, EnvBase::Empty, {{"ONLY", "this"}}}, "ONLY=this\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = TRY_OR_FAIL(Subprocess::run(c.command, limited()));
        EXPECT_EQ(out.out, c.expected);
    }
    // Environment entries are stored as NAME=value, so a name holding '=' would be read back
    // wrongly: "A=B" set to "x" would turn into A with the value "B=x".
    auto bad = Subprocess::run(Command{"true"}.set_env("A=B", "x"));
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message().find("invalid environment variable name"), std::string::npos);
}

TEST(SubprocessRun, TimeLimitKillsTheChildAndItsGroup) {
    // Also a child that closed both outputs and goes on running.
    for (const Command& command : {Command{"sleep", {"60"}}, sh("sleep 60; echo never"), sh("exec >&- 2>&-; sleep 60")}) {
        SCOPED_TRACE(command.program);
        // In the second script sleep is the shell's own child and shares its pipes, so killing the
        // shell alone would leave them open for a minute. In the third both pipes end early, and
        // the limit must still apply to the wait for the exit.
        auto out = Subprocess::run(command, limited(200ms));
        ASSERT_FALSE(out.ok()) << "finished with " << out->status.to_string();
        EXPECT_NE(out.error().message().find("timed out after 200 ms"), std::string::npos) << out.error().message();
        EXPECT_EQ(out.error().kind(), ErrorKind::TimedOut);
    }
}

TEST(SubprocessRun, AStopKillsTheChildAndItsGroupWhateverTimeIsLeft) {
    // Also a child that closed both outputs and goes on running.
    for (std::string_view prefix : {"", "exec >&- 2>&-; "}) {
        SCOPED_TRACE(prefix);
        test::TempDir dir;
        const fs::path pid_file = dir.path() / "left";
        std::atomic<bool> stop = false;
        // The stop comes once the child has started a process of its own.
        std::thread stopper([&] {
            // Moved into place whole, so once it is there it holds the pid.
            test::wait_until([&] { return fs::exists(pid_file); }, "the child's process");
            stop = true;
        });
        // The limit is ten minutes, so it cannot be what ends the child within a normal test run.
        RunOptions options = limited(600s);
        // The options hold a pointer to the flag, so the flag must outlive the run.
        options.stop = &stop;
        // The shell puts sleep in the background and records its pid in a .tmp file, then renames
        // that file, which makes the name appear only with its content complete. The final wait
        // keeps the shell itself running until it is killed.
        auto out = Subprocess::run(sh(fmt::format("{}sleep 600 & echo $! > {}.tmp; mv {}.tmp {}; wait", prefix,
                                                  pid_file.string(), pid_file.string(), pid_file.string())),
                                   options);
        // Joined before the first assertion, since a failed ASSERT returns from the test, and
        // destroying a std::thread that is still joinable terminates the program.
        stopper.join();
        ASSERT_FALSE(out.ok()) << "finished with " << out->status.to_string();
        EXPECT_NE(out.error().message().find("was stopped and killed"), std::string::npos) << out.error().message();
        const int left = std::stoi(test::read_text(pid_file));
        // The sleep is not a direct child of the test, so its end cannot be waited for with the
        // usual wait call and is polled for instead.
        EXPECT_TRUE(test::wait_until([&] { return test::process_ended(left); }, "the child's own process to end"));
    }
}

TEST(SubprocessRun, NothingStartsOnceStopped) {
    test::TempDir dir;
    std::atomic<bool> stop = true;
    RunOptions options = limited();
    options.stop = &stop;
    // The file that touch would create is the witness: if it is absent afterwards, the script
    // never ran.
    auto out = Subprocess::run(sh("touch " + (dir.path() / "ran").string()), options);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().message().find("was not started: stopped"), std::string::npos) << out.error().message();
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST(SubprocessRun, ExitCodesAndSignals) {
    struct Case {
        std::string_view script;
        std::optional<int> code;
        std::optional<int> signal;
        std::string_view text;
    };
    // Code and signal exclude each other: a normal exit leaves the signal empty, and a shell that
    // kills itself through $$ leaves the code empty.
    const Case cases[] = {
        {"exit 0", 0, std::nullopt, "exit code 0"},
        {"exit 3", 3, std::nullopt, "exit code 3"},
        {"exit 255", 255, std::nullopt, "exit code 255"},
        {"kill -9 $$", std::nullopt, SIGKILL, "signal 9 (Killed)"},
        {"kill -TERM $$", std::nullopt, SIGTERM, "signal 15 (Terminated)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto out = TRY_OR_FAIL(Subprocess::run(sh(std::string(c.script)), limited()));
        EXPECT_EQ(out.status.code, c.code);
        EXPECT_EQ(out.status.signal, c.signal);
        EXPECT_EQ(out.status.to_string(), c.text);
        // An empty optional does not equal 0, so a child that died from a signal does not count as
        // a success.
        EXPECT_EQ(out.status.success(), c.code == 0);
    }
}

TEST(SubprocessRun, ReportsProgramNotFound) {
    test::TempDir dir;
    test::write_text(dir.path() / "not-executable", "#!/bin/sh\necho no\n");
    // The last command narrows PATH to the folder with the plain script, so the lookup can find no
    // other file of that name; one that cannot be executed is reported like one that is absent.
    const Command commands[] = {
        Command{"quorvane-no-such-program"},
        Command{"/nonexistent/quorvane-tool"},
        Command{"not-executable"}.set_env("PATH", dir.path().string()),
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.program);
        auto out = Subprocess::run(command, limited());
        ASSERT_FALSE(out.ok());
        EXPECT_NE(out.error().message().find("program not found"), std::string::npos) << out.error().message();
    }
}

TEST(SubprocessRun, LooksUpBareNamesOnTheChildsPath) {
    test::TempDir dir;
    const fs::path tool = dir.path() / "quorvane-fake-tool";
    test::write_text(tool, "#!/bin/sh\necho \"fake $1\"\n");
    fs::permissions(tool, fs::perms::owner_all);
    Command command{"quorvane-fake-tool", {"ran"}};
    // Only the command's environment names this folder, not the test's own PATH, so finding the
    // tool proves that the child's PATH is the one searched.
    command.set_env("PATH", dir.path().string() + ":/usr/bin:/bin");
    auto out = TRY_OR_FAIL(Subprocess::run(command, limited()));
    EXPECT_EQ(out.out, "fake ran\n");
}

TEST(SubprocessRun, StopsARunawayChild) {
    RunOptions options = limited();
    // The cap is far below the 1048576 bytes that head would write, and passing it is an error
    // rather than a silent cut.
    options.max_output_bytes = 1000;
    auto out = Subprocess::run(Command{"head", {"-c", "1048576", "/dev/zero"}}, options);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().message().find("wrote more than 1000 bytes on stdout"), std::string::npos)
        << out.error().message();
}

TEST(SubprocessRun, ChildGetsOnlyTheStandardStreams) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 0);
    // Without close-on-exec the descriptor opened above would survive into the child and show up
    // as one more entry, so the exact match on 0, 1 and 2 rules it out.
    auto out = TRY_OR_FAIL(Subprocess::run(sh("ls /proc/$$/fd"), limited()));
    ::close(leaky);
    EXPECT_EQ(out.out, "0\n1\n2\n");
}

TEST(SubprocessRun, EndsWhenTheChildExitsEvenIfItsChildHoldsThePipes) {
    // The background sleep inherits stdout and keeps it open for 30 seconds, longer than the limit
    // of 20. Waiting for the pipe to end, rather than for the child to exit, would time out here.
    auto out = TRY_OR_FAIL(Subprocess::run(sh("sleep 30 & echo $!"), limited(20s)));
    EXPECT_TRUE(out.status.success());
    const int orphan = std::stoi(out.out);
    // A result of 0 shows that the sleep was still running: a successful run leaves such processes
    // alone, so the test has to end this one itself.
    EXPECT_EQ(::kill(orphan, SIGKILL), 0);
}

TEST(SubprocessRun, RejectsNulBytes) {
    // The explicit length of 3 keeps the text from ending at the NUL. Program arguments are
    // NUL-terminated, so the child would otherwise get just "a".
    auto out = Subprocess::run(Command{"echo", {std::string("a\0b", 3)}});
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().message().find("NUL"), std::string::npos);
}

TEST(SubprocessStart, LinesComeBackAsTheyAreWritten) {
    auto child = TRY_OR_FAIL(Subprocess::start(Command{"cat"}));
    EXPECT_OK(child.write_stdin("first\nsec", 5s));
    EXPECT_EQ(TRY_OR_FAIL(child.read_line(10s)), std::optional<std::string>("first"));
    // Running out of time is no error but an empty optional, and the partial text is kept: "sec"
    // joins the later "ond" to make "second".
    EXPECT_EQ(TRY_OR_FAIL(child.read_line(20ms)), std::nullopt);  // "sec" is not a line yet
    EXPECT_OK(child.write_stdin("ond\n", 5s));
    EXPECT_EQ(TRY_OR_FAIL(child.read_line(10s)), std::optional<std::string>("second"));
    EXPECT_OK(child.write_stdin("tail", 5s));
    // Closing stdin lets cat finish, and the end of its output turns the unterminated "tail" into
    // a last line.
    child.close_stdin();
    EXPECT_EQ(TRY_OR_FAIL(child.read_line(10s)), std::optional<std::string>("tail"));
    // Once everything has been read, a further read fails instead of returning an empty optional,
    // so a caller can tell "nothing yet" from "nothing more".
    auto end = child.read_line(10s);
    ASSERT_FALSE(end.ok());
    EXPECT_NE(end.error().message().find("closed its output"), std::string::npos);
    auto status = TRY_OR_FAIL(child.wait(10s));
    EXPECT_TRUE(status.success());
}

TEST(SubprocessStart, ManyLinesWithStderrBesideThem) {
    auto child = TRY_OR_FAIL(Subprocess::start(sh("seq 1 200000; echo oops >&2; head -c 3000000 /dev/zero >&2"),
                                               StdinMode::Null));
    int count = 0;
    std::string last;
    while (true) {
        auto line = child.read_line(30s);
        // The error at the end of the output is the normal way out of this loop; an empty optional
        // would mean a stall and fails the test below.
        if (!line.ok()) break;
        ASSERT_TRUE(line->has_value()) << "no line within the wait";
        last = **line;
        ++count;
    }
    EXPECT_EQ(count, 200000);
    EXPECT_EQ(last, "200000");
    // The child wrote 3000005 bytes to stderr while only stdout was being read, so stderr must be
    // drained alongside or the child would block.
    const std::string err = child.stderr_text();
    EXPECT_EQ(err.size(), max_kept_stderr_bytes);  // the tail only
    auto status = TRY_OR_FAIL(child.wait(10s));
    EXPECT_TRUE(status.success());
}

TEST(SubprocessStart, LongLinesUpToTheCap) {
    // The first line has 5000000 bytes and fits. The second output is one byte over the cap and
    // has no newline, so the reader must give up without ever seeing the line end.
    auto child = TRY_OR_FAIL(Subprocess::start(
        sh(fmt::format("head -c 5000000 /dev/zero | tr '\\0' a; echo; head -c {} /dev/zero", max_pending_stdout_bytes + 1)),
        StdinMode::Null));
    auto line = TRY_OR_FAIL(child.read_line(30s));
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, std::string(5000000, 'a'));
    auto next = child.read_line(30s);
    ASSERT_FALSE(next.ok()) << (next->has_value() ? "an over-long line came through" : "nothing within the wait");
    EXPECT_NE(next.error().message().find("wrote a line longer than"), std::string::npos) << next.error().message();
    EXPECT_EQ(next.error().kind(), ErrorKind::InvalidData);
}

TEST(SubprocessStart, KillAndWait) {
    auto child = TRY_OR_FAIL(Subprocess::start(Command{"sleep", {"60"}}));
    // A wait that runs out reports an error but leaves the child alone, which is why try_wait
    // still finds no status and an explicit kill has to follow.
    auto early = child.wait(50ms);
    ASSERT_FALSE(early.ok());
    EXPECT_NE(early.error().message().find("still runs after 50 ms"), std::string::npos);
    EXPECT_EQ(child.try_wait(), std::nullopt);
    child.kill();
    auto status = TRY_OR_FAIL(child.wait(10s));
    EXPECT_EQ(status.signal, SIGKILL);
}

// A program that exits leaving a process of its own behind: the wait ends that one too.
TEST(SubprocessStart, WaitAndEndGroupKillsWhatTheChildLeftInItsGroup) {
    // The sleep gets its own outputs redirected, so it holds none of the child's pipes and can
    // only be ended through the group.
    auto child = TRY_OR_FAIL(Subprocess::start(sh("sleep 60 >/dev/null 2>&1 & echo $!; exit 3"), StdinMode::Null));
    auto line = TRY_OR_FAIL(child.read_line(30s));
    ASSERT_TRUE(line.has_value());
    const int left = std::stoi(*line);
    auto status = TRY_OR_FAIL(child.wait_and_end_group(30s));
    EXPECT_EQ(status.code, 3);
    test::wait_until([&] { return test::process_ended(left); }, "the process the child left behind to end");
    // One millisecond is enough because the status was kept from the first call.
    EXPECT_EQ(TRY_OR_FAIL(child.wait_and_end_group(1ms)).code, 3) << "a reaped child answers its status again";
}

TEST(SubprocessStart, WaitAndEndGroupLeavesARunningChildAfterItsLimit) {
    auto child = TRY_OR_FAIL(Subprocess::start(Command{"sleep", {"60"}}));
    // The group is ended only after the child itself has exited; when the limit passes first,
    // nothing is killed.
    auto early = child.wait_and_end_group(50ms);
    ASSERT_FALSE(early.ok());
    EXPECT_NE(early.error().message().find("still runs after 50 ms"), std::string::npos);
    EXPECT_EQ(child.try_wait(), std::nullopt);
}

TEST(SubprocessStart, DroppingTheChildKillsAndReapsIt) {
    int pid = 0;
    {
        auto child = TRY_OR_FAIL(Subprocess::start(Command{"sleep", {"60"}}));
        pid = child.pid();
        // Signal 0 delivers nothing and only tests whether the process exists.
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    errno = 0;
    // ESRCH needs the child to be reaped as well as killed, since a zombie still answers signal 0
    // with success.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A child that gets only the null device, on all three streams: what it writes goes nowhere and
// blocks nothing, and there is no output to wait for.
TEST(SubprocessStart, NullOutputsTakeWhateverTheChildWrites) {
    // Each stream gets 262144 bytes, more than a pipe holds by default, so an undrained pipe would
    // block the child. The script then checks its three descriptors itself and exits with 7 if one
    // is not /dev/null.
    auto child = TRY_OR_FAIL(Subprocess::start(
        sh("head -c 262144 /dev/zero; head -c 262144 /dev/zero >&2; "
           "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 7; done"),
        StdinMode::Null, OutputMode::Null));
    auto end = child.read_line(30s);
    ASSERT_FALSE(end.ok());
    EXPECT_NE(end.error().message().find("closed its output"), std::string::npos);
    EXPECT_EQ(TRY_OR_FAIL(child.wait_and_end_group(60s)).code, 0) << "a stream is not the null device";
    EXPECT_EQ(child.collect_stderr(30s), "");
}

// A process the child started keeps stderr open: the output still ends with stdout, and once the
// child is gone its stderr is there in full, without waiting for the other process.
TEST(SubprocessStart, StdoutEndsWhileAnotherProcessHoldsStderr) {
    // setsid puts the sleep in a session and group of its own, out of reach of the group kill. Its
    // stdout is redirected, so of the child's pipes it holds just stderr.
    auto child = TRY_OR_FAIL(Subprocess::start(
        sh("echo oops >&2; setsid sleep 300 >/dev/null & echo $!; echo last; exit 3"), StdinMode::Null));
    // A timeout becomes "0", which the next check rejects; that matters because kill with pid 0
    // further down would hit the test's own process group.
    const int holder = std::stoi(TRY_OR_FAIL(child.read_line(30s)).value_or("0"));
    ASSERT_GT(holder, 0);
    EXPECT_EQ(TRY_OR_FAIL(child.read_line(30s)), std::optional<std::string>("last"));
    auto end = child.read_line(60s);
    ASSERT_FALSE(end.ok()) << "the output did not end with stdout";
    EXPECT_EQ(TRY_OR_FAIL(child.wait_and_end_group(30s)).code, 3);
    // A stalled collect would wait out its whole limit; the holder sleeps far longer than that.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(child.collect_stderr(60s), "oops\n");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_EQ(::kill(holder, SIGKILL), 0) << "the holder left the group and still runs";
}

TEST(SubprocessStart, AReapedChildsStderrIsThereInFull) {
    auto child = TRY_OR_FAIL(Subprocess::start(sh("head -c 200000 /dev/zero | tr '\\0' e >&2; echo end >&2"), StdinMode::Null));
    // Reaping must not lose what still sits in the pipe: the 200000 letters and the four bytes of
    // "end" with its newline add up to 200004.
    EXPECT_TRUE(TRY_OR_FAIL(child.wait(60s)).success());
    const std::string err = child.stderr_text();
    EXPECT_EQ(err.size(), 200004u);
    EXPECT_TRUE(err.ends_with("eeend\n"));
}

TEST(SubprocessStart, AFailedStartCarriesTheSystemsReason) {
    test::TempDir dir;
    const fs::path plain = dir.path() / "plain-file";
    test::write_text(plain, "not a program\n");
    struct Case {
        std::string what;
        Command command;
        std::string reason;
        ErrorKind kind;
    };
    // The program "true" exists, so the missing folder is the only thing that can fail in this
    // case.
    Command in_missing_folder{"true"};
    in_missing_folder.cwd = dir.path() / "missing";
    const Case cases[] = {
        {"no such program", Command{(dir.path() / "absent").string()}, "No such file or directory", ErrorKind::NotFound},
        {"not on PATH", Command{"quorvane-no-such-program"}, "No such file or directory", ErrorKind::NotFound},
        {"not executable", Command{plain.string()}, "Permission denied", ErrorKind::PermissionDenied},
        {"no working folder", in_missing_folder, "No such file or directory", ErrorKind::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto started = Subprocess::start(c.command);
        ASSERT_FALSE(started.ok());
        // The innermost message is the system's bare text, whatever context the start wraps around
        // it.
        EXPECT_EQ(started.error().root_cause(), c.reason) << started.error().to_string();
        EXPECT_EQ(started.error().kind(), c.kind);
    }
}

TEST(SubprocessStart, WritingToAChildThatClosedItsInputIsAnError) {
    // Tests run with SIGPIPE ignored, as the runtime does; the write must not need that.
    struct DefaultSigpipe {
        // std::signal returns the former handler, which is kept so that the destructor can put it
        // back, also when a failed ASSERT leaves the test early.
        DefaultSigpipe() : saved(std::signal(SIGPIPE, SIG_DFL)) {}
        ~DefaultSigpipe() { std::signal(SIGPIPE, saved); }
        void (*saved)(int);
    } default_sigpipe;
    // The shell closes its stdin before it prints "ready", so once that line has been read the
    // pipe has no reader left and the write is bound to fail.
    auto child = TRY_OR_FAIL(Subprocess::start(sh("exec 0<&-; echo ready; sleep 60")));
    EXPECT_EQ(TRY_OR_FAIL(child.read_line(10s)), std::optional<std::string>("ready"));
    auto wrote = child.write_stdin("anyone?\n", 5s);
    ASSERT_FALSE(wrote.ok());
    EXPECT_NE(wrote.error().message().find("closed its input"), std::string::npos) << wrote.error().message();
}

}  // namespace
}  // namespace quorvane::core
