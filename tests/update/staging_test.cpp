// Staging a verified package beside a temporary installation: the entry rules, the caps, the
// modes it writes, the executable it requires, and the staged record.
#include "update/staging.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/test_support.h"
#include "update/update_packages.h"
#include "update/update_profile.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;
using platform::ZipWriteEntry;

// The mode is a whole Unix st_mode: its high part gives the kind of entry (0100000 a regular file,
// 0120000 a link, 0020000 a character device), the low digits the permissions.
ZipWriteEntry file(std::string name, std::string data = "x", uint32_t mode = 0100644) {
    return {std::move(name), test::bytes_of(data), mode};
}
// A package needs this entry to stage: the executable under the installation's own name for it,
// directly below the top folder, with its execute bit recorded.
ZipWriteEntry exe(std::string top) { return file(top + "/quorvane", "#!/bin/sh\n", 0100755); }

// Every path below `dir`, folders with a final "/", sorted.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code overloads give an empty list for a missing folder instead of throwing. The
    // order of a directory walk is unspecified, hence the sort after it.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().lexically_relative(dir).string() + (it->is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// What a staging refused with; none when it staged.
std::optional<UpdateError> refusal(const Result<fs::path, UpdateError>& staged) {
    return staged ? std::nullopt : std::optional(staged.error());
}

// Each test stages over an installation of its own. m_dir has to be declared before m_install,
// which is built from its path.
class Staging : public ::testing::Test {
protected:
    Result<fs::path, UpdateError> stage(const std::vector<ZipWriteEntry>& entries, const StagingLimits& limits = {}) {
        return stage_update_package(test::zip_of(entries), m_install.plan(), product(), limits);
    }
    const UpdateProfile& product() const { return m_profiles.product(); }
    fs::path staging() const { return m_install.dir.parent_path() / ".Game.update"; }
    test::TempDir m_dir;
    test::Installation m_install{m_dir.path()};
    UpdateProfiles m_profiles;
};

TEST_F(Staging, ThePackagesTopEntryBecomesTheStagingDirectory) {
    struct Case {
        std::string name;
        std::vector<ZipWriteEntry> entries;
        std::vector<std::string> tree;
    };
    // The top entry's own name is lost: App/bin/x.dll becomes bin/x.dll in .Game.update. Litter
    // must not count as a top-level entry, or __MACOSX would be a second one beside App; likewise
    // ./App/x has to lose its dot to share a top entry with App/quorvane.
    const Case cases[] = {
        {"a folder entry and a file below it", {{"App/", {}, 0}, file("App/bin/x.dll"), exe("App")},
         {"bin/", "bin/x.dll", "quorvane"}},
        {"macOS litter skipped", {exe("App"), file("App/.DS_Store"), file("__MACOSX/App/._x")}, {"quorvane"}},
        {"a \".\" component dropped", {file("./App/x"), exe("App")}, {"quorvane", "x"}},
        {"backslashes split", {file("App\\sub\\y"), exe("App")}, {"quorvane", "sub/", "sub/y"}},
    };
    // The cases share one installation, so each staging has to replace the tree of the one before:
    // if trees were merged, bin/ from the first case would show up in the second one's list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        const auto staged = stage(c.entries);
        ASSERT_TRUE(staged.ok());
        EXPECT_EQ(*staged, staging());
        EXPECT_EQ(tree(staging()), c.tree);
        EXPECT_FALSE(fs::exists(m_install.dir.parent_path() / ".Game.staged"));
        EXPECT_EQ(logs.messages({.level = log::Level::Info}),
                  std::vector<std::string>{"Staged the new Tovandry Vadiv at " + staging().string()});
        // The installed copy is untouched.
        EXPECT_EQ(test::read_text(m_install.exe), "#!/bin/sh\necho old\n");
    }
}

