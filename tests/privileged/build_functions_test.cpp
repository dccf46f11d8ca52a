/*
 * Checks the `load` and `test` rows of the `build` imports the way a shell uses them: a path is
 * put into the shell's memory, the row is called with its offset and length, and the reply text is
 * read back. `load` leaves what it accepted in pending_mod_load, so its cases check both the reply
 * and that slot; `test` runs the module at once, answers with a report and leaves the slot alone.
 * The fixture gives each test its own mod folder with built modules and a file that is no module.
 */
#include "privileged/build_functions.h"

#include <sys/stat.h>
#include <unistd.h>

#include "privileged_shell.h"
#include "support/test_support.h"
#include "wasm/store.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;
using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;

std::vector<uint8_t> fixture(std::string_view name) {
    return test::read_bytes(test::fixture(fmt::format("privileged/{}.wasm", name)));
}

// A shell whose active mod "default" holds built modules in build/.
class LoadAndTest : public ::testing::Test {
protected:
    // junk.wasm sits inside the mod but holds plain text; outside.wasm sits two folders above the
    // mod root, as the target for a link that leads out.
    void SetUp() override {
        fs::create_directories(mod() / "build");
        for (std::string_view name : {"mod_counts_frames", "mod_logs_keys", "mod_traps_at_frame_3"})
            fs::copy_file(test::fixture(fmt::format("privileged/{}.wasm", name)),
                          mod() / "build" / fmt::format("{}.wasm", name));
        test::write_text(mod() / "build" / "junk.wasm", "this is not a module");
        test::write_text(m_shell.dir() / "outside.wasm", "outside");
    }
    fs::path mod() const { return m_shell.dir() / "mods" / "default"; }

    std::string load(std::string_view path) { return m_shell.text("build", "load", m_shell.put(path)); }
    // The row takes five words: path offset and length, frames, keys offset and length. The keys
    // go to 0x2000 so that they do not overwrite the path at 0x100, which must still be there when
    // the call is made.
    std::string test(std::string_view path, int32_t frames, std::string_view keys = "") {
        std::vector<int32_t> args = m_shell.put(path, 0x100);
        args.push_back(frames);
        const auto keys_at = m_shell.put(keys, 0x2000);
        args.insert(args.end(), keys_at.begin(), keys_at.end());
        return m_shell.text("build", "test", args);
    }
    static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

    PrivilegedShell m_shell{ShellMemory::OnePage, PrivilegedShell::Agent::Absent};
};

