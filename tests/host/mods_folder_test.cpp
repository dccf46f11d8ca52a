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

}  // namespace
}  // namespace quorvane::host