TEST_F(Staging, APackageBreakingARuleIsRefusedWhole) {
    // Tight limits for two of the cases, which then need only 2000 bytes of data or a 54-byte name
    // to go over.
    StagingLimits small;
    small.max_unpacked_bytes = 1000;
    small.max_name_bytes = 40;
    struct Case {
        std::string name;
        std::vector<ZipWriteEntry> entries;
        std::optional<std::string> warning;  // none: refused without a line
        StagingLimits limits;
        std::optional<InstallPlan> plan;  // none: the installation's own, file by file
    };
    const std::string named = "The update package named ";
    // The name in a warning is the package's own, escaped but not split: the backslash before ".."
    // separates components for the rules and appears doubled in the line. A name over the cap is
    // cut to it, so "App/" and 50 n's are shown as "App/" and 36 n's, 40 bytes. The duplicate is
    // App/x and ./App/x, equal once the dot is dropped. The last case fails only by its WholeCopy
    // plan; the same entry stages under the fixture's own.
    const Case cases[] = {
        {"..", {exe("App"), file("App/../x")}, named + "\"App/../x\"; refused whole", {}},
        {"a root", {exe("App"), file("/App/x")}, named + "\"/App/x\"; refused whole", {}},
        {"a backslash root", {exe("App"), file("\\App\\x")}, named + "\"\\\\App\\\\x\"; refused whole", {}},
        {"a drive", {file("C:App/x"), exe("App")}, named + "\"C:App/x\"; refused whole", {}},
        {"a colon", {exe("App"), file("App/a:b")}, named + "\"App/a:b\"; refused whole", {}},
        {"quotes and a backslash", {exe("App"), file("App/\"q\"\\..")}, named + "\"App/\\\"q\\\"\\\\..\"; refused whole", {}},
        {"a link", {exe("App"), file("App/link", "/etc/passwd", 0120777)}, named + "\"App/link\"; refused whole", {}},
        {"a device", {exe("App"), file("App/dev", "", 0020644)}, named + "\"App/dev\"; refused whole", {}},
        {"two top-level entries", {file("A/x"), file("B/y")}, "The update package holds more than one top-level entry", {}},
        {"empty", {}, std::nullopt, {}},
        {"only litter", {file("__MACOSX/._x")}, std::nullopt, {}},
        {"a duplicate", {exe("App"), file("App/x"), file("./App/x")}, std::nullopt, {}},
        {"inflating past the cap", {exe("App"), file("App/big", std::string(2000, 'z'))},
         "The update package unpacks to more than 1000 bytes; refused whole", small},
        {"a long name", {exe("App"), file("App/" + std::string(50, 'n'))}, named + "\"App/" + std::string(36, 'n') + "\"; refused whole",
         small},
        {"no executable", {{"App/", {}, 0}, file("App/bin/x.dll")}, "The staged copy at " + staging().string() + " has no executable in it", {}},
        {"an executable without its x bit", {file("App/quorvane")}, "The staged copy at " + staging().string() + " has no executable in it", {}},
        {"a bundle that is not a .app", {exe("App")}, "The update package's top-level entry is \"App\", not a .app", {},
         WholeCopy{m_install.dir}},
    };
    // Many cases put a good executable ahead of the bad entry, so a refusal that left earlier
    // files in place would fail the checks at the end of the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        EXPECT_EQ(refusal(stage_update_package(test::zip_of(c.entries), c.plan.value_or(m_install.plan()), product(),
                                               c.limits)),
                  UpdateError::NoAppInPackage);
        std::vector<std::string> want;
        if (c.warning) want.push_back(*c.warning);
        // The whole list is compared, so a case without a warning also shows that nothing was
        // logged at this level.
        EXPECT_EQ(logs.messages({.level = log::Level::Warn}), want);
        EXPECT_EQ(test::read_text(m_install.exe), "#!/bin/sh\necho old\n");
        // Nothing of the refused package is left beside the installation.
        EXPECT_FALSE(fs::exists(staging()));
        EXPECT_FALSE(fs::exists(m_install.dir.parent_path() / ".Game.staged"));
    }
    test::LogCapture logs;
    EXPECT_EQ(refusal(stage_update_package(test::bytes_of("not a zip"), m_install.plan(), product())),
              UpdateError::NoAppInPackage);
    EXPECT_EQ(logs.count("The update package would not open: "), 1u) << logs.all();
    EXPECT_FALSE(fs::exists(staging()));
}


