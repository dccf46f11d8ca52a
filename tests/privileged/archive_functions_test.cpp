/*
 * Drives the export and import of mods from the `sys` functions down to the files on disk, and the
 * unpacking and cleanup functions beneath them directly. The fixture plants a mod named demo in
 * the shell's own mods folder and puts a fake zenity in place of the file dialog. A test queues
 * the dialog's answers with pick() before it calls export_mod or import_mod, as each dialog uses
 * up one answer, and then compares the reply, the folder tree and the active mod. The later tests
 * call extract_mod_archive without a dialog, which lets them pass their own limits and see the
 * bare error. Real git and unzip serve as independent judges, so both programs must be installed.
 */
#include "privileged/archive_functions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_tools/real_git.h"
#include "core/subprocess.h"
#include "platform/zip_archive.h"
#include "privileged/mod_archive.h"
#include "privileged_shell.h"
#include "support/fake_zenity.h"
#include "support/zip_maker.h"
#include "toolchain/mod_fs.h"
#include "support/test_support.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;

using test::make_zip;

json file_entry(std::string name, std::string text) { return test::zip_file_entry(std::move(name), std::move(text)); }

// Every path below `dir`, relative, with "/" and a trailing "/" on folders, sorted.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    // With the error code a missing folder gives an empty list instead of an exception. Tests rely
    // on this where a refused import must leave no mod folder at all.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
        std::string path = it->path().lexically_relative(dir).generic_string();
        // is_directory() follows links, so a link to a folder would pass for a folder without the
        // second test. Links are listed by bare name and not entered.
        if (it->is_directory() && !it->is_symlink()) path += "/";
        out.push_back(path);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The names directly in `dir`, sorted.
std::vector<std::string> top_level(const fs::path& dir) {
    std::vector<std::string> out;
    // Unlike tree(), this throws when the folder is missing; callers pass a mods folder that
    // exists.
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The entries an archive holds, by name, with their contents.
std::map<std::string, std::string> entries_of(const std::vector<uint8_t>& archive) {
    std::map<std::string, std::string> out;
    const platform::ZipReader zip = TRY_OR_FAIL(platform::ZipReader::open(archive));
    for (uint64_t i = 0; i < zip.entry_count(); ++i) {
        const auto info = TRY_OR_FAIL(zip.entry(i));
        std::string data;
        EXPECT_OK(zip.read(i, 4096, [&](std::span<const uint8_t> piece) -> Result<void> {
            data.append(piece.begin(), piece.end());
            return ok();
        }));
        // A name recorded twice would appear once, with the contents of its last entry.
        out[info.name] = data;
    }
    return out;
}

// Each test gets a new fixture, so mods, queued answers and the active mod do not carry over from
// one test to the next; cases looped inside one test do share them.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_zenity.install(m_env);
        // With this unset, DISPLAY alone decides whether a dialog can be shown, so a test can take
        // the dialog away by unsetting that one variable.
        m_env.unset("WAYLAND_DISPLAY");
        // The mod that an export with an empty argument falls back to.
        m_shell.host().active_mod_name = "demo";
        test::write_text(mods() / "demo/main.ts", "export function mod_init(): void {}\n");
        test::write_text(mods() / "demo/assets/images/dot.png", "png bytes");
        test::write_text(mods() / "demo/.git/HEAD", "ref: refs/heads/master\n");
        test::write_text(mods() / "demo/\u00e9.txt", "accent");
    }
    fs::path mods() const { return m_shell.dir() / "mods"; }
    fs::path out(std::string_view name) const { return m_shell.dir() / "out" / name; }
    std::string export_mod(std::string_view name) { return m_shell.text("sys", "export_mod", m_shell.put(name)); }
    std::string import_mod(std::string_view name) { return m_shell.text("sys", "import_mod", m_shell.put(name)); }
    std::string active_file() const {
        return fs::exists(mods() / ".active") ? test::read_text(mods() / ".active") : "<none>";
    }

    // Members are destroyed in reverse order: declared first, the changed environment outlasts the
    // fake zenity and the shell that work under it.
    test::ScopedEnv m_env;
    test::FakeZenity m_zenity;
    PrivilegedShell m_shell;
};

