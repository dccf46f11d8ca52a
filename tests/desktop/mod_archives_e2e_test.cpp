// Mod archives, assets and image transforms through the executable, as a new user meets them:
// the dialogs answered by the fake zenity first on PATH, with a dummy display. The probe shell
// calls the privileged functions by name; the bundled shell takes its own console commands.

#include <filesystem>
#include <string>
#include <vector>

#include "core/subprocess.h"
#include "desktop/console_session.h"
#include "desktop/exe_folder.h"
#include "desktop/privileged_probe.h"
#include "host/image_decode.h"
#include "support/fake_zenity.h"
#include "support/test_support.h"
#include "support/zip_maker.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::PrivilegedProbe;

// Both ways of starting the program here take this list: the probe through its `.env` field, the
// console session as its second argument. The zenity pairs come first and the four key names
// follow, set to empty strings rather than left out.
std::vector<std::pair<std::string, std::string>> run_env(const test::FakeZenity& zenity) {
    auto env = zenity.env();
    // The agent must start without keys of the caller's own.
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY"})
        env.emplace_back(name, "");
    return env;
}

// Every file below `dir` with its bytes, by path relative to it.
std::map<std::string, std::string> files_below(const fs::path& dir) {
    // Maps compare by key and value, so `==` on two results checks names and contents of two trees
    // at once. Folders count only through the files in them: an empty one leaves no trace.
    std::map<std::string, std::string> out;
    // Throws if `dir` does not exist, so callers must know the folder is there.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) out[entry.path().lexically_relative(dir).generic_string()] = test::read_text(entry.path());
    return out;
}

// Call it once per mods folder: `copy_file` throws when its target already exists.
void write_demo_mod(const fs::path& mods) {
    test::write_text(mods / "demo/main.ts", "export function mod_update(): void {}\n");
    test::write_text(mods / "demo/.git/HEAD", "ref: refs/heads/master\n");
    // `copy_file` does not create parent folders, so this one must exist first.
    fs::create_directories(mods / "demo/assets/images");
    fs::copy_file(test::fixture_source("textures/gradient.png"), mods / "demo/assets/images/cat.png");
}