TEST_F(Staging, MoreEntriesThanTheCapAreRefusedBeforeAnyIsWritten) {
    std::vector<ZipWriteEntry> entries{exe("App")};
    // With the executable this makes 100,001 entries, one over the default cap. They are folders
    // without data, so the cap on unpacked bytes does not come into it.
    for (int i = 0; i < 100'000; ++i) entries.push_back({"App/" + std::to_string(i) + "/", {}, 0});
    test::LogCapture logs;
    EXPECT_EQ(refusal(stage(entries)), UpdateError::NoAppInPackage);
    EXPECT_EQ(logs.messages({.level = log::Level::Warn}),
              std::vector<std::string>{"The update package holds more than 100000 entries; refused whole"});
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(Staging, ModesComeFromTheRecordedExecuteBit) {
    const auto staged = stage({{"App/", {}, 0}, exe("App"), file("App/lib.so", "so", 0104775), file("App/readme", "r", 0100600),
                               file("App/nomode", "n", 0)});
    ASSERT_TRUE(staged.ok());
    struct Case {
        std::string path;
        unsigned mode;
    };
    for (const Case& c : {Case{"quorvane", 0755}, Case{"lib.so", 0755}, Case{"readme", 0644}, Case{"nomode", 0644}}) {
        SCOPED_TRACE(c.path);
        // The mask keeps the set-user-ID bit in view: lib.so is recorded with 04775 and has to
        // come out as 0755, without that bit and without group write. readme is widened from 0600
        // to 0644, and an entry with no recorded mode gets 0644 as well.
        EXPECT_EQ(test::mode_of(staging() / c.path) & 07777, c.mode);
    }
    EXPECT_EQ(test::mode_of(staging()) & 07777, 0755u);
}

TEST_F(Staging, ACopyThatCannotWriteBesideItselfIsNotStaged) {
    test::LogCapture logs;
    const fs::path gone = m_dir.path() / "apps" / "Gone";
    const auto staged = stage_update_package(test::zip_of({exe("App")}), PerFile{gone, gone / "quorvane"}, product());
    // The error differs from the one for a bad package: here the package is good and the folder it
    // would replace is missing.
    EXPECT_EQ(refusal(staged), UpdateError::CannotReplaceItself);
    EXPECT_EQ(logs.messages({.level = log::Level::Info}),
              std::vector<std::string>{"Tovandry Vadiv is installed at " + gone.string() + " and cannot replace itself there"});
    EXPECT_FALSE(fs::exists(m_dir.path() / "apps" / ".Gone.update"));
}

TEST(QuotedEntryName, EscapesWhatWouldBreakTheLine) {
    // Control characters without a short escape are written in hex with no leading zeros, so 0x01
    // gives 1 between the braces. The next check shows a letter outside ASCII passing unchanged.
    EXPECT_EQ(quoted_entry_name("a\x01\n\t\"\\b\x7f"), "\"a\\u{1}\\n\\t\\\"\\\\b\\u{7f}\"");
    EXPECT_EQ(quoted_entry_name("\u00e9"), "\"\u00e9\"");
}

TEST(StagedRecordFile, ThreeLinesBesideTheStagingDirectory) {
    test::TempDir dir;
    const fs::path staging = dir.path() / "Apps" / ".Games.update";
    // The record names the tree it belongs to, so it cannot be written before the staging folder
    // exists.
    EXPECT_FALSE(write_staged_record("1.4.0", 140, staging).ok()) << "no tree to name";
    fs::create_directories(staging);
    const std::optional<std::string> tree = staged_tree_id(staging);
    ASSERT_TRUE(tree);
    ASSERT_OK(write_staged_record("1.4.0", 140, staging));
    EXPECT_EQ(test::read_text(dir.path() / "Apps" / ".Games.staged.json"),
              "version_name = 1.4.0\nversion_code = 140\ntree = " + *tree + "\n");
    // Another folder under the same name is another tree.
    fs::remove(staging);
    // Made between the removal and the second staging folder, so that it can take up what the file
    // system has just freed, such as an inode number that would otherwise be handed out again at
    // once.
    fs::create_directories(dir.path() / "Apps" / "other");
    fs::create_directories(staging);
    EXPECT_NE(staged_tree_id(staging), tree);
    fs::remove(dir.path() / "Apps" / ".Games.staged.json");
    fs::remove(dir.path() / "Apps" / "other");
    EXPECT_TRUE(dir_is_writable(dir.path()));
    EXPECT_FALSE(dir_is_writable(dir.path() / "missing"));
    // The one entry is Apps; a file left behind by the writability check would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "the probe is gone";
}

}  // namespace
}  // namespace quorvane::update
