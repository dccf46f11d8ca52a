/*
 * Checks builds that run on pool threads while the shell goes on. A compile or run call only
 * answers whether the build was taken; the outcome comes later through host state: busy_jobs
 * falls, job_messages gets the text, and run_queue gets a run's modules for the next frame to
 * load. So a test sets the fake compiler's behaviour, makes the call, waits for the count to fall
 * and then reads messages or queue. BuildJobsTest uses a test shell and empties the queue itself;
 * BuildFrames runs a whole GuestHost and steps its frames. Some tests destroy the host mid-build.
 */
#include "privileged/build_jobs.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "host/guest_host.h"
#include "host/guest_update.h"
#include "privileged/build_functions.h"
#include "privileged/import_table.h"
#include "privileged_shell.h"
#include "support/process_state.h"
#include "support/test_support.h"
#include "toolchain/fake_compiler.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;
using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;

// A shell whose builds go to the fake compiler; its mods live in dir()/mods.
class BuildJobsTest : public ::testing::Test {
protected:
    void SetUp() override { BuildPool::of(shell().host()).set_compiler(compiler()); }

    PrivilegedShell& shell() { return *m_shell; }
    toolchain::CompilerSetup compiler() const { return {.tool_folder = m_fake.folder()}; }
    fs::path mods() const { return m_shell->dir() / "mods"; }
    // A mod with `entry` whose first line is `first_line`; with `output`, its package.json has the
    // compiler write build/<output>.wasm.
    void mod(std::string_view name, std::string_view first_line = "", std::string_view output = "",
             std::string_view entry = "main.ts") const {
        test::write_text(mods() / name / entry, fmt::format("{}\nexport function mod_init(): void {{}}\n", first_line));
        if (!output.empty())
            test::write_text(mods() / name / "package.json",
                             fmt::format(R"({{"scripts": {{"build": "asc {} --outFile build/{}.wasm"}}}})", entry, output));
    }
    // The name is read when a build is asked for, not when it runs: a build of "a" keeps its name
    // after "b" becomes active.
    void activate(std::string_view name) { shell().host().active_mod_name = std::string(name); }

    std::string compile(std::string_view entry) { return shell().text("build", "compile", shell().put(entry)); }
    std::string run(std::string_view entry) { return shell().text("build", "run", shell().put(entry)); }
    // The shell's own figure: running and waiting builds plus the modules in run_queue. After a
    // run whose modules wait for a frame it stays above zero while busy_jobs is 0, so wait_idle
    // does not use it.
    int32_t busy() { return static_cast<int32_t>(shell().word("sys", "busy_count")); }
    // Until no build runs; the modules a /run queued may still wait for a frame.
    bool wait_idle() {
        return test::wait_until([&] { return shell().host().busy_jobs->load() == 0; }, "the builds to finish");
    }
    // Every waiting message, through the shell, oldest first.
    std::vector<std::string> messages() {
        // Empties the list, so a second call gives only what was posted since the first. The size
        // is asked first because polling an empty list gives an empty text, which could not be
        // told from an empty message.
        std::vector<std::string> out;
        while (shell().host().job_messages->size() > 0) out.push_back(shell().text("sys", "poll_msg"));
        return out;
    }
    std::vector<std::string> queued_names() {
        std::vector<std::string> out;
        for (const auto& load : shell().host().run_queue->take_all()) out.push_back(load.name);
        return out;
    }

    // Declared first: the compiler's folder outlives the builds the shell joins.
    test::FakeCompiler m_fake{test::Daemon::No};
    // Held by pointer so that a test can reset it and destroy the host while builds are running,
    // with the fake compiler still there to ask.
    std::unique_ptr<PrivilegedShell> m_shell =
        std::make_unique<PrivilegedShell>(ShellMemory::OnePage, PrivilegedShell::Agent::Absent);
};