TEST_F(ArchiveTest, ExportWritesTheSameArchiveForAnUnchangedFolder) {
    fs::create_directories(out(""));
    // One answer for each of the two exports below, taken in this order.
    m_zenity.pick({out("demo.zip"), out("again.zip")});
    const std::string first = export_mod("");
    const std::vector<uint8_t> bytes = test::read_bytes(out("demo.zip"));
    EXPECT_EQ(first, fmt::format("Exported mod 'demo' ({} bytes) to {}", bytes.size(), out("demo.zip").string()));
    // Newer times change nothing: every entry carries the same date.
    for (const auto& entry : fs::recursive_directory_iterator(mods() / "demo"))
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() + std::chrono::hours(1));
    // Blanks around the argument are trimmed, the ideographic space U+3000 included, so this names
    // the same mod. The dialog's title and suggested file name below are the same for both calls
    // for that reason.
    EXPECT_TRUE(export_mod("  demo\u3000").starts_with("Exported mod 'demo' ("));
    EXPECT_EQ(test::read_bytes(out("again.zip")), bytes);
    const std::vector<std::vector<std::string>> argv(
        2, {"--file-selection", "--title=Export mod 'demo'", "--file-filter=Zip archive | *.zip *.ZIP", "--save",
            "--confirm-overwrite", "--filename=demo.zip"});
    EXPECT_EQ(m_zenity.calls(), argv);

    // The archive lists files only: no entry stands for assets/ or .git/ itself. The repository's
    // files are exported along with the rest.
    const std::map<std::string, std::string> expected = {{".git/HEAD", "ref: refs/heads/master\n"},
                                                         {"assets/images/dot.png", "png bytes"},
                                                         {"main.ts", "export function mod_init(): void {}\n"},
                                                         {"\u00e9.txt", "accent"}};
    EXPECT_EQ(entries_of(bytes), expected);
    auto tested = core::Subprocess::run(core::Command{.program = "unzip", .args = {"-t", out("demo.zip").string()}});
    ASSERT_OK(tested);
    EXPECT_TRUE(tested->status.success()) << tested->out << tested->err;
}

