/*
 * Drives open_file and save_file against a fake zenity that gives the answers a test has set and
 * records the arguments and pids of its runs. A dialog call builds the command line from title,
 * filters and suggested name, then turns the exit code and stdout into a picked path, a cancel or
 * an error. A cancel is a good result without a path, so the tests check ok() first and
 * has_value() second. Answers must be set before the dialog is opened.
 */
#include "platform/file_dialog.h"

#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/fake_zenity.h"
#include "test_support.h"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

const FileFilter zip_filter{"Zip archive", {"zip"}};

class FileDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_zenity.install(m_env);
        // Drops what the machine has set, so the outcome does not depend on the session that runs
        // the tests.
        m_env.unset("WAYLAND_DISPLAY");
    }
    test::ScopedEnv m_env;
    test::FakeZenity m_zenity;
};

TEST_F(FileDialogTest, RunsZenityWithTheTitleAndFiltersInEachCase) {
    const FileFilter filters[] = {{"Images", {"png", "jpeg"}}, {"Fonts", {"woff2"}}};
    // The answers are used in order, one for each run: cat.png for the open, demo.zip for the
    // save.
    m_zenity.pick({fs::path("/a/cat.png"), fs::path("/a/demo.zip")});
    auto opened = open_file("Import Asset", filters);
    ASSERT_OK(opened);
    EXPECT_EQ(opened->value(), fs::path("/a/cat.png"));
    auto saved = save_file("Export mod 'demo'", "demo.zip", zip_filter);
    ASSERT_OK(saved);
    EXPECT_EQ(saved->value(), fs::path("/a/demo.zip"));
    // Each extension is given in lower and upper case, so "jpeg" also offers CAT.JPEG, though not
    // Cat.Jpeg. The quotes in the second title arrive as they are, without any shell escaping.
    const std::vector<Args> expected = {
        {"--file-selection", "--title=Import Asset", "--file-filter=Images | *.png *.PNG *.jpeg *.JPEG",
         "--file-filter=Fonts | *.woff2 *.WOFF2"},
        {"--file-selection", "--title=Export mod 'demo'", "--file-filter=Zip archive | *.zip *.ZIP", "--save",
         "--confirm-overwrite", "--filename=demo.zip"},
    };
    EXPECT_EQ(m_zenity.calls(), expected);
}

TEST_F(FileDialogTest, ReadsTheAnswerFromTheExitCodeAndStdout) {
    struct Case {
        json answer;
        std::optional<std::string> picked;  // none: cancelled
        std::string error;                  // a fragment, when the dialog fails
    };
    // Only one line feed is taken off the end of the output: "/name/ends/in/a\n\n" yields a name
    // that itself ends in a line feed, and output without one is taken whole. An empty or relative
    // path is an error, not a cancel.
    const Case cases[] = {
        {{{"path", "/home/u/Mod Packs/demo.zip"}}, "/home/u/Mod Packs/demo.zip", ""},
        {{{"stdout", "/no/line/feed.zip"}}, "/no/line/feed.zip", ""},
        {{{"stdout", "/name/ends/in/a\n\n"}}, "/name/ends/in/a\n", ""},
        {{{"cancel", true}}, std::nullopt, ""},
        {{{"exit", 5}, {"stderr", "Gtk-WARNING: cannot open display\n"}}, std::nullopt,
         "zenity ended with exit code 5: Gtk-WARNING: cannot open display"},
        {{{"exit", 255}}, std::nullopt, "zenity ended with exit code 255"},
        {{{"path", "relative/demo.zip"}}, std::nullopt, "not absolute: \"relative/demo.zip\""},
        {{{"stdout", ""}}, std::nullopt, "not absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        m_zenity.answer(json::array({c.answer}));
        auto picked = open_file("Import mod zip", std::span(&zip_filter, 1));
        // An empty fragment means the call must succeed; `picked` then separates a choice from a
        // cancel.
        if (!c.error.empty()) {
            ASSERT_FALSE(picked.ok());
            EXPECT_NE(picked.error().to_string().find(c.error), std::string::npos) << picked.error().to_string();
            continue;
        }
        ASSERT_OK(picked);
        if (c.picked) {
            ASSERT_TRUE(picked->has_value());
            EXPECT_EQ(picked->value().string(), *c.picked);
        } else {
            EXPECT_FALSE(picked->has_value());
        }
    }
}

TEST_F(FileDialogTest, WithoutADisplayOrZenityThereIsNoDialog) {
    {
        test::ScopedEnv env;
        env.unset("DISPLAY");
        // Set but empty must count the same as unset.
        env.set("WAYLAND_DISPLAY", "");
        auto picked = save_file("Export mod 'demo'", "demo.zip", zip_filter);
        ASSERT_FALSE(picked.ok());
        EXPECT_EQ(picked.error().message(), "no file dialog: neither DISPLAY nor WAYLAND_DISPLAY is set");
    }
    {
        test::ScopedEnv env;
        env.unset("DISPLAY");
        env.set("WAYLAND_DISPLAY", "wayland-0");
        m_zenity.pick({fs::path("/w/demo.zip")});
        auto picked = save_file("Export mod 'demo'", "demo.zip", zip_filter);
        ASSERT_OK(picked);
        EXPECT_EQ(picked->value(), fs::path("/w/demo.zip"));
    }
    {
        test::ScopedEnv env;
        test::TempDir empty;
        // With only an empty folder on PATH, neither the fake nor an installed zenity can be
        // found.
        env.set("PATH", empty.path().string());
        auto picked = open_file("Import mod zip", std::span(&zip_filter, 1));
        ASSERT_FALSE(picked.ok());
        EXPECT_EQ(picked.error().message(), "no file dialog: zenity is not on PATH");
    }
    m_zenity.answer(json::array());
    EXPECT_TRUE(m_zenity.calls().empty()) << "no run was expected";
}

bool process_is_fake_zenity(int pid) {
    // A process that is gone has no cmdline file, so the text stays empty and the answer is false.
    // Looking for the name as well as the pid keeps a reused pid from passing for the fake.
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    return text.find("zenity") != std::string::npos;
}

TEST_F(FileDialogTest, ADialogLeftOpenPastItsLimitIsKilledAndCancelled) {
    m_zenity.answer(json::array({{{"hang", true}}}));
    FileDialogRunner runner;
    // Long enough for the fake to start and log itself on a busy machine.
    runner.time_limit = std::chrono::milliseconds(10000);
    auto picked = open_file("Import mod zip", std::span(&zip_filter, 1), runner);
    ASSERT_OK(picked);
    // Running out of time counts as a cancel, not as an error.
    EXPECT_FALSE(picked->has_value());
    const auto pids = m_zenity.pids();
    // One logged pid shows that the fake really ran; without it the check below would have no
    // process to look at.
    ASSERT_EQ(pids.size(), 1u) << "the fake had not started within the limit";
    EXPECT_FALSE(process_is_fake_zenity(pids[0]));
}

}  // namespace
}  // namespace quorvane::platform
