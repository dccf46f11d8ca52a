/*
 * Tests the tools that compile mods, run them for a few frames, send console scripts and queue
 * modules for loading. A call goes through the fixture's run, which executes the tool and applies
 * its outcome to the agent state. Tools that need the game put a job in the state's console slot
 * and block until it is answered, so a second thread plays the game and sends back a canned reply.
 * Tests then compare the answer text with what is left in the load queue, the previews and the set
 * of verified builds.
 */
#include "agent_tools/build_tools.h"

#include <atomic>
#include <string>
#include <thread>

#include "agent/scripted_turn.h"
#include "agent/tool_calls.h"
#include "host/repl_job_slot.h"
#include "toolchain/fake_compiler.h"

namespace quorvane::agent_tools {
namespace {

using namespace agent::scripted;
using namespace std::chrono_literals;

// Plays the frame thread: takes each console job from the slot, keeps its script and answers it
// with `answer`, unless told to leave jobs where they are.
class FakeFrameThread {
public:
    // The thread starts running loop() inside this constructor, so m_thread has to stay the last
    // field: fields are built in declaration order, and loop() uses the others at once.
    explicit FakeFrameThread(host::ReplJobSlot& slot) : m_slot(slot), m_thread([this] { loop(); }) {}
    ~FakeFrameThread() {
        // The flag has to be set before the join, or loop() would never end and the join would
        // wait forever.
        m_stop = true;
        m_thread.join();
    }
    void answer_with(host::ConsoleReply reply) {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
    }
    // Takes effect at the next pass of loop(), so call it before a job is put in the slot; a job
    // already taken is still answered.
    void hold(bool held) { m_held = held; }
    // Returns a copy made under the lock, because loop() may append while the caller is still
    // reading.
    std::vector<std::string> scripts() const {
        std::lock_guard lock(m_mutex);
        return m_scripts;
    }

private:
    void loop() {
        while (!m_stop) {
            std::optional<host::PendingReplJob> job;
            // While held, the job is not taken out, so has_job() on the slot still reports it.
            if (!m_held) job = m_slot.take();
            if (!job) {
                std::this_thread::sleep_for(1ms);  // polling the slot, as the frame loop does once a frame
                continue;
            }
            host::ConsoleReply reply;
            {
                std::lock_guard lock(m_mutex);
                // The script is recorded before the reply goes out, so once a tool call has
                // returned with its answer, scripts() already contains its script. The reply is
                // copied, not moved, and so serves later jobs too.
                m_scripts.push_back(job->script);
                reply = m_reply;
            }
            job->reply_to.send(std::move(reply));
        }
    }

    host::ReplJobSlot& m_slot;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_scripts;  // guarded by m_mutex
    host::ConsoleReply m_reply{"[ok] tick\n", std::nullopt, std::nullopt, false};  // guarded by m_mutex
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_held{false};
    std::thread m_thread;
};

// A PNG-shaped header of the given size.
std::vector<uint8_t> png_of(uint32_t width, uint32_t height) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(v >> shift));
    // The header above is 16 bytes and the two big-endian sizes bring it to 24; 640 is stored as
    // 00 00 02 80. Zeros fill it up to 33 bytes, the length of a signature plus a complete IHDR
    // chunk. There is no pixel data, so this suits only code that reads the size.
    png.resize(33, 0);
    return png;
}