// The steps build on one another through the active mod. It goes from `copy` to `slip` and back to
// `copy`, and the asset and image calls at the end act on whichever mod is active by then. Moving
// or removing an import changes where the later files land.
TEST(ModArchivesE2e, ExportImportAssetsAndTransformThroughTheProbeShell) {
    test::FakeZenity zenity;
    PrivilegedProbe probe({.env = run_env(zenity)});
    write_demo_mod(probe.mods());
    const fs::path out = probe.folder().path() / "out";
    fs::create_directories(out);

    zenity.pick({out / "demo.zip"});
    const std::string exported = probe.text("sys.export_mod", {std::string("demo")});
    EXPECT_EQ(zenity.calls(), (std::vector<std::vector<std::string>>{
                                  {"--file-selection", "--title=Export mod 'demo'", "--file-filter=Zip archive | *.zip *.ZIP",
                                   "--save", "--confirm-overwrite", "--filename=demo.zip"}}));
    // An assertion, not an expectation: `file_size` below throws on a missing file.
    ASSERT_TRUE(fs::exists(out / "demo.zip")) << exported;
    EXPECT_EQ(exported,
              fmt::format("Exported mod 'demo' ({} bytes) to {}", fs::file_size(out / "demo.zip"), (out / "demo.zip").string()));
    // A second reader, `unzip -t`, unpacks the entries in memory and compares their checksums, so
    // the archive is not judged by the program that wrote it.
    auto tested = core::Subprocess::run(core::Command{.program = "unzip", .args = {"-t", (out / "demo.zip").string()}});
    ASSERT_OK(tested);
    EXPECT_TRUE(tested->status.success()) << tested->out << tested->err;

    // Each pick starts the record of calls afresh: the list below holds the import dialog without
    // the export before it. Reading the record does not clear it.
    zenity.pick({out / "demo.zip"});
    EXPECT_EQ(probe.text("sys.import_mod", {std::string("copy")}), "Imported 3 file(s) into mod 'copy' and switched to it.");
    EXPECT_EQ(zenity.calls(), (std::vector<std::vector<std::string>>{
                                  {"--file-selection", "--title=Import mod zip", "--file-filter=Zip archive | *.zip *.ZIP"}}));
    EXPECT_EQ(files_below(probe.mods() / "copy"), files_below(probe.mods() / "demo"));
    EXPECT_EQ(test::read_text(probe.mods() / ".active"), "copy");

    // Two of these five entries are unpacked. The backslash in `sub\win.txt` is taken as a folder
    // separator and gives `sub/win.txt`. The name that climbs out, the absolute name and the link
    // (mode 0120777 marks a symbolic link) are skipped without failing the import.
    const json slip = {{"entries",
                        {test::zip_file_entry("good.txt", "good"), test::zip_file_entry("../../evil.txt", "evil"),
                         test::zip_file_entry("/etc/evil.txt", "evil"), test::zip_file_entry("sub\\win.txt", "win"),
                         {{"name", "link"}, {"text", "/etc/passwd"}, {"mode", 0120777}}}}};
    zenity.pick({test::make_zip(slip, out / "slip.zip")});
    // With an empty name the mod is called after the archive, so `slip.zip` becomes `slip`.
    EXPECT_EQ(probe.text("sys.import_mod", {std::string("")}), "Imported 2 file(s) into mod 'slip' and switched to it.");
    EXPECT_EQ(files_below(probe.mods() / "slip"), (std::map<std::string, std::string>{{"good.txt", "good"}, {"sub/win.txt", "win"}}));
    // Two steps up from `mods/slip` is the run's own folder, where `../../evil.txt` would have
    // landed.
    EXPECT_FALSE(fs::exists(probe.folder().path() / "evil.txt"));

    // The entry holds 1 << 20 = 1048576 zero bytes but declares 1024, so unpacking has to stop by
    // counting what comes out, not by believing the header.
    const json bomb = {{"entries", {{{"name", "small.txt"}, {"zeros", 1 << 20}}}}, {"declare", 1024}};
    zenity.pick({test::make_zip(bomb, out / "bomb.zip")});
    EXPECT_EQ(probe.text("sys.import_mod", {std::string("")}),
              "Error unpacking zip: zip entry 0: inflates past its declared size of 1024 bytes");
    // A failed import leaves no half-filled mod folder behind.
    EXPECT_FALSE(fs::exists(probe.mods() / "bomb"));
    // The import of `slip` made it the active mod. `cat.png`, which the transform below reads, is
    // in `copy`.
    EXPECT_EQ(probe.text("sys.set_active_mod", {std::string("copy")}), "Active mod: copy");

    fs::copy_file(test::fixture_source("textures/gradient.png"), out / "dot.png");
    zenity.pick({out / "dot.png"});
    EXPECT_EQ(probe.text("assets.import", {std::string("")}), "assets/images/dot.png");
    ASSERT_EQ(zenity.calls().size(), 1u);
    EXPECT_EQ(zenity.calls()[0].at(1), "--title=Import Asset");
    // The space after the name in the check below ends the path, so a longer file name starting
    // the same way would not match.
    const std::string listed = probe.text("assets.list", {std::string("")});
    EXPECT_NE(listed.find("assets/images/dot.png "), std::string::npos) << listed;

    EXPECT_EQ(probe.text("image.transform", {std::string("assets/images/cat.png"), std::string("resize"),
                                             std::string(R"({"width":8,"height":4})"), std::string("assets/images/small.png")}),
              "OK: 8x4 \u2192 assets/images/small.png");
    // The reply gives the size asked for; decoding the written file shows the size it really has.
    const auto small = host::decode_image_rgba(test::read_bytes(probe.mods() / "copy/assets/images/small.png"));
    ASSERT_OK(small);
    EXPECT_EQ(small->width, 8u);
    EXPECT_EQ(small->height, 4u);

    EXPECT_EQ(probe.value("assets.delete", {std::string("assets/images/dot.png")}), 0);
    EXPECT_FALSE(fs::exists(probe.mods() / "copy/assets/images/dot.png"));

    const auto status = probe.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->to_string();
}