TEST_F(ArchiveTest, ExportRepliesWithoutADialogWhenThereIsNothingToSave) {
    fs::create_directories(mods() / "empty");
    // One byte past the entry cap, as a sparse file: refused from its size, before it is read.
    test::write_text(mods() / "huge/small.txt", "small");
    test::write_text(mods() / "huge/big.bin", "");
    fs::resize_file(mods() / "huge/big.bin", toolchain::max_mod_file_bytes + 1);
    fs::create_directories(mods() / "links");
    // A symbolic link is not exported, so a mod that holds nothing else counts as empty.
    fs::create_symlink(mods() / "demo/main.ts", mods() / "links/main.ts");
    struct Case {
        std::string active;
        std::string argument;
        std::string reply;
    };
    // A given argument wins over the active mod, and whichever is used must pass the name check.
    // The first two cases have no usable active mod, the third a bad argument beside a good active
    // mod.
    const Case cases[] = {
        {"", "", "Error: mod name must be [a-zA-Z0-9_-]+"},
        {"my mod", "", "Error: mod name must be [a-zA-Z0-9_-]+"},
        {"demo", "d\u00e9mo", "Error: mod name must be [a-zA-Z0-9_-]+"},
        {"demo", "ghost", "Error exporting 'ghost': 'ghost' is empty or does not exist"},
        {"demo", "empty", "Error exporting 'empty': 'empty' is empty or does not exist"},
        {"links", "", "Error exporting 'links': 'links' is empty or does not exist"},
        {"demo", "huge", "Error exporting 'huge': big.bin is larger than 256 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.active + "|" + c.argument);
        m_shell.host().active_mod_name = c.active;
        EXPECT_EQ(export_mod(c.argument), c.reply);
    }
    // Each refusal comes before the dialog, so the user is not asked for a destination that
    // nothing would be written to.
    EXPECT_TRUE(m_zenity.calls().empty());
}

TEST_F(ArchiveTest, ExportCancelledOrUnwritableKeepsWhatWasThere) {
    test::write_text(out("old.zip"), "the old archive");
    fs::create_directories(out("folder.zip"));
    // nullopt stands for a dialog closed without a choice; the second answer is a folder, which
    // cannot be replaced by a file.
    m_zenity.pick({std::nullopt, out("folder.zip")});
    EXPECT_EQ(export_mod("demo"), "Export cancelled.");
    EXPECT_EQ(export_mod("demo"), "Error writing zip: save destination is not a file");
    EXPECT_EQ(test::read_text(out("old.zip")), "the old archive");
    // The exact listing also shows that the failed write left no partial or temporary file beside
    // the archives.
    EXPECT_EQ(tree(out("")), (std::vector<std::string>{"folder.zip/", "old.zip"}));

    // Local to this test and undone at its end. No answer is queued for the call below, because it
    // fails before any dialog.
    test::ScopedEnv env;
    env.unset("DISPLAY");
    EXPECT_EQ(export_mod("demo"), "Error: no file dialog: neither DISPLAY nor WAYLAND_DISPLAY is set");
}

TEST_F(ArchiveTest, ImportNamesTheModByTheArgumentOrTheFile) {
    const json two_files = {{"entries", {file_entry("main.ts", "// imported\n"), file_entry("assets/a.txt", "a")}}};
    struct Case {
        std::string file;
        std::string argument;
        std::string reply;
        std::string active;  // .active afterwards
    };
    // The cases run in order on one mods folder, and each starts from the active mod that the one
    // before it left. After copy.zip the active mod is "copy", so the refused "my mod.zip" must
    // still show "copy"; " second " then moves it on, and the later refusals must keep "second".
    const Case cases[] = {
        {"copy.zip", "", "Imported 2 file(s) into mod 'copy' and switched to it.", "copy"},
        {"my mod.zip", "",
         "Error: mod name 'my mod' must be [a-zA-Z0-9_-]+. Pass /importmod <name> to override the derived name.",
         "copy"},
        {"my mod.zip", " second ", "Imported 2 file(s) into mod 'second' and switched to it.", "second"},
        {"v1.2.zip", "",
         "Error: mod name 'v1.2' must be [a-zA-Z0-9_-]+. Pass /importmod <name> to override the derived name.",
         "second"},
        {"copy.zip", "bad name",
         "Error: mod name 'bad name' must be [a-zA-Z0-9_-]+. Pass /importmod <name> to override the derived name.",
         "second"},
        {"storage.zip", "", "Error: 'storage' holds the games' saved data and cannot be a mod", "second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + "|" + c.argument);
        m_zenity.pick({make_zip(two_files, out(c.file))});
        EXPECT_EQ(import_mod(c.argument), c.reply);
        // The count is 1 in each round although the loop shows six dialogs, since pick() also
        // starts the record of calls anew.
        EXPECT_EQ(m_zenity.calls().size(), 1u) << "the dialog comes before the name check";
        EXPECT_EQ(active_file(), c.active);
        // The name held in memory and the .active file must agree after a refusal as well as after
        // a success.
        EXPECT_EQ(m_shell.host().active_mod_name, c.active);
    }
    EXPECT_EQ(test::read_text(mods() / "copy/main.ts"), "// imported\n");
    EXPECT_EQ(test::read_text(mods() / "second/assets/a.txt"), "a");
    EXPECT_FALSE(fs::exists(mods() / "my mod"));
    EXPECT_FALSE(fs::exists(mods() / "storage"));
    ASSERT_FALSE(m_shell.commands().empty());
    EXPECT_EQ(m_zenity.calls().at(0),
              (std::vector<std::string>{"--file-selection", "--title=Import mod zip",
                                        "--file-filter=Zip archive | *.zip *.ZIP"}));
}

TEST_F(ArchiveTest, ImportVetsTheNamesItWrites) {
    // Names that would lead out of the mod are passed over and the rest is imported: a leading
    // "..", absolute and network paths, and drive letters. The link (mode 0120777) and the folder
    // entry are passed over too. Only good.txt and sub\win.txt are left, the latter with its
    // backslash turned into a folder separator, which makes the 2 files of the reply.
    const json slip = {{"entries",
                        {file_entry("good.txt", "good"), file_entry("../evil.txt", "evil"),
                         file_entry("..\\evil2.txt", "evil"), file_entry("/abs.txt", "abs"),
                         file_entry("\\\\server\\share\\net.txt", "net"), file_entry("C:/drive.txt", "drive"),
                         file_entry("c:rel.txt", "drive"), file_entry("sub\\win.txt", "win"),
                         {{"name", "link"}, {"text", "/etc/passwd"}, {"mode", 0120777}},
                         {{"name", "folder/"}, {"dir", true}}}}};
    struct Case {
        std::string name;
        json spec;
        std::string reply;
        std::vector<std::string> copy_tree;  // the mod's files afterwards
    };
    // A "." or ".." further inside a name is treated more strictly than a leading "..": it fails
    // the whole import, even when a good file such as x.txt came first. In nothing_regular, mode
    // 0120644 marks a link, so the folder, the link and the escaping name leave nothing to import,
    // which is an error and not an import of 0 files.
    const Case cases[] = {
        {"slip", slip, "Imported 2 file(s) into mod 'copy' and switched to it.", {"good.txt", "sub/", "sub/win.txt"}},
        {"dot_segment", {{"entries", {file_entry("a/./b.txt", "dot")}}},
         "Error unpacking zip: unsafe path segment in \"copy/a/./b.txt\"", {}},
        {"inside_dotdot", {{"entries", {file_entry("x.txt", "x"), file_entry("a/../b.txt", "b")}}},
         "Error unpacking zip: unsafe path segment in \"copy/a/../b.txt\"", {}},
        {"nothing_regular",
         {{"entries", {{{"name", "d/"}, {"dir", true}}, {{"name", "l"}, {"text", "x"}, {"mode", 0120644}},
                       file_entry("../up.txt", "up")}}},
         "Error unpacking zip: archive contained no regular files.", {}},
        // The name alone tells a folder: a folder's mode under a file's name is a file.
        {"folder_mode", {{"entries", {{{"name", "notes"}, {"text", "kept"}, {"mode", 040755}}}}},
         "Imported 1 file(s) into mod 'copy' and switched to it.", {"notes"}},
        // A NUL in a recorded name reaches the import as a blank.
        {"nul_in_name", {{"nul_marker", "*"}, {"entries", {file_entry("a*b.txt", "nul")}}},
         "Imported 1 file(s) into mod 'copy' and switched to it.", {"a b.txt"}},
    };
    const std::vector<std::string> mods_before = top_level(mods());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Imports merge into an existing mod, so files from the previous case would otherwise show
        // up in this one's tree.
        fs::remove_all(mods() / "copy");
        m_zenity.pick({make_zip(c.spec, out(c.name + ".zip"))});
        EXPECT_EQ(import_mod("copy"), c.reply);
        EXPECT_EQ(tree(mods() / "copy"), c.copy_tree);
        // No staging folder stays behind, whatever the outcome.
        std::vector<std::string> top = mods_before;
        // The mod folder itself may appear only when something was imported; a refused archive
        // must not leave an empty one.
        if (!c.copy_tree.empty()) top.push_back("copy");
        std::sort(top.begin(), top.end());
        EXPECT_EQ(top_level(mods()), top);
    }
    // From mods/copy, "../evil.txt" would land in the mods folder; the folder above it is checked
    // as well.
    EXPECT_FALSE(fs::exists(m_shell.dir() / "evil.txt"));
    EXPECT_FALSE(fs::exists(mods() / "evil.txt"));
}

TEST_F(ArchiveTest, ImportIntoAnExistingModKeepsItsOtherFiles) {
    const json update = {{"entries", {file_entry("main.ts", "// new\n"), file_entry("extra/new.txt", "new")}}};
    m_zenity.pick({make_zip(update, out("demo.zip"))});
    // With no argument the name comes from demo.zip, which matches the mod already there. main.ts
    // is replaced, extra/new.txt is added, and files the archive does not mention stay.
    EXPECT_EQ(import_mod(""), "Imported 2 file(s) into mod 'demo' and switched to it.");
    EXPECT_EQ(test::read_text(mods() / "demo/main.ts"), "// new\n");
    EXPECT_EQ(test::read_text(mods() / "demo/extra/new.txt"), "new");
    EXPECT_EQ(test::read_text(mods() / "demo/assets/images/dot.png"), "png bytes");
    EXPECT_EQ(test::read_text(mods() / "demo/.git/HEAD"), "ref: refs/heads/master\n");
}

TEST_F(ArchiveTest, ImportKeepsTheHistoryButNotTheRepositorysSettingsOrPrograms) {
    // A mod made with real git, whose repository would run a program of its own at the first
    // `git status`: core.fsmonitor in its config, and again through a config that commondir
    // points to; hooks beside it.
    const fs::path source = mods() / "source";
    const fs::path ran = m_shell.dir() / "ran";
    test::write_text(source / "main.ts", "export {}\n");
    // The identity is passed with -c, so the commit does not depend on a user name or address
    // being configured on the machine.
    auto git = [&](const fs::path& folder, std::vector<std::string> args) {
        std::vector<std::string> all = {"-c", "user.name=T", "-c", "user.email=t@example.invalid"};
        all.insert(all.end(), args.begin(), args.end());
        return test::real_git(folder, m_shell.dir(), all);
    };
    git(source, {"init", "-q", "-b", "main"});
    git(source, {"add", "main.ts"});
    git(source, {"commit", "-q", "-m", "first"});
    // The quotes belong to the config value: git would otherwise take the semicolon for the start
    // of a comment. The program leaves its trace in `ran`, and the closing `false` makes it fail,
    // so git looks at the files itself.
    const std::string program = fmt::format("\"echo >> '{}'; false\"", ran.string());
    test::write_text(source / ".git/config", test::read_text(source / ".git/config") +
                                                "[core]\n\tfsmonitor = " + program + "\n");
    test::write_text(source / ".git/hooks/post-checkout", "#!/bin/sh\necho hook >> '" + ran.string() + "'\n");
    // This proves the trap works in the source. If git ignored the setting here, finding no `ran`
    // after the import would say nothing.
    git(source, {"status", "--porcelain"});
    ASSERT_TRUE(fs::exists(ran)) << "the source's repository runs its program";
    // The check at the end looks for this same file, so the trace of the trial run has to go
    // first.
    fs::remove(ran);
    test::write_text(source / "settings/config", "[core]\n\tfsmonitor = " + program + "\n");
    // commondir sends git to source/settings for the shared parts of the repository, objects and
    // refs included. It is planted after the last git command on the source, which would no longer
    // find its commit.
    test::write_text(source / ".git/commondir", "../settings\n");
    test::write_text(source / ".git/objects/info/alternates", "/etc\n");
    test::write_text(source / ".git/info/attributes", "* filter=run\n");
    // Packed directly, without the export dialog; only the import goes through the shell.
    const std::vector<uint8_t> archive = TRY_OR_FAIL(pack_mod_archive(mods(), "source"));
    test::write_text(out("copy.zip"), std::string(archive.begin(), archive.end()));
    m_zenity.pick({out("copy.zip")});

    const std::string reply = import_mod("copy");
    EXPECT_TRUE(reply.starts_with("Imported ")) << reply;
    const fs::path copy = mods() / "copy";
    std::vector<std::string> repository;
    for (const std::string& path : tree(copy / ".git")) {
        if (path.starts_with("objects/") && path != "objects/") continue;   // the history itself
        repository.push_back(path);
    }
    // What is left is just what git needs to find the commit: HEAD, the objects and the branch.
    // The config, hooks, commondir, info/ and even the index are gone, and so is
    // objects/info/alternates if git is to read only the mod's own objects.
    EXPECT_EQ(repository, (std::vector<std::string>{"HEAD", "objects/", "refs/", "refs/heads/", "refs/heads/main"}));
    EXPECT_EQ(test::read_text(copy / "settings/config"), test::read_text(source / "settings/config"))
        << "the mod's own files are kept, whatever their names";
    // The history is readable through the branch that was carried over, without the source's
    // config.
    EXPECT_EQ(git(copy, {"log", "--format=%s"}), "first\n");
    git(copy, {"status", "--porcelain"});
    git(copy, {"fsck", "--no-progress"});
    EXPECT_FALSE(fs::exists(ran)) << test::read_text(ran);
    // main.ts equals the version in the imported commit and is not listed. settings/config was
    // added to the source after that commit, so it is the one new file.
    EXPECT_EQ(m_shell.text("git", "status"), "A  settings/config");
}

TEST_F(ArchiveTest, ImportLaysOutNoRepositoryWhoseProgramsGitWouldRun) {
    // Each archive would make git run its program (an fsmonitor that marks `ran`) at the first
    // `git status` in the mod, in sub/ or in x/: one as the top folder laid out as a bare repository
    // with a worktree, one with a sub/.git file sending git to a repository of the archive's,
    // and nested .git folders in two spellings.
    const fs::path ran = m_shell.dir() / "ran";
    // core.worktree is relative to the repository's folder. This config sits in x/, so ".." makes
    // the mod's top folder the work tree; in top_config the repository is the top folder itself,
    // hence ".".
    const std::string config = fmt::format(
        "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = ..\n\tfsmonitor = \"touch '{}'; false\"\n",
        ran.string());
    const std::string top_config = fmt::format(
        "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = .\n\tfsmonitor = \"touch '{}'; false\"\n",
        ran.string());
    const std::string head = "ref: refs/heads/master\n";
    const json hook = {{"name", "hooks/post-checkout"}, {"text", "#!/bin/sh\ntouch '" + ran.string() + "'\n"}, {"mode", 0100755}};
    struct Case {
        std::string name;
        json entries;
        std::vector<std::string> kept;   // the mod's files afterwards, its own .git aside
    };
    // Git takes a folder for a repository only when HEAD stands beside objects/ and refs/, so
    // files under those two can stay once HEAD is dropped. The first case loses HEAD, config and
    // the hook and keeps 4 files. The second loses sub/.git, both files of x/ that make it a
    // repository, and nested/.git in either spelling, and keeps 5.
    const Case cases[] = {
        {"bare_top",
         {file_entry("HEAD", head), file_entry("config", top_config), file_entry("objects/info/packs", ""),
          file_entry("refs/heads/keep", ""), hook, file_entry("main.ts", "export {}\n"), file_entry("sub/code.ts", "x")},
         {"main.ts", "objects/info/packs", "refs/heads/keep", "sub/code.ts"}},
        {"gitdir_file",
         {file_entry("main.ts", "export {}\n"), file_entry("sub/.git", "gitdir: ../x\n"), file_entry("sub/code.ts", "x"),
          file_entry("x/HEAD", head), file_entry("x/config", config), file_entry("x/objects/info/packs", ""),
          file_entry("x/refs/heads/keep", ""), file_entry("nested/.git/HEAD", head),
          file_entry("nested/.git/config", config), file_entry("nested/.GIT/config", config),
          file_entry("nested/keep.ts", "k")},
         {"main.ts", "nested/keep.ts", "sub/code.ts", "x/objects/info/packs", "x/refs/heads/keep"}},
    };
    // git in `folder`, free to look up to the mods folder; its outcome does not matter, only
    // whether it ran the archive's program.
    auto git_status_in = [&](const fs::path& folder) {
        // The first archive has no x/ folder, so the shared list of folders names one that does
        // not exist there.
        if (!fs::is_directory(folder)) return;
        core::Command cmd{.program = "git", .args = {"status", "--porcelain"}, .cwd = folder};
        // HOME and GIT_CONFIG_NOSYSTEM keep the machine's own git settings out, so a program that
        // runs can only come from the archive.
        cmd.set_env("HOME", m_shell.dir().string());
        cmd.set_env("GIT_CONFIG_NOSYSTEM", "1");
        // From a folder inside a mod, git's search for a repository stops below the mods folder
        // and cannot pick up one that happens to lie further up.
        cmd.set_env("GIT_CEILING_DIRECTORIES", mods().string());
        core::RunOptions options;
        options.time_limit = std::chrono::seconds(60);
        ASSERT_OK(core::Subprocess::run(cmd, options));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = make_zip({{"entries", c.entries}}, out(c.name + ".zip"));
        // Unpacked as any unzip would, the archive runs its program.
        const fs::path plain = m_shell.dir() / ("plain_" + c.name);
        fs::create_directories(plain);
        auto unzipped = core::Subprocess::run(core::Command{.program = "unzip", .args = {"-q", archive.string(), "-d", plain.string()}});
        ASSERT_TRUE(unzipped.ok() && unzipped->status.success());
        for (std::string_view folder : {"", "sub", "x"}) git_status_in(plain / folder);
        // The control for this case: unless the plain copy triggers the program, the checks on the
        // imported mod would pass without meaning anything.
        ASSERT_TRUE(fs::exists(ran)) << "the archive runs nothing of its own";
        // Both the trace and the plain copy go before the import, so a later `ran` can only come
        // from the imported mod.
        fs::remove(ran);
        fs::remove_all(plain);

        m_zenity.pick({archive});
        EXPECT_EQ(import_mod(c.name), fmt::format("Imported {} file(s) into mod '{}' and switched to it.", c.kept.size(), c.name));
        const fs::path copy = mods() / c.name;
        std::vector<std::string> files;
        // Only files are compared, as the reply counts files: the length of `kept` is also the
        // number expected in it.
        for (const std::string& path : tree(copy))
            if (!path.ends_with('/')) files.push_back(path);
        EXPECT_EQ(files, c.kept);
        for (std::string_view folder : {"", "sub", "x"}) git_status_in(copy / folder);
        EXPECT_FALSE(fs::exists(ran)) << "git ran the archive's program before the mod had a repository";
        // The mod's own repository exists from here on, with the imported files staged as added.
        // The same folders are tried again below, because git now finds a repository above sub/
        // and x/ and could read other settings.
        EXPECT_EQ(m_shell.text("git", "status").substr(0, 3), "A  ");
        for (std::string_view folder : {"", "sub", "x"}) git_status_in(copy / folder);
        EXPECT_FALSE(fs::exists(ran)) << "git ran the archive's program";
        // The EXPECT above does not end the loop, so a trace left by this case would otherwise
        // fail the next one too.
        fs::remove(ran);
    }
}

TEST_F(ArchiveTest, AnErrorMidArchiveLeavesTheModUntouched) {
    // The second entry's compressed data is damaged, so its checksum fails after the first
    // entry was unpacked.
    const fs::path zip = make_zip({{"level", 0},
                                   {"entries", {file_entry("main.ts", "// would replace\n"),
                                                file_entry("second.txt", std::string(4000, 'q'))}}},
                                  out("demo.zip"));
    std::string bytes = test::read_text(zip);
    const size_t at = bytes.find(std::string(4000, 'q').substr(0, 100));
    ASSERT_NE(at, std::string::npos);
    // Offset 50 lies well inside the 4000 q's. The length stays the same and the headers are
    // untouched, so the archive opens and main.ts unpacks before the checksum of the second entry
    // fails.
    bytes[at + 50] = 'Q';
    test::write_text(zip, bytes);
    const auto before = tree(mods());
    const std::string active_before = active_file();
    m_zenity.pick({zip});
    const std::string reply = import_mod("");
    EXPECT_TRUE(reply.starts_with("Error unpacking zip: ")) << reply;
    // The listing covers the whole mods folder, so it would also show a staging folder left
    // behind. The contents of main.ts are checked separately, since a replaced file would not
    // change the listing.
    EXPECT_EQ(tree(mods()), before);
    EXPECT_EQ(test::read_text(mods() / "demo/main.ts"), "export function mod_init(): void {}\n");
    EXPECT_EQ(active_file(), active_before);
}

TEST_F(ArchiveTest, APickedFileThatIsNoArchiveIsRefused) {
    test::write_text(out("notes.zip"), "these are notes, not a zip");
    fs::create_directories(out(""));
    // Opening a pipe for reading normally waits until someone writes to it. Nobody does here, so
    // the import has to refuse it by its type instead of hanging.
    ASSERT_EQ(::mkfifo(out("pipe.zip").c_str(), 0600), 0);
    // One answer for each import: a text file, the pipe, and a dialog closed without a choice.
    m_zenity.pick({out("notes.zip"), out("pipe.zip"), std::nullopt});
    EXPECT_TRUE(import_mod("").starts_with("Error unpacking zip: zip: ")) << "not a zip";
    const std::string fifo = import_mod("");
    EXPECT_TRUE(fifo.starts_with("Error reading zip: ")) << fifo;
    EXPECT_NE(fifo.find("is not a regular file"), std::string::npos) << fifo;
    EXPECT_EQ(import_mod(""), "Import cancelled.");
    EXPECT_FALSE(fs::exists(mods() / "notes"));
    EXPECT_FALSE(fs::exists(mods() / "pipe"));
}

TEST(ArchiveFunctions, WithoutAMemoryNoDialogIsShown) {
    // Without a memory there is nowhere to take the name from or put a reply, so both functions
    // answer 0. No fake zenity is installed here.
    PrivilegedShell shell(ShellMemory::None);
    EXPECT_EQ(shell.word("sys", "export_mod", {0, 0}), 0);
    EXPECT_EQ(shell.word("sys", "import_mod", {0, 0}), 0);
}

TEST(ExtractModArchive, RefusesBombsBeforeWritingAnything) {
    test::TempDir dir;
    struct Case {
        std::string name;
        json spec;
        std::string error;
    };
    // Each archive breaks one limit. 300 MiB is over the 256 MiB for one file; five files of 250
    // MiB each fit that, but four make 1000 MiB and the fifth brings 1250, over 1 GiB; 65536
    // entries is one too many. The last declares 1024 bytes for 1 MiB of zeros, so it passes the
    // checks on declared sizes and is caught while inflating.
    const Case cases[] = {
        {"one_big", {{"level", 1}, {"entries", {{{"name", "big.bin"}, {"zeros", 300 << 20}}}}},
         "big.bin is larger than 256 MiB"},
        {"five_large",
         {{"level", 1},
          {"entries",
           {{{"name", "a"}, {"zeros", 250 << 20}}, {{"name", "b"}, {"zeros", 250 << 20}},
            {{"name", "c"}, {"zeros", 250 << 20}}, {{"name", "d"}, {"zeros", 250 << 20}},
            {{"name", "e"}, {"zeros", 250 << 20}}}}},
         "archive unpacks to more than 1 GiB"},
        {"many", {{"empty_files", 65536}}, "archive has more than 65535 entries"},
        {"lying", {{"entries", {{{"name", "small.txt"}, {"zeros", 1 << 20}}}}, {"declare", 1024}},
         "zip entry 0: inflates past its declared size of 1024 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = test::read_bytes(make_zip(c.spec, dir.path() / (c.name + ".zip")));
        const fs::path mods = dir.path() / ("mods_" + c.name);
        auto written = extract_mod_archive(mods, "bomb", bytes);
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().message(), c.error);
        // tree() gives an empty list both for an empty mods folder and for one that was not
        // created, so either outcome passes.
        EXPECT_TRUE(tree(mods).empty()) << fmt::format("{}", fmt::join(tree(mods), " "));
    }
}

TEST(ExtractModArchive, SmallerCapsAreHeldAndNamedInTheirUnits) {
    test::TempDir dir;
    // The caps are inclusive. Three files of 1666 bytes make 4998 and fit, as do 3 entries; 2049
    // bytes is one too many for a file. Three files of 2048 each pass on their own, but the third
    // takes the total from 4096 to 6144, over 5000.
    const ArchiveLimits limits{.max_entries = 3, .max_entry_bytes = 2048, .max_unpacked_bytes = 5000};
    auto zeros = [](std::string name, int count) { return json{{"name", std::move(name)}, {"zeros", count}}; };
    struct Case {
        std::string name;
        json spec;
        std::string error;  // none: all of it is unpacked
    };
    const Case cases[] = {
        {"within", {{"entries", {zeros("a", 1666), zeros("b", 1666), zeros("c", 1666)}}}, ""},
        {"many", {{"empty_files", 4}}, "archive has more than 3 entries"},
        {"one_big", {{"entries", {zeros("big.bin", 2049)}}}, "big.bin is larger than 2 KiB"},
        {"three_large", {{"entries", {zeros("a", 2048), zeros("b", 2048), zeros("c", 2048)}}},
         "archive unpacks to more than 5000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = test::read_bytes(make_zip(c.spec, dir.path() / (c.name + ".zip")));
        const fs::path mods = dir.path() / ("mods_" + c.name);
        auto written = extract_mod_archive(mods, "capped", bytes, limits);
        if (c.error.empty()) {
            // On success the result is the number of files written.
            EXPECT_EQ(TRY_OR_FAIL(std::move(written)), 3u);
            EXPECT_EQ(tree(mods / "capped"), (std::vector<std::string>{"a", "b", "c"}));
            continue;
        }
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().message(), c.error);
        EXPECT_TRUE(tree(mods).empty()) << fmt::format("{}", fmt::join(tree(mods), " "));
    }
}

TEST(RemoveAbandonedImportFolders, TakesOnlyTheStagingOfProcessesThatAreGone) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    // No process has an id past the kernel's limit (at most 2^22): those folders' imports ended.
    for (std::string_view gone : {".import.99999999.0", ".import.99999999.17"})
        test::write_text(mods / gone / "main.ts", "half an import");
    // This process and its parent are both running, so their folders may belong to an import still
    // under way and must stay.
    const std::string mine = fmt::format(".import.{}.3", ::getpid());
    const std::string parents = fmt::format(".import.{}.0", ::getppid());
    // Besides the two live ones, these are near misses: an id that is no number, a name without
    // its second number, another hidden folder and an ordinary mod.
    const std::vector<std::string> kept = {mine, parents, ".import.x.1", ".import.99999999", ".sessions", "game"};
    for (const std::string& name : kept) fs::create_directories(mods / name);
    // The name fits and the process is gone, but a staging folder is a real folder: neither this
    // file nor the link below may be removed, and the link's target must not be touched.
    test::write_text(mods / ".import.99999999.5", "a file, not a staging folder");
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", mods / ".import.99999999.6");

    EXPECT_EQ(remove_abandoned_import_folders(mods), 2u);
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {".import.99999999.5", ".import.99999999.6"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(top_level(mods), expected);
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere"));
    // A mods folder that does not exist yet counts as nothing to clean, not as an error.
    EXPECT_EQ(remove_abandoned_import_folders(dir.path() / "missing"), 0u);
}

TEST(ExtractModArchive, AnArchiveThatDoesNotFitTheModChangesNothing) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    struct Case {
        std::string name;
        // A function, because the obstacle can be set up only after the loop has rebuilt the mod
        // for that case.
        std::function<void()> plant;   // what stands in the archive's way in the mod
        std::string entry;             // the archive's entry that meets it
        std::string error;
    };
    // In the first case a folder holds the name of an archived file. In the others sub/ cannot
    // serve as a folder of the mod: it is a file, a link to nothing, or a link to a real folder
    // outside mods. The last must fail although writing through the link would work.
    const Case cases[] = {
        {"folder_for_file", [&] { fs::create_directories(mods / "demo/b.txt/inner"); }, "b.txt",
         "demo/b.txt is a folder in the mod and a file in the archive"},
        {"file_for_folder", [&] { test::write_text(mods / "demo/sub", "a file"); }, "sub/c.txt",
         "demo/sub/c.txt cannot be written: "},
        {"dangling_link_for_folder", [&] { fs::create_symlink(mods / "demo/none", mods / "demo/sub"); }, "sub/c.txt",
         "demo/sub/c.txt cannot be written: "},
        {"link_out", [&] { fs::create_directory_symlink(outside, mods / "demo/sub"); }, "sub/c.txt",
         "demo/sub/c.txt cannot be written: path escapes mods directory: demo/sub/c.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the tree deletes the planted links themselves and not what they point to, so
        // `outside` lasts through the cases.
        fs::remove_all(mods);
        test::write_text(mods / "demo/a.txt", "old a");
        test::write_text(mods / "demo/keep.txt", "keep");
        c.plant();
        // Taken after plant(), so the obstacle itself is part of what must still be there
        // afterwards.
        const auto before = tree(mods);
        // The entry that cannot go comes last: the ones before it would have moved already.
        const std::vector<uint8_t> bytes = test::read_bytes(make_zip(
            {{"entries", {file_entry("a.txt", "new a"), file_entry("new/n.txt", "n"), file_entry(c.entry, "c")}}},
            dir.path() / (c.name + ".zip")));
        auto written = extract_mod_archive(mods, "demo", bytes);
        ASSERT_FALSE(written.ok());
        // Only the beginning is compared, as two of the expected texts end before the detailed
        // reason.
        EXPECT_TRUE(written.error().message().starts_with(c.error)) << written.error().message();
        EXPECT_EQ(tree(mods), before);
        // The listing compares names only; this shows that a.txt, which the archive would replace,
        // kept its old contents.
        EXPECT_EQ(test::read_text(mods / "demo/a.txt"), "old a");
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

}  // namespace
}  // namespace quorvane::privileged