TEST_F(BuildJobsTest, AnswersAtOnceAndStartsOnlyWhatItAccepts) {
    struct Case {
        std::string_view row;
        std::string_view entry;
        std::string_view reply;
        bool starts;
    };
    // The .wasm check of compile needs the dot and the lower case: "snake.WASM" and "wasm" both go
    // on to a build. run has no such check but refuses an empty entry, which compile accepts.
    const Case cases[] = {
        {"compile", "snake.wasm",
         "Error: /compile expects a .ts source file, got snake.wasm. Did you mean /load snake.wasm?", false},
        {"compile", ".wasm", "Error: /compile expects a .ts source file, got .wasm. Did you mean /load .wasm?", false},
        {"compile", "snake.WASM", "Compiling default (snake.WASM)...", true},
        {"compile", "wasm", "Compiling default (wasm)...", true},
        {"compile", "", "Compiling default ()...", true},
        {"run", "", "Error: empty entry file", false},
        {"run", "snake.wasm", "Compiling default (snake.wasm)...", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("build.{}(\"{}\")", c.row, c.entry));
        EXPECT_EQ(shell().text("build", c.row, shell().put(c.entry)), c.reply);
        // Also waited for after a refusal, so a build started by mistake has posted by the time
        // messages are read. This relies on the call counting its job before it answers.
        ASSERT_TRUE(wait_idle());
        const auto posted = messages();
        if (c.starts) {
            // One build message, whatever the build made of the name.
            EXPECT_EQ(posted.size(), 1u);
        } else {
            EXPECT_TRUE(posted.empty());
        }
        EXPECT_EQ(shell().host().run_queue->size(), 0u);
    }
}