TEST_F(LoadAndTest, LoadQueuesTheModuleOrSaysWhyNot) {
    // The path build/link.wasm is relative and has no '..', yet its target lies outside the mod
    // root, so only resolving the link can refuse it.
    fs::create_symlink(m_shell.dir() / "outside.wasm", mod() / "build" / "link.wasm");
    struct Case {
        std::string_view path;
        std::string_view reply;  // a reply ending in "..." is matched by its start
        std::optional<std::string_view> queued;
    };
    const Case cases[] = {
        // Whatever the file is called, it is the active mod's module.
        {"build/mod_counts_frames.wasm", "Mod queued for loading: build/mod_counts_frames.wasm", "default"},
        {"build/missing.wasm", "Error reading build/missing.wasm: No such file or directory (os error 2)", {}},
        {"build", "Error reading build: Is a directory (os error 21)", {}},
        {"/etc/hostname",
         "Error: absolute paths not allowed. All file paths must be relative to the mod root. Try using just the "
         "relative path, e.g. \"hostname\".",
         {}},
        {"../default/build/mod_counts_frames.wasm",
         "Error: '..' not allowed in paths: ../default/build/mod_counts_frames.wasm", {}},
        {"build/link.wasm", "Error: resolve path within ...", {}},
        // The bytes are the next frame's business.
        {"build/junk.wasm", "Mod queued for loading: build/junk.wasm", "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A queued load stays in the slot, so the first case's "default" would still be there when
        // build/missing.wasm expects nothing.
        m_shell.host().pending_mod_load.reset();
        const std::string reply = load(c.path);
        if (c.reply.ends_with("...")) {
            EXPECT_TRUE(reply.starts_with(c.reply.substr(0, c.reply.size() - 3))) << reply;
        } else {
            EXPECT_EQ(reply, c.reply);
        }
        const auto& pending = m_shell.host().pending_mod_load;
        // This one stops the test on failure, because past it c.queued is dereferenced whenever
        // pending holds a value.
        ASSERT_EQ(pending.has_value(), c.queued.has_value());
        if (!pending) continue;
        EXPECT_EQ(pending->name, *c.queued);
        EXPECT_EQ(pending->bytes, test::read_bytes(mod() / c.path));
    }
}

TEST_F(LoadAndTest, OnlyTheLastLoadBeforeAFrameIsKept) {
    EXPECT_EQ(load("build/mod_counts_frames.wasm"), "Mod queued for loading: build/mod_counts_frames.wasm");
    EXPECT_EQ(load("build/mod_logs_keys.wasm"), "Mod queued for loading: build/mod_logs_keys.wasm");
    ASSERT_TRUE(m_shell.host().pending_mod_load);
    EXPECT_EQ(m_shell.host().pending_mod_load->name, "default");
    // Both loads carry the name "default", so the bytes are what tells the second from the first.
    EXPECT_EQ(m_shell.host().pending_mod_load->bytes, fixture("mod_logs_keys"));
    EXPECT_EQ(m_shell.host().pending_mod_load->deps, std::nullopt);  // no source to read them from
}

// The load carries the libraries the mod's source names, which decide the advice of a failure.
TEST_F(LoadAndTest, LoadCarriesTheLibrariesTheSourceNames) {
    // SetUp writes no main.ts, so this file is what turns deps from nullopt, as in the test above,
    // into a list in the order written.
    test::write_text(mod() / "main.ts", "// @deps: ui, hud\nexport function mod_update(): void {}\n");
    EXPECT_EQ(load("build/mod_counts_frames.wasm"), "Mod queued for loading: build/mod_counts_frames.wasm");
    ASSERT_TRUE(m_shell.host().pending_mod_load);
    EXPECT_EQ(m_shell.host().pending_mod_load->deps, (std::vector<std::string>{"ui", "hud"}));
}

TEST_F(LoadAndTest, TestRunsTheModuleAndReportsAsEachCaseSays) {
    struct Case {
        std::string_view what;
        std::string_view path;
        // -1 and 1000 both come out as 600 frames while 0 stays 0, so 0 is a real request and not
        // a default.
        int32_t frames;
        // With "ab" over five frames the log grows by three numbers a frame, 15 in all: 1, 0, 97
        // once 'a' has arrived, then 2, 0, 98 from the second frame on, unchanged after the keys
        // have run out.
        std::string_view keys;
        std::string_view first_line;  // ending in "..." is matched by its start
        std::string_view logs;        // a line the report holds; empty: not looked at
    };
    const Case cases[] = {
        {"frames 0 runs no update", "build/mod_counts_frames.wasm", 0, "",
         "OK: ran 0 frames, 0 log calls, ...", ""},
        {"frames -1 runs 600", "build/mod_counts_frames.wasm", -1, "", "OK: ran 600 frames, 600 log calls, ...", ""},
        {"frames 1000 runs 600", "build/mod_counts_frames.wasm", 1000, "", "OK: ran 600 frames, 600 log calls, ...", ""},
        {"two keys over five frames, one a frame", "build/mod_logs_keys.wasm", 5, "ab", "OK: ran 5 frames, 15 log calls, ...",
         "Logs (first 20): [1, 0, 97, 2, 0, 98, 2, 0, 98, 2, 0, 98, 2, 0, 98]"},
        {"a trap in the third frame's update after two", "build/mod_traps_at_frame_3.wasm", 10, "",
         "ERROR after 3 frames: mod_update at frame 3: ...", "Logs (first 20): [0, 1, 2]"},
        {"bytes that are no module", "build/junk.wasm", 5, "", "Error: ...", ""},
        {"a missing file", "build/nothing.wasm", 5, "", "Error reading build/nothing.wasm: No such file or directory (os error 2)", ""},
        {"an absolute path", "/etc/hostname", 5, "", "Error: absolute paths not allowed. ...", ""},
        {"a '..' component", "../x.wasm", 5, "", "Error: '..' not allowed in paths: ../x.wasm", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string report = test(c.path, c.frames, c.keys);
        const std::string line = first_line(report);
        if (c.first_line.ends_with("...")) {
            EXPECT_TRUE(line.starts_with(c.first_line.substr(0, c.first_line.size() - 3))) << report;
        } else {
            EXPECT_EQ(line, c.first_line) << report;
        }
        if (!c.logs.empty()) {
            EXPECT_NE(report.find(fmt::format("\n{}\n", c.logs)), std::string::npos) << report;
        }
    }
    // Checked once after all the cases, since none of them may queue: a test run must not load the
    // mod into the game.
    EXPECT_FALSE(m_shell.host().pending_mod_load);
}

// Neither waits on a FIFO's writer nor reads 300 MiB: both fail before reading anything.
TEST_F(LoadAndTest, FilesThatAreNoModuleFilesFailAtOnce) {
    ASSERT_EQ(::mkfifo((mod() / "build" / "fifo.wasm").c_str(), 0600), 0);
    {
        // The inner scope closes the file at once; it has to exist before resize_file, which
        // changes a file's size but creates none.
        std::ofstream huge(mod() / "build" / "huge.wasm");
    }
    // 300 << 20 is 314572800, above the limit of 268435456, which is 256 << 20. Growing the file
    // by its size alone avoids writing 300 MiB.
    fs::resize_file(mod() / "build" / "huge.wasm", uint64_t{300} << 20);
    struct Case {
        std::string_view path;
        std::string_view reason;
    };
    const Case cases[] = {
        {"build/fifo.wasm", "not a regular file"},
        {"build/huge.wasm", "file is 314572800 bytes; the limit is 268435456"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string expected = fmt::format("Error reading {}: {}", c.path, c.reason);
        EXPECT_EQ(load(c.path), expected);
        EXPECT_EQ(test(c.path, 5), expected);
        EXPECT_FALSE(m_shell.host().pending_mod_load);
    }
}

// The runner stops the mod at its own limit, and the shell's far shorter guest-call limit does
// not stop the shell meanwhile.
TEST(BuildTest, AnEndlessUpdateEndsInItsReport) {
    PrivilegedShell shell("privileged/shell_runs_build_test.wasm", "keys/k.enc", PrivilegedShell::Agent::Absent);
    const fs::path build = shell.dir() / "mods" / "default" / "build";
    fs::create_directories(build);
    fs::copy_file(test::fixture("privileged/mod_update_never_returns.wasm"), build / "endless.wasm");
    // 200 ms against the runner's 10 s: if time spent in the host call counted for the shell, the
    // call would be cut off and no report would come back.
    ASSERT_OK(shell.store().set_call_limit(std::chrono::milliseconds(200)));
    std::vector<int32_t> args = shell.put("build/endless.wasm");
    args.insert(args.end(), {5, 0, 0});
    const std::string report = shell.text("build", "test", args);
    // The first update never returns, so no frame is completed even though 5 were asked for.
    EXPECT_TRUE(report.starts_with("ERROR after 0 frames: ")) << report;
    EXPECT_NE(report.substr(0, report.find('\n')).find("test stopped after 10 s"), std::string::npos) << report;
}

}  // namespace
}  // namespace quorvane::privileged
