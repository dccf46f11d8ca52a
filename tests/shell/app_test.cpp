#include "shell/app.h"

#include "shell/shell_test_app.h"

namespace quorvane::shell {
namespace {

TEST(ShellApp, MenuIsShownWhenNoModIsLoaded) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(test_app::make_app(dir));
    EXPECT_TRUE(app->menu.has_value());
    EXPECT_FALSE(app->single_app);
    EXPECT_EQ(app->nav_top(), "games");
    EXPECT_GT(app->back_chip_label_width(), 0.0f);
}

TEST(ShellApp, AppModeHasNoMenu) {
    test::TempDir dir;
    host::AppOptions options;
    options.app_id = "demo";
    auto app = TRY_OR_FAIL(test_app::make_app(dir, "shell/frame_shell.wasm", {}, options));
    EXPECT_TRUE(app->single_app);
    EXPECT_FALSE(app->menu.has_value());
}

}  // namespace
}  // namespace quorvane::shell