TEST_F(BuildJobsTest, PollingAnEmptyListGivesTheEmptyText) {
    // A text is returned as one word, offset in the high 32 bits and length in the low 32: 0x4100
    // << 32 is a text of length 0 at 0x4100. It differs from the plain 0 that a shell without
    // memory gets.
    EXPECT_EQ(shell().word("sys", "poll_msg"), int64_t{0x4100} << 32);
    shell().host().job_messages->post("first");
    shell().host().job_messages->post("second");
    EXPECT_EQ(messages(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(BuildJobsTest, TwoBuildsCountTwoAndReportInTheOrderTheyFinish) {
    m_fake.behave({{"hold", true}});
    mod("a", "", "", "alpha.ts");
    mod("b", "", "", "beta.ts");
    activate("a");
    EXPECT_EQ(compile("alpha.ts"), "Compiling a (alpha.ts)...");
    activate("b");
    EXPECT_EQ(compile("beta.ts"), "Compiling b (beta.ts)...");
    EXPECT_EQ(busy(), 2);

    m_fake.release("b");
    // The wait is for 1 and not for idle, as "a" is still held. The message must be posted before
    // the count falls, or the read after this could find an empty list.
    ASSERT_TRUE(test::wait_until([&] { return busy() == 1; }, "the second build"));
    // Each is named by its mod, whatever its entry is called.
    EXPECT_EQ(messages(), (std::vector<std::string>{"Compiled: b"}));
    m_fake.release("a");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(messages(), (std::vector<std::string>{"Compiled: a"}));
}

TEST_F(BuildJobsTest, AtMostFourBuildsRunAtOnceAndTheRestWaitTheirTurn) {
    m_fake.behave({{"hold", true}, {"mark_running", true}});
    for (int i = 0; i < 6; ++i) {
        const std::string name = fmt::format("m{}", i);
        mod(name, "", name);
        activate(name);
        compile("main.ts");
    }
    // Waiting builds count like running ones: 4 compiling and 2 in line make 6.
    EXPECT_EQ(busy(), 6);
    // Four compiles hold their threads; the other two builds may start only once one ends.
    ASSERT_TRUE(test::wait_until([&] { return m_fake.calls().size() >= max_build_threads; }, "four compiles"));
    // All six are released together, though two may still be in line; a release given early still
    // holds when the compile begins.
    for (int i = 0; i < 6; ++i) m_fake.release(fmt::format("m{}", i));
    ASSERT_TRUE(wait_idle());
    auto posted = messages();
    std::sort(posted.begin(), posted.end());
    EXPECT_EQ(posted, (std::vector<std::string>{"Compiled: m0", "Compiled: m1", "Compiled: m2", "Compiled: m3",
                                                "Compiled: m4", "Compiled: m5"}));
    EXPECT_EQ(m_fake.calls().size(), 6u);
    EXPECT_LE(m_fake.most_running(), max_build_threads);
}

TEST(BuildMessage, ReadsAsEachOutcomeSays) {
    using toolchain::CompiledMod;
    struct Case {
        std::string_view what;
        // In the cases below the second field of a CompiledMod is true for a mod that was already
        // up to date.
        Result<std::vector<CompiledMod>> built;
        std::string_view message;
    };
    // One false flag is enough for "Compiled": true, true, false gives "Compiled 3 mods (deps
    // first): a, b, c", with the unchanged mods listed too. The count is left out for exactly one
    // mod, so an empty list reads "(0 mods)". A failure shows its context and leaves out the inner
    // "asc exited 1".
    const Case cases[] = {
        {"a failure shows its own message only", Error("asc exited 1").context("Compile failed:\nmain.ts:3 bad"),
         "COMPILE FAILED:\nCompile failed:\nmain.ts:3 bad"},
        {"one mod up to date", std::vector<CompiledMod>{{"/m/x/build/x.wasm", true, "x"}}, "Up to date: x"},
        {"three up to date",
         std::vector<CompiledMod>{{"/m/a/main.wasm", true, "a"}, {"/m/b/main.wasm", true, "b"},
                                  {"/m/c/main.wasm", true, "c"}},
         "Up to date (3 mods): a, b, c"},
        {"nothing built", std::vector<CompiledMod>{}, "Up to date (0 mods): "},
        {"one mod compiled", std::vector<CompiledMod>{{"/m/x/build/x.wasm", false, "x"}}, "Compiled: x"},
        {"only the entry changed",
         std::vector<CompiledMod>{{"/m/a/main.wasm", true, "a"}, {"/m/b/main.wasm", true, "b"},
                                  {"/m/c/main.wasm", false, "c"}},
         "Compiled 3 mods (deps first): a, b, c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(build_message(c.built), c.message);
    }
}

TEST_F(BuildJobsTest, ABuildWithDependenciesNamesThemFirst) {
    mod("lib1", "", "lib1");
    mod("lib2", "", "lib2");
    mod("game", "// @deps: lib1, lib2", "game");
    activate("game");
    const auto build = [&] {
        compile("main.ts");
        EXPECT_TRUE(wait_idle());
        return messages();
    };
    EXPECT_EQ(build(), (std::vector<std::string>{"Compiled 3 mods (deps first): lib1, lib2, game"}));
    EXPECT_EQ(build(), (std::vector<std::string>{"Up to date (3 mods): lib1, lib2, game"}));
    // Only game's source changes, and its @deps line stays first. The message still names all
    // three, since it lists what the build covered and not just what changed.
    mod("game", "// @deps: lib1, lib2\n// changed", "game");
    EXPECT_EQ(build(), (std::vector<std::string>{"Compiled 3 mods (deps first): lib1, lib2, game"}));

    mod("solo", "", "solo");
    activate("solo");
    EXPECT_EQ(build(), (std::vector<std::string>{"Compiled: solo"}));
    EXPECT_EQ(build(), (std::vector<std::string>{"Up to date: solo"}));
}

TEST_F(BuildJobsTest, RunQueuesEveryReadableModuleTogetherDependenciesFirst) {
    mod("lib1", "", "lib1");
    mod("lib2", "", "lib2");
    mod("game", "// @deps: lib1, lib2", "game");
    activate("game");
    // lib2's compile succeeds but leaves no file, so the failure shows up only when the run reads
    // the modules. It costs lib2 alone: lib1 and game are still queued.
    m_fake.behave({{"no_output", {"lib2"}}});
    EXPECT_EQ(run("main.ts"), "Compiling game (main.ts)...");
    ASSERT_TRUE(wait_idle());
    const auto posted = messages();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0], "Compiled 3 mods (deps first): lib1, lib2, game");
    EXPECT_TRUE(posted[1].starts_with("LOAD FAILED: couldn't read ")) << posted[1];
    EXPECT_TRUE(posted[1].ends_with("lib2/build/lib2.wasm: No such file or directory (os error 2)")) << posted[1];

    // Modules waiting for the frame that hot-loads them count as work: their outcome is to come.
    EXPECT_EQ(busy(), 2);
    const auto loads = shell().host().run_queue->take_all();
    EXPECT_EQ(busy(), 0);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].name, "lib1");
    // An empty list, not nullopt: lib1's source was there to read and names no libraries.
    EXPECT_EQ(loads[0].deps, std::vector<std::string>{});
    EXPECT_EQ(loads[1].name, "game");
    // game still names lib2 although lib2 has no module in this batch; deps repeats the source and
    // not what could be loaded.
    EXPECT_EQ(loads[1].deps, (std::vector<std::string>{"lib1", "lib2"}));
    EXPECT_EQ(loads[1].bytes, test::read_bytes(mods() / "game" / "build" / "game.wasm"));
}