// The mod "pong" active, a fake compiler, and a fake frame thread on the agent's console slot.
class BuildToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = make_state(m_dir.path(), custom_provider());
        m_state->active_target = {agent::TargetKind::Mod, "pong"};
        m_settings.compiler.tool_folder = m_compiler.folder();
        // Long enough that a slow machine does not time out while the frame thread answers; the
        // time-out test sets its own value.
        m_settings.console_wait = 60s;
        fs::create_directories(mod());
    }
    fs::path mod() const { return m_dir.path() / "mods" / "pong"; }
    // The tool's answer, with what it changed applied as the turn applies it.
    std::string run(std::string_view name, const json& args = json::object()) {
        // Kept in a field because only the text is returned, and tests also check the image and
        // the verified build.
        m_outcome = execute_tool(*m_state, name, args, m_state->mods_dir, m_settings);
        agent::apply_tool_outcome(*m_state, m_outcome);
        return m_outcome.text;
    }
    // A mod whose build script writes build/{name}.wasm.
    void make_mod(const std::string& name, std::string_view source) {
        // Calling this again for the same name overwrites the source, which is how a test changes
        // a mod's dependencies between builds.
        const fs::path folder = m_dir.path() / "mods" / name;
        test::write_text(folder / "main.ts", source);
        test::write_text(folder / "package.json",
                         json{{"scripts", {{"build", "asc main.ts --outFile build/" + name + ".wasm"}}}}.dump());
    }
    std::vector<std::string> queued() {
        std::vector<std::string> names;
        // take_all empties the queue, so a second call reports only what was queued since the
        // first.
        for (auto& load : m_state->cells.pending_loads->take_all()) names.push_back(load.name);
        return names;
    }

    test::TempDir m_dir;
    test::FakeCompiler m_compiler{test::Daemon::No};
    std::unique_ptr<agent::AgentState> m_state;
    ToolSettings m_settings;
    agent::ToolOutcome m_outcome;  // of the last run
};

