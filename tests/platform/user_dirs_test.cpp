// The Downloads folder: user-dirs.dirs when it names one, else HOME's, else the temporary folder.
#include "platform/user_dirs.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(DownloadsDir, FromUserDirsThenHomeThenTheTemporaryFolder) {
    test::TempDir dir;
    const std::string home = (dir.path() / "home").string();
    const std::string config = (dir.path() / "config").string();
    // The value escapes its inner quotes, and a comment and another key stand before it. Reading
    // it takes unescaping and putting HOME in front, which gives the folder Fetched "x" below
    // HOME.
    test::write_text(fs::path(home) / ".config" / "user-dirs.dirs",
                     "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                     "XDG_DOWNLOAD_DIR=\"$HOME/Fetched \\\"x\\\"\"\n");
    test::write_text(fs::path(config) / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
    const fs::path other_config = dir.path() / "other";
    // Neither line gives a usable folder: the first path is relative, and $HOMEX is another
    // variable that merely begins like $HOME. The answer is then HOME's Downloads.
    test::write_text(other_config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"relative/dl\"\nXDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n");
    struct Case {
        std::string name;
        std::optional<std::string> home;
        std::optional<std::string> config_home;
        fs::path want;
    };
    // HOME and the config folder are judged separately. A relative config home is passed over for
    // HOME's .config, while the last case finds its file through the config home and still ends at
    // tmp, because the $HOME/ in it has nothing to stand for.
    const Case cases[] = {
        {"HOME's user-dirs.dirs", home, std::nullopt, fs::path(home) / "Fetched \"x\""},
        {"XDG_CONFIG_HOME's", home, config, "/srv/dl"},
        {"an unusable entry", home, other_config.string(), fs::path(home) / "Downloads"},
        {"a relative config home", home, "config", fs::path(home) / "Fetched \"x\""},
        {"no file", (dir.path() / "bare").string(), std::nullopt, dir.path() / "bare" / "Downloads"},
        {"no HOME", std::nullopt, std::nullopt, dir.path() / "tmp"},
        {"an empty HOME", "", std::nullopt, dir.path() / "tmp"},
        {"a relative HOME", "home", std::nullopt, dir.path() / "tmp"},
        {"$HOME/ with no HOME", std::nullopt, (fs::path(home) / ".config").string(), dir.path() / "tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(downloads_dir({c.home, c.config_home, dir.path() / "tmp"}), c.want);
    }
}

}  // namespace
}  // namespace quorvane::platform
