// The names an update uses beside the installation, the plan of the running copy, the staged
// slot, and the aside copies of the executable a file-by-file install leaves.
#include "update/install_plan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"
#include "update/update_service.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

TEST(SiblingPath, NamesHiddenNeighbours) {
    struct Case {
        fs::path path;
        std::string suffix;
        fs::path sibling;
    };
    // A path with a final slash has an empty filename() in std::filesystem; used as it is, it
    // would put the neighbour inside the installation, as /apps/Games/.previous. The bare "Games"
    // has no parent, and its neighbour stays relative too.
    const Case cases[] = {
        {"/apps/Games", ".update", "/apps/.Games.update"},
        {"/apps/Games/", ".previous", "/apps/.Games.previous"},
        {"/apps/game.v2", ".update", "/apps/.game.v2.update"},
        {"/apps/Games/quorvane", ".old", "/apps/Games/.quorvane.old"},
        {"Games", ".update", ".Games.update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(sibling_path(c.path, c.suffix), c.sibling);
    }
}

TEST(InstallPlan, TheNamesBesideAnInstallation) {
    const InstallPlan plan = PerFile{"/apps/Games", "/apps/Games/quorvane"};
    EXPECT_EQ(staging_dir_of(plan), fs::path("/apps/.Games.update"));
    // The record's path comes from the staging folder alone, without the plan: the final .update
    // gives way to .staged.json and earlier dots in the name stay.
    EXPECT_EQ(staged_record_path(staging_dir_of(plan)), fs::path("/apps/.Games.staged.json"));
    EXPECT_EQ(previous_dir_of(plan), fs::path("/apps/.Games.previous"));
    EXPECT_EQ(staged_record_path("/apps/.game.v2.update"), fs::path("/apps/.game.v2.staged.json"));
    EXPECT_EQ(plan_dir(WholeCopy{"/apps/Q.app"}), fs::path("/apps/Q.app"));
    EXPECT_EQ(plan_dir(WholeDir{"/apps/Q", "/apps/Q/q"}), fs::path("/apps/Q"));
}

TEST(InstallPlan, TheRunningCopyIsInstalledFileByFile) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "real");
    test::write_text(dir.path() / "real" / "quorvane", "");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    // Resolved first because the temporary folder may itself lie behind a link, and the plan holds
    // resolved paths.
    const fs::path real = fs::canonical(dir.path() / "real");

    EXPECT_EQ(installed_copy_at(dir.path() / "link" / "quorvane"), InstallPlan(PerFile{real, real / "quorvane"}));
    // A path that does not resolve is kept as it is, as long as its folder exists.
    EXPECT_EQ(installed_copy_at(dir.path() / "real" / "gone"),
              InstallPlan(PerFile{dir.path() / "real", dir.path() / "real" / "gone"}));
    // With no folder to install into there is no plan, and the same goes for an unknown executable
    // path.
    EXPECT_FALSE(installed_copy_at(dir.path() / "missing" / "quorvane"));
    EXPECT_FALSE(installed_copy_at(std::nullopt));

    const std::optional<InstallPlan> running = installed_copy_dir();
    ASSERT_TRUE(running);
    // The running executable here is the test binary, so this holds only while it is built under
    // that name.
    EXPECT_EQ(std::get<PerFile>(*running).exe.filename(), "test_update");
}

TEST(StagedUpdateSlot, TakingEmptiesIt) {
    UpdateService service;
    EXPECT_FALSE(service.staged_update());
    service.set_staged_update({PerFile{"/a/D", "/a/D/q"}, "/a/.D.update", "1.0"});
    // A second set replaces the first with no take in between: the slot holds one copy, not a
    // queue.
    service.set_staged_update({PerFile{"/a/D", "/a/D/q"}, "/a/.D.update", "1.1"});
    EXPECT_EQ(service.staged_update()->version_name, "1.1");
    EXPECT_EQ(service.staged_update()->version_name, "1.1") << "a look leaves it";
    const std::optional<StagedUpdate> taken = service.take_staged_update();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->staging_dir, fs::path("/a/.D.update"));
    EXPECT_FALSE(service.take_staged_update());
}

TEST(ClearUpdateLeftovers, RemovesOnlyTheHiddenAsideFiles) {
    test::TempDir dir;
    const fs::path d = dir.path();
    for (const char* name : {"quorvane", ".quorvane.old", ".quorvane.old.7", "quorvane.old", ".quorvane.older", ".other.old"})
        test::write_text(d / name, "x");
    fs::create_directory(d / ".quorvane.old.2");
    test::LogCapture logs;
    // Two of the seven entries go, .quorvane.old and .quorvane.old.7. The folder .quorvane.old.2
    // fits the same pattern but stays and is not counted.
    EXPECT_EQ(clear_update_leftovers(PerFile{d, d / "quorvane"}), 2u);
    for (const char* gone : {".quorvane.old", ".quorvane.old.7"}) {
        EXPECT_FALSE(fs::exists(d / gone)) << gone;
        EXPECT_EQ(logs.count_exact("Removed the previous executable at " + (d / gone).string()), 1u) << logs.all();
    }
    for (const char* kept : {"quorvane", "quorvane.old", ".quorvane.older", ".other.old", ".quorvane.old.2"})
        EXPECT_TRUE(fs::exists(d / kept)) << kept;
    // Only a file-by-file install leaves them.
    test::write_text(d / ".quorvane.old", "x");
    // The file was put back because the first call removed it; the last check below shows that
    // this plan leaves it in place.
    EXPECT_EQ(clear_update_leftovers(WholeDir{d, d / "quorvane"}), 0u);
    EXPECT_EQ(clear_update_leftovers(PerFile{d / "missing", d / "missing" / "quorvane"}), 0u);
    EXPECT_TRUE(fs::exists(d / ".quorvane.old"));
}

}  // namespace
}  // namespace quorvane::update