TEST(VisualTestScript, TicksKeysAndTheScreenshot) {
    struct Case {
        uint32_t frames;
        std::string keys;
        std::string script;
    };
    // A script opens with tick 1, then sends the keys, then ticks the remaining frames: 60 ends
    // with tick 59, while 0 and 1 add no second tick. In typed text a character is sent as the low
    // byte of its code point, so the euro sign, U+20AC, becomes key ac. Key names ignore case and
    // surrounding blanks, and a letter used as a name is sent in lower case, so W gives key 77,
    // whereas typed Z keeps its case as 5a. Left and right are pressed without a key line.
    const Case cases[] = {
        // Typed text: each character in the ring, and a letter, digit, blank or line end also
        // pressed for a frame.
        {60, "ab", "tick 1\nkey 61\npress 5\nkey 62\npress 44\ntick 59\nscreenshot s.png\n"},
        {0, "", "tick 1\nscreenshot s.png\n"},
        {1, "", "tick 1\nscreenshot s.png\n"},
        {2, "", "tick 1\ntick 1\nscreenshot s.png\n"},
        {5, "\xC3\xA9\xE2\x82\xAC\n", "tick 1\nkey e9\nkey ac\nkey 0a\npress 9\ntick 4\nscreenshot s.png\n"},
        {1, "ddd", "tick 1\nkey 64\npress 7\nkey 64\npress 7\nkey 64\npress 7\nscreenshot s.png\n"},
        {1, "Z9 !", "tick 1\nkey 5a\npress 33\nkey 39\npress 43\nkey 20\npress 8\nkey 21\nscreenshot s.png\n"},
        // Key names: each pressed in turn, with what a real press types.
        {2, "SPACE,UP", "tick 1\nkey 20\npress 8\nkey 01\npress 0\ntick 1\nscreenshot s.png\n"},
        {1, "enter, Escape ,left,RIGHT,tab,backspace,down",
         "tick 1\nkey 0a\npress 9\nkey 1b\npress 10\npress 2\npress 3\nkey 09\npress 13\nkey 08\npress 47\nkey 02\n"
         "press 1\nscreenshot s.png\n"},
        {1, "W,s,E,c,0", "tick 1\nkey 77\npress 4\nkey 73\npress 6\nkey 65\npress 14\nkey 63\npress 45\nkey 30\npress 34\n"
         "screenshot s.png\n"},
        {3, "a,b", "tick 1\nkey 61\npress 5\nkey 62\npress 44\ntick 2\nscreenshot s.png\n"},
        // Not every part a name: typed as text, the comma too.
        {1, "UP,", "tick 1\nkey 55\npress 29\nkey 50\npress 25\nkey 2c\nscreenshot s.png\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        EXPECT_EQ(visual_test_script(c.frames, c.keys, "s.png"), c.script);
    }
    // The counter is padded to at least three digits and never cut, so 7 gives 007 and 1000 stays
    // whole.
    EXPECT_EQ(screenshot_file_name("17", "pong", 7), "17-pong-007.png");
    EXPECT_EQ(screenshot_file_name("17", "pong", 1000), "17-pong-1000.png");
    // The folder is dropped and a .wasm ending becomes .ts; a name without that ending comes back
    // unchanged.
    EXPECT_EQ(wasm_path_to_entry_name("build/foo.wasm"), "foo.ts");
    EXPECT_EQ(wasm_path_to_entry_name("main.ts"), "main.ts");
    EXPECT_EQ(wasm_path_to_entry_name("x.wasm"), "x.ts");
    EXPECT_EQ(wasm_path_to_entry_name("wasm"), "wasm");
}

TEST_F(BuildToolsTest, VisualTestQueuesRunsAndKeepsTheScreenshot) {
    // A local, so its thread is joined before the fixture releases m_state, which owns the slot
    // being polled.
    FakeFrameThread frame(*m_state->cells.repl_job);
    make_mod("pong", "// @deps: dep\n");
    make_mod("dep", "\n");
    const std::vector<uint8_t> png = png_of(640, 480);
    // The reply's own path differs from where the tool should save, which shows below that the
    // tool picks the file name and folder itself.
    frame.answer_with({"[ok] shot\n", png, "/elsewhere/x.png", false});
    // The count is raised before it is used: 999 here gives 1000 in the file name.
    m_state->screenshot_count = 999;

    const std::string answer = run("build_and_test", {{"entry_file", "main.ts"}, {"frames", 5}, {"keys", "ab"}});
    const std::string file = ".sessions/images/1700000000-pong-1000.png";
    EXPECT_EQ(answer, "[IMAGE ATTACHED BELOW \u2014 look at it before saying anything]\nRan 5 frames in the real game "
                      "engine.\n[ok] shot\n\n(screenshot saved: " + file + ")");
    ASSERT_EQ(frame.scripts().size(), 1u);
    // The script names only the file, without its folder; 5 frames make tick 1 and tick 4 around
    // the keys.
    EXPECT_EQ(frame.scripts()[0], "tick 1\nkey 61\npress 5\nkey 62\npress 44\ntick 4\nscreenshot 1700000000-pong-1000.png\n");
    EXPECT_EQ(queued(), (std::vector<std::string>{"dep", "pong"})) << "the dependency first";
    EXPECT_EQ(test::read_bytes(mod() / file), png);
    EXPECT_EQ(m_outcome.image, png);
    // The frame verifies the module the entry builds.
    EXPECT_EQ(m_state->verified_builds, (std::set<std::string>{"build/pong.wasm"}));
    // The preview's size is read from the PNG header, here 640 by 480.
    auto preview = m_state->cells.previews->pop_front();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width, 640u);
    EXPECT_EQ(preview->height, 480u);
    EXPECT_EQ(preview->path, (mod() / file).string());

    // frames that are not counts mean 60; the low 32 bits of a big one count.
    struct Case {
        json frames;
        std::string tick;
    };
    frame.answer_with({"[ok]\n", std::vector<uint8_t>{1, 2, 3}, "/x", false});
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1: a single tick, with the screenshot line
    // straight after it.
    for (const Case& c : {Case{-1, "tick 59\n"}, Case{"5", "tick 59\n"}, Case{2.5, "tick 59\n"},
                          Case{json(4294967297ull), "screenshot"}}) {
        SCOPED_TRACE(c.frames.dump());
        run("test_mod", {{"wasm_path", "build/pong.wasm"}, {"frames", c.frames}});
        EXPECT_NE(frame.scripts().back().find("tick 1\n" + c.tick), std::string::npos) << frame.scripts().back();
    }
    // Each run in the loop added a preview, so the newest is at the back. Three bytes cannot hold
    // a size, which leaves the fallback of 1280 by 800.
    preview = m_state->cells.previews->back();
    EXPECT_EQ(preview->width, 1280u) << "a PNG too short for its header";
    EXPECT_EQ(preview->height, 800u);

    frame.answer_with({"[err] gpu screenshot failed: lost\n", std::nullopt, std::nullopt, false});
    // Earlier runs left previews and a verified build behind; clearing both makes the checks below
    // speak of this call alone.
    m_state->cells.previews->clear();
    m_state->verified_builds.clear();
    EXPECT_TRUE(run("test_mod", {{"wasm_path", "build/pong.wasm"}}).ends_with("lost\n\n(no screenshot captured)"));
    EXPECT_EQ(m_state->cells.previews->size(), 0u);
    EXPECT_FALSE(m_outcome.image);
    EXPECT_TRUE(m_state->verified_builds.empty());
}

