/*
 * Checks how a program becomes the handler of a URL scheme: its path is escaped into an Exec line,
 * a desktop entry goes into the user's applications folder, and xdg-mime makes that entry the
 * default. The fixture points HOME and the XDG folders into a temporary folder, so the user's own
 * settings are not involved and xdg-mime reads back what the test wrote. The result is judged by
 * the real desktop-file-validate and xdg-mime, so the tests need both installed.
 */
#include "platform/url_scheme.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/subprocess.h"
#include "test_support.h"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(DesktopExecArgument, QuotesAndEscapesByTheDesktopEntryRules) {
    struct Case {
        std::string argument;
        std::string written;  // as it stands in the file
    };
    // Two layers of escaping add up. Quoting puts a backslash before a double quote, dollar sign,
    // backquote or backslash, and the string rules then double every backslash: one backslash in
    // the path becomes two, then four, and $ ends up behind two. A percent sign is doubled because
    // it starts a field code, and a line feed is written as a backslash and an n.
    const Case cases[] = {
        {"/opt/q/quorvane", R"("/opt/q/quorvane")"},
        {"/opt/my games/quorvane", R"("/opt/my games/quorvane")"},
        {R"(/opt/a"b)", R"("/opt/a\\"b")"},
        {"/opt/a$b", R"("/opt/a\\$b")"},
        {"/opt/a`b", R"("/opt/a\\`b")"},
        {"/opt/100%", R"("/opt/100%%")"},
        {R"(/opt/a\b)", R"("/opt/a\\\\b")"},
        {"/opt/a\nb", R"("/opt/a\nb")"},
        {"/opt/it's;&|<>", R"("/opt/it's;&|<>")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(desktop_exec_argument(c.argument), c.written);
    }
}

// The first value ends up in MimeType after "x-scheme-handler/", and the second, with ".desktop"
// added, is the name of the entry file.
UrlSchemeHandler product_handler(fs::path exe, std::optional<fs::path> icon) {
    return {"rodorovoderiz", "org.quorvane.TovandryVadiv.game", "Tovandry Vadiv", "Tovandry Vadiv invitation",
            std::move(exe), std::move(icon)};
}

TEST(DesktopEntryText, RefusesValuesAnEntryCannotCarry) {
    // The literals are split before "b" because a hex escape takes in every hex digit that
    // follows: \x01b would be the single character 0x1b.
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/\xFF/quorvane", "not UTF-8"},
        {"/opt/a\x01" "b", "control character 0x01"},
        {"/opt/a\x7F" "b", "control character 0x7f"},
    };
    for (const auto& [exe, fragment] : cases) {
        SCOPED_TRACE(exe);
        auto text = desktop_entry_text(product_handler(exe, std::nullopt));
        ASSERT_FALSE(text.ok());
        EXPECT_NE(text.error().to_string().find(fragment), std::string::npos) << text.error().to_string();
    }
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    void set(const char* name, const std::string& value) {
        // The old value has to be saved before it is overwritten.
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    ~ScopedEnv() {
        // Goes from newest to oldest, because a variable changed twice has two entries and the
        // oldest, with the value from before the test, must be written last. In
        // TheApplicationsFolderFollowsTheEnvironment, XDG_DATA_HOME is saved three times.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    void remember(const char* name) {
        const char* value = std::getenv(name);
        // Copies the text at once, since a later setenv may invalidate the pointer from getenv.
        // nullopt keeps "was unset" apart from "was empty", so the destructor knows whether to set
        // or unset.
        m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

class UrlSchemeRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.set("XDG_DATA_HOME", (m_dir.path() / "data").string());
        m_env.set("XDG_CONFIG_HOME", (m_dir.path() / "config").string());
        m_env.set("HOME", (m_dir.path() / "home").string());
        // xdg-mime asks the desktop's own tool when it knows the desktop; here it must use the
        // files above.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                 "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
            m_env.unset(name);
    }

    core::Output run(std::string program, std::vector<std::string> args) {
        core::Command command;
        command.program = std::move(program);
        command.args = std::move(args);
        core::RunOptions options;
        // Keeps a stuck tool from holding up the whole test run.
        options.time_limit = std::chrono::seconds(30);
        return TRY_OR_FAIL(core::Subprocess::run(command, options));
    }

    // Declared before m_env, so the environment is put back before the folder object goes.
    test::TempDir m_dir;
    ScopedEnv m_env;
};

TEST_F(UrlSchemeRegistration, WritesAValidEntryThatXdgMimeReturnsAsTheDefault) {
    // A folder name with the characters the Exec rules must escape, so the validator checks them.
    const fs::path exe = m_dir.path() / R"(my "odd" `games` $HOME 100% back\slash)" / "quorvane";
    const fs::path icon = m_dir.path() / "app-assets" / "icon.png";
    test::write_text(icon, "png");
    const fs::path applications = TRY_OR_FAIL(user_applications_dir());
    EXPECT_EQ(applications, m_dir.path() / "data" / "applications");

    ASSERT_OK(register_url_scheme(product_handler(exe, icon), applications));

    const fs::path file = applications / "org.quorvane.TovandryVadiv.game.desktop";
    const std::string text = test::read_text(file);
    EXPECT_NE(text.find("\nName=Tovandry Vadiv\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nComment=Tovandry Vadiv invitation\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/rodorovoderiz;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=" + icon.string() + "\n"), std::string::npos) << text;
    // %u stands outside the quotes, because field codes are not allowed inside a quoted argument;
    // the launcher puts the URL in its place.
    EXPECT_NE(text.find("\nExec=" + desktop_exec_argument(exe.string()) + " %u\n"), std::string::npos) << text;

    core::Output valid = run("desktop-file-validate", {file.string()});
    EXPECT_EQ(valid.status.code, 0) << valid.out << valid.err;
    // Silence is required besides exit code 0, so a mere warning fails the test too.
    EXPECT_EQ(valid.out + valid.err, "");

    // A separate process answers here, so the default must have reached the files on disk.
    core::Output query = run("xdg-mime", {"query", "default", "x-scheme-handler/rodorovoderiz"});
    EXPECT_EQ(query.status.code, 0) << query.err;
    EXPECT_EQ(query.out, "org.quorvane.TovandryVadiv.game.desktop\n");
}

TEST_F(UrlSchemeRegistration, WithoutAnIconTheEntryHasNoIconLine) {
    const fs::path applications = TRY_OR_FAIL(user_applications_dir());
    ASSERT_OK(register_url_scheme(product_handler("/opt/q/quorvane", std::nullopt), applications));
    const fs::path file = applications / "org.quorvane.TovandryVadiv.game.desktop";
    EXPECT_EQ(test::read_text(file).find("Icon="), std::string::npos);
    // Icon is an optional key, so the entry must still pass without it.
    core::Output valid = run("desktop-file-validate", {file.string()});
    EXPECT_EQ(valid.status.code, 0) << valid.out << valid.err;
}

TEST_F(UrlSchemeRegistration, FailuresAreErrors) {
    const fs::path failing = m_dir.path() / "bin" / "xdg-mime";
    test::write_text(failing, "#!/bin/sh\necho 'no handler database' >&2\nexit 3\n");
    ::chmod(failing.c_str(), 0755);
    const fs::path hanging = m_dir.path() / "bin" / "xdg-mime-hangs";
    test::write_text(hanging, "#!/bin/sh\nsleep 600\n");
    ::chmod(hanging.c_str(), 0755);
    const fs::path blocked = m_dir.path() / "blocked";
    test::write_text(blocked, "a file where the applications folder should be");
    struct Case {
        std::string name;
        fs::path applications;
        std::string xdg_mime;
        std::string fragment;
        // Cases that leave this out run with the default limit.
        std::chrono::milliseconds limit = xdg_mime_time_limit;
    };
    // The first three name a folder that can be made, so the failure comes from xdg-mime. In the
    // last, the parent of the applications folder is a plain file, so the entry itself cannot be
    // written.
    const Case cases[] = {
        {"xdg-mime fails", m_dir.path() / "apps", failing.string(), "exit code 3: no handler database"},
        {"xdg-mime missing", m_dir.path() / "apps", (m_dir.path() / "bin" / "none").string(), "program not found"},
        // A short limit stands in for the real one.
        {"xdg-mime hangs", m_dir.path() / "apps", hanging.string(), "timed out after 300 ms and was killed",
         std::chrono::milliseconds(300)},
        {"folder blocked", blocked / "applications", "xdg-mime", "writing " + (blocked / "applications").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto done =
            register_url_scheme(product_handler("/opt/q/quorvane", std::nullopt), c.applications, c.xdg_mime, c.limit);
        ASSERT_FALSE(done.ok());
        EXPECT_NE(done.error().to_string().find(c.fragment), std::string::npos) << done.error().to_string();
    }
}

TEST_F(UrlSchemeRegistration, TheApplicationsFolderFollowsTheEnvironment) {
    m_env.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(TRY_OR_FAIL(user_applications_dir()), m_dir.path() / "home" / ".local" / "share" / "applications");
    m_env.unset("XDG_DATA_HOME");
    m_env.unset("HOME");
    // With neither variable set there is no base for the path, which must give an error and not a
    // relative folder.
    EXPECT_FALSE(user_applications_dir().ok());
}

}  // namespace
}  // namespace quorvane::platform