// git run in `folder` with no configuration of the caller's, free to look up to `top`.
core::Output run_git(const fs::path& folder, const fs::path& top, std::vector<std::string> args) {
    core::Command cmd{.program = "git", .args = std::move(args), .cwd = folder};
    // With HOME moved and the system file switched off, neither a personal nor a machine-wide git
    // configuration can change the result.
    cmd.set_env("HOME", top.string());
    cmd.set_env("GIT_CONFIG_NOSYSTEM", "1");
    // The search for a repository stops below `top`. From `hostile/sub` with `top` at the mods
    // folder, git tries `sub`, then `hostile`, and goes no higher.
    cmd.set_env("GIT_CEILING_DIRECTORIES", top.string());
    core::RunOptions options;
    // A git that waits for something ends the test with an error instead of hanging it.
    options.time_limit = std::chrono::seconds(60);
    return TRY_OR_FAIL(core::Subprocess::run(cmd, options));
}

TEST(ModArchivesE2e, AnImportedArchiveAndANestedCloneGiveGitNothingToRunOrRefuse) {
    test::FakeZenity zenity;
    PrivilegedProbe probe({.env = run_env(zenity)});
    const fs::path out = probe.folder().path() / "out";
    const fs::path ran = probe.folder().path() / "ran";
    // Git runs the `fsmonitor` value as a command when it looks for changed files, so a git that
    // obeys this configuration creates the file `ran`. `worktree` is relative to the repository
    // folder: from `x` it names the mod itself.
    const std::string config = fmt::format(
        "[core]\n\tbare = false\n\tworktree = ..\n\tfsmonitor = \"touch '{}'; false\"\n", ran.string());
    // sub/.git sends git to x, which the archive lays out as a repository whose fsmonitor marks `ran`.
    const json hostile = {{"entries",
                           {test::zip_file_entry("main.ts", "export {}\n"), test::zip_file_entry("sub/.git", "gitdir: ../x\n"),
                            test::zip_file_entry("sub/code.ts", "x"), test::zip_file_entry("x/HEAD", "ref: refs/heads/master\n"),
                            test::zip_file_entry("x/config", config), test::zip_file_entry("x/objects/info/packs", ""),
                            test::zip_file_entry("x/refs/heads/keep", "")}}};
    fs::create_directories(out);
    zenity.pick({test::make_zip(hostile, out / "hostile.zip")});
    // Seven entries go in and four come out: `sub/.git`, `x/HEAD` and `x/config` are left out.
    // Without its HEAD, git does not take `x` for a repository.
    EXPECT_EQ(probe.text("sys.import_mod", {std::string("")}), "Imported 4 file(s) into mod 'hostile' and switched to it.");
    const fs::path mod = probe.mods() / "hostile";

    // A library cloned into the mod stays out of the mod's commit, and the mod clones cleanly.
    const fs::path library = probe.folder().path() / "library";
    test::write_text(library / "lib.ts", "export const lib = 1;\n");
    // The order matters: the clone needs the commit, and the commit needs the added file. Name and
    // email are passed on the command line because `run_git` hides any configuration that would
    // supply them.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"init", "-q", library.string()}, {"-C", library.string(), "add", "lib.ts"},
             {"-C", library.string(), "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "lib"},
             {"clone", "-q", library.string(), (mod / "vendor").string()}})
        EXPECT_TRUE(run_git(probe.folder().path(), probe.folder().path(), args).status.success());
    EXPECT_TRUE(probe.text("git.commit", {std::string("imported")}).starts_with("Committed: "));
    // The same two files again, this time through the shell's file writing. The replies are
    // ignored; what counts is that neither file exists afterwards.
    probe.value("git.write_file", {std::string(".git/config"), config});
    probe.value("git.write_file", {std::string("sub/.git"), std::string("gitdir: ../x\n")});
    EXPECT_FALSE(fs::exists(mod / ".git/config"));
    EXPECT_FALSE(fs::exists(mod / "sub/.git"));

    // Status is the command that would consult `fsmonitor`. It runs from the mod's root, from the
    // folder whose `.git` pointed elsewhere and from the one laid out as a repository. The output
    // is dropped, as the marker file is the evidence.
    for (std::string_view folder : {"", "sub", "x"})
        (void)run_git(mod / folder, probe.mods(), {"status", "--porcelain"});
    EXPECT_FALSE(fs::exists(ran)) << "git ran the archive's program";
    // The four imported files and nothing else: a nested repository recorded as a link would show
    // here as `vendor`.
    EXPECT_EQ(run_git(mod, probe.mods(), {"ls-tree", "-r", "--name-only", "HEAD"}).out,
              "main.ts\nsub/code.ts\nx/objects/info/packs\nx/refs/heads/keep\n");
    // Git's own checker reads the objects that `git.commit` wrote.
    const core::Output fsck = run_git(mod, probe.mods(), {"fsck", "--strict", "--no-progress"});
    EXPECT_TRUE(fsck.status.success()) << fsck.out << fsck.err;
    EXPECT_TRUE(run_git(probe.folder().path(), probe.folder().path(), {"clone", "-q", mod.string(), (out / "copy").string()})
                    .status.success());
    EXPECT_EQ(test::read_text(out / "copy/sub/code.ts"), "x");
    EXPECT_FALSE(fs::exists(out / "copy/vendor"));
    EXPECT_TRUE(probe.text("git.log", {int32_t(5)}).ends_with(" imported")) << probe.text("git.log", {int32_t(5)});

    const auto status = probe.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->to_string();
}