TEST_F(BuildJobsTest, AFailedRunQueuesNothing) {
    mod("game", "", "game");
    activate("game");
    m_fake.behave({{"exit", 1}, {"stderr", "main.ts:1:1 error TS1005"}});
    run("main.ts");
    ASSERT_TRUE(wait_idle());
    const auto posted = messages();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted[0].starts_with("COMPILE FAILED:\n")) << posted[0];
    EXPECT_NE(posted[0].find("TS1005"), std::string::npos) << posted[0];
    EXPECT_EQ(shell().host().run_queue->size(), 0u);
}

TEST_F(BuildJobsTest, ALongCompilerErrorArrivesCutToOneResult) {
    mod("game");
    activate("game");
    m_fake.behave({{"exit", 1}, {"stderr", std::string(40'000, 'e')}});
    compile("main.ts");
    ASSERT_TRUE(wait_idle());
    const auto posted = messages();
    ASSERT_EQ(posted.size(), 1u);
    // The 16128 bytes include the heading. The cut falls at the end of the text, so the heading
    // survives and part of the 40000 'e's is lost.
    EXPECT_EQ(posted[0].size(), 16'128u);
    EXPECT_TRUE(posted[0].starts_with("COMPILE FAILED:\n"));
}

TEST_F(BuildJobsTest, AThreadThatCannotStartEndsTheJobWithAMessage) {
    // Acts as a system that has no thread to give. The call answers "Compiling" all the same, so
    // the failure has to reach the shell as a message.
    BuildPool::of(shell().host()).set_spawn([](std::string, std::function<void()>) -> Result<core::Thread> {
        return Error("Resource temporarily unavailable (os error 11)");
    });
    mod("game");
    activate("game");
    EXPECT_EQ(compile("main.ts"), "Compiling game (main.ts)...");
    // Asked without a wait: with no thread to run on, the job is over before the call returns.
    EXPECT_EQ(busy(), 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "COMPILE FAILED:\ncould not start a build thread: Resource temporarily unavailable (os error 11)"}));
    EXPECT_TRUE(m_fake.calls().empty());
}

TEST_F(BuildJobsTest, DroppingTheHostStateDropsWaitingBuildsAndJoinsRunningOnes) {
    // Held compiles end only when stopped, so the drop surely comes while they run.
    m_fake.behave({{"hold", true}});
    for (int i = 0; i < 6; ++i) {
        const std::string name = fmt::format("m{}", i);
        mod(name);
        activate(name);
        compile("main.ts");
    }
    // Without this wait the drop could come before four builds run, and the counts below would
    // depend on timing.
    ASSERT_TRUE(test::wait_until([&] { return m_fake.calls().size() == max_build_threads; }, "four compiles"));
    // Copies taken before the reset keep the count and the list readable once the host is gone.
    auto busy_jobs = shell().host().busy_jobs;
    auto job_messages = shell().host().job_messages;
    m_shell.reset();
    // All six leave the count, but only the four that ran post a message; the two waiting ones go
    // silently and never reach the compiler.
    EXPECT_EQ(busy_jobs->load(), 0);
    EXPECT_EQ(job_messages->size(), max_build_threads);
    EXPECT_EQ(m_fake.calls().size(), max_build_threads);
}

// However a build throws, the shell gets its one message and the count falls.
TEST_F(BuildJobsTest, ABuildThatThrowsPostsItsFailure) {
    struct Case {
        std::string_view row;
        // The case that throws 7 raises no std::exception and so has no what(), hence the fixed
        // text "unknown exception".
        std::function<void()> raise;
        std::string_view message;
    };
    const Case cases[] = {
        {"compile", [] { throw std::runtime_error("disk on fire"); }, "COMPILE FAILED:\ndisk on fire"},
        {"run", [] { throw std::runtime_error("disk on fire"); }, "COMPILE FAILED:\ndisk on fire"},
        {"compile", [] { throw 7; }, "COMPILE FAILED:\nunknown exception"},
    };
    mod("game");
    activate("game");
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("build.{} -> {}", c.row, c.message));
        // The replacement holds c by reference and is called by the build, so the wait below has
        // to end before the loop moves on.
        BuildPool::of(shell().host())
            .set_compile([&](const fs::path&, std::string_view,
                             const toolchain::CompilerSetup&) -> Result<std::vector<toolchain::CompiledMod>> {
                c.raise();
                return std::vector<toolchain::CompiledMod>{};
            });
        EXPECT_EQ(shell().text("build", c.row, shell().put("main.ts")), "Compiling game (main.ts)...");
        ASSERT_TRUE(wait_idle());
        EXPECT_EQ(messages(), (std::vector<std::string>{std::string(c.message)}));
        EXPECT_EQ(shell().host().run_queue->size(), 0u);
    }
}

TEST_F(BuildJobsTest, WaitingBuildsAreBoundedAndACallPastTheBoundIsRefusedAtOnce) {
    m_fake.behave({{"hold", true}});
    // Every thread holds a compile, so each later build waits.
    for (size_t i = 0; i < max_build_threads; ++i) {
        const std::string name = fmt::format("m{}", i);
        mod(name);
        activate(name);
        compile("main.ts");
    }
    // All four must have left the line first; a build still in it would take one of the waiting
    // places, and the loop below would be refused early.
    ASSERT_TRUE(test::wait_until([&] { return m_fake.calls().size() == max_build_threads; }, "four compiles"));
    mod("waits");
    activate("waits");
    // Released beforehand, so these builds finish as soon as a thread takes them; one release
    // covers every later compile of the name.
    m_fake.release("waits");
    for (size_t i = 0; i < max_waiting_builds; ++i) ASSERT_EQ(compile("main.ts"), "Compiling waits (main.ts)...");
    const int32_t counted = busy();
    EXPECT_EQ(counted, static_cast<int32_t>(max_build_threads + max_waiting_builds));
    for (std::string_view row : {"compile", "run"}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(shell().text("build", row, shell().put("main.ts")),
                  "Error: 64 builds are already waiting; try again once one has finished");
        // A refused call leaves nothing behind: the count stays and no message follows, as the
        // reply has already told the shell.
        EXPECT_EQ(busy(), counted);
        EXPECT_EQ(shell().host().job_messages->size(), 0u);
    }

    for (size_t i = 0; i < max_build_threads; ++i) m_fake.release(fmt::format("m{}", i));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(messages().size(), max_build_threads + max_waiting_builds);
    // With room again, a build is taken.
    EXPECT_EQ(compile("main.ts"), "Compiling waits (main.ts)...");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(messages(), (std::vector<std::string>{"Up to date: waits"}));
}

TEST_F(BuildJobsTest, DroppingTheHostStateStopsRunningBuildsWhateverTheirLimits) {
    // Compilers that never end, under the product's own limits.
    m_fake.behave({{"sleep", 600}, {"helper", true}});
    for (int i = 0; i < 6; ++i) {
        const std::string name = fmt::format("m{}", i);
        mod(name);
        activate(name);
        compile("main.ts");
    }
    // Counts helpers and not calls, since the check at the end needs the pids of both processes of
    // each of the four builds.
    ASSERT_TRUE(test::wait_until([&] { return m_fake.helper_pids().size() == max_build_threads; }, "four compiles"));
    auto busy_jobs = shell().host().busy_jobs;
    auto job_messages = shell().host().job_messages;
    // The reset runs on its own thread so that a drop that hangs shows as a failed wait. The flag
    // is atomic because both threads touch it.
    std::atomic<bool> dropped = false;
    std::thread drop([&] {
        m_shell.reset();
        dropped = true;
    });
    // Safety net below the compiler's limit: a build the stop missed would hold the drop there.
    EXPECT_TRUE(test::wait_until([&] { return dropped.load(); }, "the drop"));
    // Joined even if the wait failed, which is why that is an EXPECT: an early return would
    // destroy a joinable std::thread and end the process.
    drop.join();
    EXPECT_EQ(busy_jobs->load(), 0);
    ASSERT_EQ(job_messages->size(), max_build_threads);
    while (auto message = job_messages->take()) EXPECT_EQ(*message, "COMPILE FAILED:\nCompile stopped: the game is closing");
    std::vector<int> pids = m_fake.helper_pids();
    for (const auto& call : m_fake.calls()) pids.push_back(call["pid"].get<int>());
    // Four compilers and one helper each make 8; stopping a compiler has to end the process it
    // started too.
    EXPECT_EQ(pids.size(), 2 * max_build_threads);
    for (int pid : pids) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(test::wait_until([&] { return test::process_ended(pid); }, "a compiler process to end"));
    }
}

