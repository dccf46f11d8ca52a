/*
 * Pins where a mod's or a service's folder lies for a given mods path, by comparing paths alone
 * without touching the disk, and that a cloned target is independent of its source.
 */
#include "agent/target_paths.h"

#include "support/test_support.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

TEST(TargetPaths, PutModsInTheModsFolderAndServicesBesideIt) {
    struct Case {
        fs::path mods;
        ActiveTarget target;
        fs::path folder;
    };
    // The trailing slash matters: the parent of "/home/u/game/mods/" is "/home/u/game/mods", so
    // taking the parent directly would put services inside mods. A bare "mods" has an empty parent
    // and must give a relative path.
    const Case cases[] = {
        {"/home/u/game/mods", {TargetKind::Mod, "pong"}, "/home/u/game/mods/pong"},
        {"/home/u/game/mods", {TargetKind::Service, "notes"}, "/home/u/game/services/notes"},
        {"/home/u/game/mods/", {TargetKind::Service, "notes"}, "/home/u/game/services/notes"},
        {"mods", {TargetKind::Service, "notes"}, "services/notes"},
        {"mods", {TargetKind::Mod, "pong"}, "mods/pong"},
        {"./mods", {TargetKind::Service, "x"}, "./services/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mods.string() + " " + active_target_to_string(c.target));
        EXPECT_EQ(active_target_dir(c.target, c.mods), c.folder);
        EXPECT_EQ(project_kind_root(c.target.kind, c.mods), c.folder.parent_path());
    }
    EXPECT_EQ(services_dir("mods"), fs::path("services"));
}

TEST(TargetPaths, ACloneStaysAsItWasWhenTheTargetChanges) {
    ActiveTarget target{TargetKind::Service, "notes"};
    const ActiveTarget clone = active_target_clone(target);
    // Both the kind and the name change, so a clone sharing either with its source would fail.
    target = {TargetKind::Mod, "pong"};
    EXPECT_EQ(clone, (ActiveTarget{TargetKind::Service, "notes"}));
}

}  // namespace
}  // namespace quorvane::agent