TEST_F(BuildToolsTest, AScreenshotThatCannotBeSavedIsStillShown) {
    FakeFrameThread frame(*m_state->cells.repl_job);
    test::write_text(mod() / "build" / "main.wasm", "wasm");
    test::write_text(mod() / ".sessions", "a file where the folder would go");
    const std::vector<uint8_t> png = png_of(2, 3);
    frame.answer_with({"[ok]\n", png, "/x.png", false});
    // The answer reports the 0 frames asked for, although the script still ticks once before its
    // screenshot.
    const std::string answer = run("test_mod", {{"wasm_path", "build/main.wasm"}, {"frames", 0}});
    EXPECT_NE(answer.find("Ran 0 frames in the real game engine.\n[ok]\n\n(screenshot not saved: "), std::string::npos)
        << answer;
    EXPECT_EQ(m_outcome.image, png);
    // Verification depends on a frame having been captured, not on the file having been written.
    EXPECT_EQ(m_outcome.verified_build, "build/main.wasm");
    EXPECT_EQ(m_state->cells.previews->size(), 1u);
}

// The module a captured frame verifies is named as load_mod will name it only when the call
// wrote it so: test_mod's path as written, build_and_test's output of its entry.
TEST_F(BuildToolsTest, AVisualTestVerifiesTheModuleAsTheCallNamesIt) {
    FakeFrameThread frame(*m_state->cells.repl_job);
    make_mod("pong", "\n");
    test::write_text(mod() / "build" / "pong.wasm", "wasm");
    frame.answer_with({"[ok]\n", png_of(2, 2), "/x.png", false});
    struct Case {
        std::string name;
        std::string tool;
        json args;
        std::optional<std::string> verified;
    };
    // The path is kept exactly as written, with no clean-up of a leading ./, so the two spellings
    // count as different modules. A missing or non-string wasm_path runs no test and so gives
    // neither image nor verified build.
    const Case cases[] = {
        {"test_mod as written", "test_mod", {{"wasm_path", "build/pong.wasm"}}, "build/pong.wasm"},
        {"test_mod with a leading ./", "test_mod", {{"wasm_path", "./build/pong.wasm"}}, "./build/pong.wasm"},
        {"test_mod without wasm_path", "test_mod", json::object(), std::nullopt},
        {"test_mod with a number", "test_mod", {{"wasm_path", 3}}, std::nullopt},
        {"build_and_test of its entry", "build_and_test", {{"entry_file", "main.ts"}}, "build/pong.wasm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_state->verified_builds.clear();
        run(c.tool, c.args);
        EXPECT_EQ(m_outcome.verified_build, c.verified);
        EXPECT_EQ(m_outcome.image.has_value(), c.verified.has_value());
    }
    // A failed build runs no test: nothing is shown or verified.
    m_compiler.behave({{"exit", 1}, {"stderr", "ERROR TS1005"}});
    // The loop has already built the old source, and an unchanged mod counts as up to date; new
    // text makes the compiler run again and fail.
    test::write_text(mod() / "main.ts", "broken\n");
    EXPECT_TRUE(run("build_and_test", {{"entry_file", "main.ts"}}).starts_with("COMPILE FAILED:\n"));
    EXPECT_FALSE(m_outcome.image);
    EXPECT_FALSE(m_outcome.verified_build);
}

TEST_F(BuildToolsTest, AServiceIsBuiltAndRunAgainstItsFixtures) {
    // Creating the service also makes it the active target, so the calls below need no name or
    // entry file and build demo instead of pong.
    ASSERT_TRUE(run("new_service", {{"name", "demo"}}).starts_with("Created service 'demo'"));
    const fs::path folder = m_dir.path() / "services" / "demo";
    m_compiler.behave({{"stdout", "built\n"}});
    EXPECT_EQ(run("build_and_test", {{"frames", 5}}),
              "Compiled successfully: build/demo.wasm\nbuilt\n\n(no fixtures found in fixtures/)");
    EXPECT_EQ(m_state->cells.repl_job->has_job(), false) << "no visual test for a service";
    m_compiler.behave({{"exit", 1}, {"stderr", "ERROR TS1005"}});
    test::write_text(folder / "assembly" / "main.ts", "broken\n");
    EXPECT_TRUE(run("build_and_test").starts_with("COMPILE FAILED:\nCompile failed:"));
}

TEST_F(BuildToolsTest, AConsoleThatDoesNotAnswerTimesOut) {
    // Short, because this test really waits the time out.
    m_settings.console_wait = 50ms;
    FakeFrameThread frame(*m_state->cells.repl_job);
    // Set before any job exists, so the frame thread cannot take one first.
    frame.hold(true);
    test::write_text(mod() / "build" / "main.wasm", "wasm");
    EXPECT_EQ(run("test_mod", {{"wasm_path", "build/main.wasm"}}),
              "Error: GPU test timed out (30s). The main loop may be blocked.");
    // On a time-out the tool takes its job back out of the slot, so the game cannot run it later.
    EXPECT_FALSE(m_state->cells.repl_job->has_job()) << "a stale script never reaches the game";
    // The module is queued before the wait on the console begins, so the time-out does not undo
    // it.
    EXPECT_EQ(queued(), (std::vector<std::string>{"pong"})) << "queued modules stay queued";
    EXPECT_EQ(run("run_commands", {{"commands", "tick"}}), "Error: run_commands timed out (30s)");
    EXPECT_FALSE(m_state->cells.repl_job->has_job());

    // A job replaced by a newer one: its waiter answers at once, without its time-out.
    m_settings.console_wait = 600s;
    // run blocks this thread, so the replacement has to come from another one. It waits for the
    // first job to appear; otherwise the newer job could go in first and be the one replaced.
    std::thread later([&] {
        ASSERT_TRUE(test::wait_until([&] { return m_state->cells.repl_job->has_job(); }, "the first job"));
        auto channel = host::ReplyChannel::make();
        m_state->cells.repl_job->put({"newer", std::move(channel.sender)});
    });
    EXPECT_EQ(run("run_commands", {{"commands", "first"}}), "Error: run_commands timed out (30s)");
    later.join();
}

TEST_F(BuildToolsTest, RunCommandsPassesTheScriptUnchanged) {
    FakeFrameThread frame(*m_state->cells.repl_job);
    EXPECT_EQ(run("run_commands"), "Error: commands parameter is required");
    // One byte over the limit: 1048576 is accepted as the maximum, 1048577 is refused.
    EXPECT_EQ(run("run_commands", {{"commands", std::string(host::max_console_script_bytes + 1, ' ')}}),
              "Error: console script is 1048577 bytes; the limit is 1048576");
    EXPECT_EQ(run("run_commands", {{"commands", "  \n"}}), "[ok] tick\n");
    frame.answer_with({"[ok] screenshot saved\n", std::vector<uint8_t>(40, 1), std::nullopt, false});
    EXPECT_EQ(run("run_commands", {{"commands", "screenshot a.png"}}),
              "[IMAGE ATTACHED BELOW \u2014 look at it before saying anything]\n[ok] screenshot saved\n");
    // The missing and the oversized script were refused before reaching the slot, so only two
    // arrive. The blank one is passed on as it is, not treated as missing.
    EXPECT_EQ(frame.scripts(), (std::vector<std::string>{"  \n", "screenshot a.png"}));
    auto preview = m_state->cells.previews->pop_front();
    ASSERT_TRUE(preview);
    // The reply carried no path, so the preview gets this fixed one. Its forty bytes are no PNG
    // header either, hence the fallback width.
    EXPECT_EQ(preview->path, "/tmp/quorvane-agent-screenshot.png");
    EXPECT_EQ(preview->width, 1280u);
    // The screenshot goes to the model; it verifies no module.
    EXPECT_EQ(m_outcome.image, std::vector<uint8_t>(40, 1));
    EXPECT_FALSE(m_outcome.verified_build);
}

TEST_F(BuildToolsTest, CompileModNamesTheModulesInBuildOrder) {
    make_mod("pong", "// @deps: dep\n");
    make_mod("dep", "\n");
    EXPECT_EQ(run("compile_mod", {{"entry_file", "main.ts"}}), "Compiled 2 mods in dep order: dep, pong");
    // Nothing changed since the previous call, so no module is compiled, but the whole dependency
    // order is still named.
    EXPECT_EQ(run("compile_mod", {{"entry_file", "main.ts"}}), "Up to date (2 mods): dep, pong");
    make_mod("solo", "\n");
    m_state->active_target.name = "solo";
    EXPECT_EQ(run("compile_mod", {{"entry_file", "main.ts"}}), "Compiled: solo");
    EXPECT_EQ(run("compile_mod", {{"entry_file", "main.ts"}}), "Up to date: solo");
    m_state->active_target.name = "pong";

    // pong already depends on dep, so this closes a loop. The check pins only how the message
    // starts, leaving open which mod it names.
    make_mod("dep", "// @deps: pong\n");
    EXPECT_EQ(run("compile_mod", {{"entry_file", "main.ts"}}).rfind("circular dependency detected involving: ", 0), 0u);
    m_compiler.behave({{"exit", 1}, {"stderr", "ERROR TS1005"}});
    // This source has no @deps line, which also breaks the loop, so the failure that follows is
    // the compiler's and not the dependency check's.
    test::write_text(mod() / "main.ts", "broken\n");
    EXPECT_TRUE(run("build_and_test", {{"entry_file", "main.ts"}}).starts_with("COMPILE FAILED:\n"));
}

TEST_F(BuildToolsTest, LoadModWaitsForAVisualTestOfThatModule) {
    test::write_text(mod() / "main.ts", "\n");
    test::write_text(mod() / "game.ts", "\n");
    test::write_text(mod() / "main.wasm", "main module");
    test::write_text(mod() / "game.wasm", "game module");
    const std::string blocked =
        "BLOCKED: main.wasm has not been visually verified in this session.\nYou MUST run build_and_test (or "
        "test_mod) on this mod first,\nlook at the rendered image, and confirm it draws what's intended\nbefore "
        "loading it into the running game.";
    // Without a wasm_path the tool falls back to main.wasm, and a refused load must leave the
    // queue empty.
    EXPECT_EQ(run("load_mod"), blocked);
    EXPECT_EQ(m_state->cells.pending_loads->size(), 0u);
    // Written by hand in place of a visual test; the entry has to match the module's name exactly.
    m_state->verified_builds = {"main.wasm"};
    m_state->needs_load = true;
    // The scaffold's main.wasm loads as its mod, as does any other module of the mod's folder.
    EXPECT_EQ(run("load_mod"), "Mod 'pong' queued for loading on next frame.");
    EXPECT_FALSE(m_state->needs_load);
    auto load = m_state->cells.pending_loads->pop_front();
    ASSERT_TRUE(load);
    EXPECT_EQ(load->name, "pong");
    EXPECT_EQ(std::string(load->bytes.begin(), load->bytes.end()), "main module");
    EXPECT_EQ(load->deps, std::vector<std::string>{});

    // The path leads to the entry game.ts, whose module is game.wasm in the mod's folder. Having
    // main.wasm verified does not help it.
    EXPECT_TRUE(run("load_mod", {{"wasm_path", "build/game.wasm"}}).starts_with("BLOCKED: game.wasm has"))
        << "the module named for game.ts is the one checked";
    m_state->verified_builds.insert("game.wasm");
    EXPECT_EQ(run("load_mod", {{"wasm_path", "build/game.wasm"}}), "Mod 'pong' queued for loading on next frame.");

    // A build script may name an output outside the folder: it is never hot-loaded.
    fs::create_directories(m_dir.path() / "mods" / "other");
    test::write_text(m_dir.path() / "mods" / "other" / "x.wasm", "outside");
    test::write_text(mod() / "package.json", R"({"scripts": {"build": "asc main.ts --outFile ../other/x.wasm"}})");
    // The module exists and is marked as verified, so neither a missing file nor the visual test
    // gate explains the refusal; its place outside the mod's folder does.
    m_state->verified_builds = {"../other/x.wasm"};
    // The load of game.wasm is still queued from above and would hide whether this call adds
    // anything.
    m_state->cells.pending_loads->clear();
    EXPECT_TRUE(run("load_mod", {{"wasm_path", "main.ts"}}).starts_with("Error: ")) << run("load_mod");
    EXPECT_EQ(m_state->cells.pending_loads->size(), 0u);
}

}  // namespace
}  // namespace quorvane::agent_tools