// The running game as the desktop starts it, with a shell that builds and loads.
class BuildFrames : public ::testing::Test {
protected:
    void SetUp() override {
        m_app = TRY_OR_FAIL(host::GuestHost::create(test::read_bytes(test::fixture("privileged/shell_builds.wasm")),
                                                    mods().string(), (m_dir.path() / "keys" / "k.enc").string(),
                                                    {.shell_imports = register_privileged_functions}));
        BuildPool::of(m_app->host()).set_compiler({.tool_folder = m_fake.folder()});
    }
    fs::path mods() const { return m_dir.path() / "mods"; }
    // Calls a shell export with arg written at 0x100; arg must fit in the memory from there on.
    // The returned word is split into offset and length: 0x0000410000000005 means 5 bytes at
    // 0x4100. The text is copied out, so a later call may overwrite it.
    std::string call(std::string_view name, std::string_view arg) {
        auto& shell = m_app->guest_world().shell;
        auto memory = shell.get_export("memory")->memory();
        std::memcpy(memory->data() + 0x100, arg.data(), arg.size());
        const auto word = TRY_OR_FAIL(TRY_OR_FAIL(shell.get_typed_func<int64_t(int32_t, int32_t)>(name))
                                          .call(0x100, static_cast<int32_t>(arg.size())));
        return std::string(reinterpret_cast<const char*>(memory->data() + (static_cast<uint64_t>(word) >> 32)),
                           static_cast<uint64_t>(word) & 0xFFFFFFFFu);
    }
    int32_t busy() {
        return TRY_OR_FAIL(TRY_OR_FAIL(m_app->guest_world().shell.get_typed_func<int32_t()>("busy")).call());
    }
    // What the next frame hot-loaded, as its log lines.
    std::vector<std::string> frame_loads() {
        // The capture must exist before the frame runs. Each call steps the game by one frame, so
        // calling it again asks what the following frame did.
        test::LogCapture log;
        EXPECT_OK(host::update_guest_world(m_app->guest_world()));
        return log.messages({.target = "runtime::wasm"});
    }
    std::vector<std::string> loaded_mods() {
        std::vector<std::string> out;
        for (const auto& mod : m_app->guest_world().mods) out.push_back(mod.name);
        return out;
    }