TEST(ModArchivesE2e, TheBundledShellExportsAndImportsFromItsConsole) {
    test::FakeZenity zenity;
    test::ExeFolder folder;
    fs::copy_file(test::build_dir() / "quorvane.wasm", folder.path() / "quorvane.wasm");
    const fs::path mods = folder.path() / "mods";
    write_demo_mod(mods);
    // Written before the session starts, since `/export` below names no mod and takes the active
    // one.
    test::write_text(mods / ".active", "demo");
    const fs::path out = folder.path() / "out";
    fs::create_directories(out);
    // One pick answers both dialogs in turn: the first path is where the export saves, the second
    // is what the import opens, so the import reads the archive just made.
    zenity.pick({out / "demo.zip", out / "demo.zip"});

    test::ConsoleSession session(folder, run_env(zenity));
    EXPECT_EQ(session.command("tilde"), "[ok] tilde");
    EXPECT_EQ(session.command("tick 5"), "[ok] tick 5 frames");
    // Types a line into the open console, submits it and runs two frames, so that the reply is on
    // screen when `shown` looks for it.
    auto enter = [&](const std::string& line) {
        EXPECT_TRUE(session.command("type " + line).starts_with("[ok] typed ")) << line;
        EXPECT_EQ(session.command("enter"), "[ok] enter");
        EXPECT_EQ(session.command("tick 2"), "[ok] tick 2 frames");
    };
    // Looks at one row at a time, so the text searched for must fit on a single row of the
    // console. Matching the start alone leaves out the byte count and path that follow.
    auto shown = [&](std::string_view start) {
        const std::vector<std::string> rows = session.show();
        for (const std::string& row : rows)
            if (row.starts_with(start)) return true;
        ADD_FAILURE() << "no row starts with '" << start << "'; the console shows:\n" << fmt::format("{}", fmt::join(rows, "\n"));
        return false;
    };
    enter("/export");
    EXPECT_TRUE(shown("Exported mod 'demo' (")) << "the export's reply";
    EXPECT_TRUE(fs::is_regular_file(out / "demo.zip"));
    // The run may add files of its own to the active mod (its declaration files), all exported.
    const size_t files = files_below(mods / "demo").size();
    enter("/importmod copy");
    EXPECT_TRUE(shown(fmt::format("Imported {} file(s) into mod 'copy' and switched to it.", files)))
        << "the import's reply";
    EXPECT_EQ(files_below(mods / "copy"), files_below(mods / "demo"));
    EXPECT_EQ(test::read_text(mods / ".active"), "copy");
    // One dialog for each of the two commands.
    EXPECT_EQ(zenity.calls().size(), 2u);
    const auto status = session.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->to_string();
}

}  // namespace
}  // namespace quorvane
