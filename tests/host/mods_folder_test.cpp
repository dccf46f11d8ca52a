#include "host/mods_folder.h"

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;

TEST(ModsFolder, TheStorageFolderIsNeverTheActiveMod) {
    struct Case {
        std::string name;
        std::vector<std::string> folders;
        std::string active_file;  // empty: no .active
        std::string active;
    };
    const Case cases[] = {
        {"storage sorts first", {"alpha", "storage"}, "", "alpha"},
        {"only storage", {"storage"}, "", "default"},
        {".active names storage", {"storage", "zeta"}, "storage", "zeta"},
        {".active names a dot folder", {".hidden", "zeta"}, ".hidden", "zeta"},
        {".active names a game", {"alpha", "zeta"}, "zeta", "zeta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path mods = dir.path() / "mods";
        for (const auto& folder : c.folders) fs::create_directories(mods / folder);
        if (!c.active_file.empty()) test::write_text(mods / ".active", c.active_file);
        EXPECT_EQ(prepare_mods_folder(mods), c.active);
        EXPECT_EQ(test::read_text(mods / ".active"), c.active);
        EXPECT_FALSE(fs::exists(mods / "storage" / "env.ts"));
        if (c.active_file.empty()) {
            EXPECT_EQ(standalone_active_mod(mods), c.active);
        }
    }
}

// The agent's scaffold calls every entry main.ts, so every mod's module is main.wasm: a module
// loads as the mod whose folder holds it, and keeps its stem only outside a mod's folder.
TEST(ModsFolder, AModuleLoadsAsTheModWhoseFolderHoldsIt) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    fs::create_directories(mods / "alpha" / "build");
    fs::create_directories(mods / "beta");
    fs::create_directories(dir.path() / "elsewhere");
    // A link in the mods folder to a folder outside it holds no mod.
    fs::create_directory_symlink(dir.path() / "elsewhere", mods / "outside");
    struct Case {
        fs::path module;
        std::string name;
    };
    const Case cases[] = {
        {mods / "alpha" / "main.wasm", "alpha"},
        {mods / "alpha" / "build" / "game.wasm", "alpha"},
        {mods / "beta" / "main.wasm", "beta"},
        {mods / "beta" / "." / "main.wasm", "beta"},
        {mods / "alpha" / ".." / "beta" / "x.wasm", "beta"},
        {mods / "loose.wasm", "loose"},
        {mods / "storage" / "saved.wasm", "saved"},
        {mods / ".sessions" / "old.wasm", "old"},
        {mods / "outside" / "main.wasm", "main"},
        {dir.path() / "elsewhere" / "lib.wasm", "lib"},
        {mods / "alpha" / "\xff.wasm", "alpha"},
        {mods / "\xff.wasm", "mod"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module.string());
        EXPECT_EQ(module_load_name(mods, c.module), c.name);
    }
    // A relative mods folder names the same mods as its absolute form.
    const fs::path here = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(module_load_name("mods", fs::path("mods") / "alpha" / "main.wasm"), "alpha");
    EXPECT_EQ(module_load_name("mods", dir.path() / "mods" / "beta" / "main.wasm"), "beta");
    fs::current_path(here);
}

}  // namespace
}  // namespace quorvane::host