    // Members are destroyed from the last up: m_app goes first and ends its builds while the fake
    // compiler's folder and the mods still exist.
    test::TempDir m_dir;
    test::FakeCompiler m_fake{test::Daemon::No};
    std::unique_ptr<host::GuestHost> m_app;
};

std::vector<std::string> hot_loads(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.find("hot-load") != std::string::npos) out.push_back(line);
    return out;
}

TEST_F(BuildFrames, TheModulesOfARunLoadInTheNextFrameDependenciesFirst) {
    for (std::string_view name : {"lib1", "lib2", "game"}) {
        test::write_text(mods() / name / "main.ts", name == "game" ? "// @deps: lib1, lib2\n" : "\n");
        test::write_text(mods() / name / "package.json",
                         fmt::format(R"({{"scripts": {{"build": "asc main.ts --outFile build/{}.wasm"}}}})", name));
    }
    m_fake.behave({{"no_output", {"lib2"}}});
    m_app->host().active_mod_name = "game";
    EXPECT_EQ(call("run", "main.ts"), "Compiling game (main.ts)...");
    ASSERT_TRUE(test::wait_until([&] { return m_app->host().busy_jobs->load() == 0; }, "the build"));
    // The shell goes on waiting for the run until its modules are loaded.
    EXPECT_EQ(busy(), 2);
    EXPECT_EQ(hot_loads(frame_loads()),
              (std::vector<std::string>{"hot-loaded mod 'lib1' from /run", "hot-loaded mod 'game' from /run"}));
    EXPECT_EQ(busy(), 0);
    EXPECT_EQ(loaded_mods(), (std::vector<std::string>{"lib1", "game"}));
    EXPECT_TRUE(hot_loads(frame_loads()).empty());

    // A second run replaces the instances of the same names.
    call("run", "main.ts");
    ASSERT_TRUE(test::wait_until([&] { return m_app->host().busy_jobs->load() == 0; }, "the second build"));
    // The sources have not changed, yet the run queues its modules again. The list of mods keeps
    // the same two names in the same order, so nothing is added beside the old instances.
    EXPECT_EQ(hot_loads(frame_loads()).size(), 2u);
    EXPECT_EQ(loaded_mods(), (std::vector<std::string>{"lib1", "game"}));
}

TEST_F(BuildFrames, OfTwoLoadsBeforeAFrameOnlyTheSecondIsHotLoaded) {
    const fs::path build = mods() / "default" / "build";
    fs::create_directories(build);
    fs::copy_file(test::fixture("privileged/mod_counts_frames.wasm"), build / "first.wasm");
    fs::copy_file(test::fixture("privileged/mod_counts_frames.wasm"), build / "second.wasm");
    m_app->host().active_mod_name = "default";
    EXPECT_EQ(call("load", "build/first.wasm"), "Mod queued for loading: build/first.wasm");
    EXPECT_EQ(call("load", "build/second.wasm"), "Mod queued for loading: build/second.wasm");
    // Both are the active mod's modules, and load as that mod.
    EXPECT_EQ(hot_loads(frame_loads()), (std::vector<std::string>{"hot-loaded mod 'default'"}));
    EXPECT_EQ(loaded_mods(), (std::vector<std::string>{"default"}));
}

TEST_F(BuildFrames, ClosingTheGameMidBuildEndsCleanly) {
    test::write_text(mods() / "game" / "main.ts", "\n");
    m_fake.behave({{"hold", true}});
    m_app->host().active_mod_name = "game";
    call("run", "main.ts");
    ASSERT_TRUE(test::wait_until([&] { return m_fake.calls().size() == 1; }, "the compile"));
    auto busy_jobs = m_app->host().busy_jobs;
    auto run_queue = m_app->host().run_queue;
    auto job_messages = m_app->host().job_messages;
    m_app.reset();
    // Closing stopped the held compile.
    EXPECT_EQ(busy_jobs->load(), 0);
    // A stopped run must not queue modules; it ends like a failed compile, with one message.
    EXPECT_EQ(run_queue->size(), 0u);
    ASSERT_EQ(job_messages->size(), 1u);
    EXPECT_TRUE(job_messages->take()->starts_with("COMPILE FAILED:\n"));
}

TEST(BuildJobsWithoutMemory, NothingStartsAndNoMessageIsTaken) {
    PrivilegedShell shell(ShellMemory::None, PrivilegedShell::Agent::Absent);
    // A message that cannot be written to memory has to stay in the list, so this one must still
    // be there after poll_msg.
    shell.host().job_messages->post("kept");
    for (std::string_view row : {"compile", "run", "load"}) {
        SCOPED_TRACE(row);
        // 0 and 4 would be a path of four bytes at offset 0; without memory it cannot be read, so
        // the row gives 0 and no reply text.
        EXPECT_EQ(shell.word("build", row, {0, 4}), 0);
    }
    EXPECT_EQ(shell.word("build", "test", {0, 4, 5, 0, 0}), 0);
    EXPECT_EQ(shell.word("sys", "poll_msg"), 0);
    EXPECT_EQ(shell.word("sys", "busy_count"), 0);
    EXPECT_EQ(shell.host().job_messages->size(), 1u);
    EXPECT_FALSE(shell.host().pending_mod_load);
}

}  // namespace
}  // namespace quorvane::privileged
