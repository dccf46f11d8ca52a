/*
 * Calls the mod rows of the "sys" module as a shell does: a name is put in guest memory, the row
 * runs, and its text reply is read back. A change is then checked through the reply, the host's
 * active mod name, the mods folder with its .active file, and the SetActiveMod commands on the
 * agent's channel. Reading the channel empties it, so a check sees only what was sent since the
 * last look. The last two tests take away the guest memory and then the agent.
 */
#include "privileged/mod_functions.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/env_ts.h"
#include "host/mod_scaffold.h"
#include "privileged_shell.h"
#include "support/test_support.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;
using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;

// Compared byte for byte with the file on disk, so the blanks and the final line feed count.
constexpr std::string_view expected_tsconfig =
    "{\n  \"extends\": \"assemblyscript/std/assembly.json\",\n  \"include\": [\"**/*.ts\"]\n}\n";

// A shell over a mods folder that holds exactly `folders` (the start-up's "default" removed),
// with `active` as the host's active mod.
class ModFunctionsTest : public ::testing::Test {
protected:
    // The active name is set straight in the host, so no row runs, .active keeps its content, and
    // the name may belong to no folder. Reading the commands at the end empties the channel, so
    // later checks see only what the test's own calls sent.
    void prepare(const std::vector<std::string>& folders, std::string active) {
        fs::remove_all(mods() / "default");
        for (const auto& folder : folders) fs::create_directories(mods() / folder);
        shell.host().active_mod_name = std::move(active);
        (void)shell.commands();
    }
    fs::path mods() const { return shell.dir() / "mods"; }
    // The argument is written at 0x100 and passed as pointer and length, so the shell must have a
    // memory page.
    std::string call(std::string_view name, std::string_view arg) { return shell.text("sys", name, shell.put(arg)); }
    // Drains the channel and keeps the SetActiveMod names in sending order. Other commands read on
    // the way are dropped, and a second call gives only newer names.
    std::vector<std::string> active_mod_commands() {
        std::vector<std::string> names;
        for (auto& command : shell.commands())
            if (auto* set = std::get_if<agent::command::SetActiveMod>(&command)) names.push_back(set->name);
        return names;
    }

    PrivilegedShell shell;
};

TEST_F(ModFunctionsTest, ListMarksTheActiveModAndSaysWhenThereAreNone) {
    struct Case {
        std::string name;
        std::vector<std::string> folders;
        std::string active;
        std::string listed;
    };
    // Folders come out sorted, not in creation order: {"b", "a"} with "b" active gives "  a" and
    // then "* b". An active name without a folder marks no line, and shows up only in the reply
    // for an empty list.
    const std::vector<Case> cases = {
        {"b active", {"b", "a"}, "b", "  a\n* b"},
        {"none, empty active", {}, "", "(no mods yet; active: )"},
        {"none, active named", {}, "gone", "(no mods yet; active: gone)"},
        {"active folder deleted", {"x", "y"}, "gone", "  x\n  y"},
        {"storage and dot folders left out", {".sessions", "storage", "zed"}, "zed", "* zed"},
        {"only storage", {"storage"}, "", "(no mods yet; active: )"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One shell serves all the cases, so whatever the previous one left in the mods folder has
        // to go first.
        for (const auto& entry : fs::directory_iterator(mods())) fs::remove_all(entry.path());
        prepare(c.folders, c.active);
        EXPECT_EQ(shell.text("sys", "list_mods"), c.listed);
    }
}

TEST_F(ModFunctionsTest, ListSkipsLinksAndFiles) {
    prepare({"real"}, "real");
    // The link leads to a real folder, so a check that follows links would list it as a second
    // mod.
    fs::create_directory_symlink(mods() / "real", mods() / "linked");
    test::write_text(mods() / "plain", "x");
    EXPECT_EQ(shell.text("sys", "list_mods"), "* real");
}

TEST_F(ModFunctionsTest, NewModRefusesBadNamesAndChangesNothing) {
    prepare({"keep"}, "keep");
    struct Case {
        std::string_view name;
        std::string_view reply;
    };
    // Names are trimmed before they are judged, so one made of blanks counts as empty and gets the
    // usage line. The others fail on a blank inside, a dot, a non-ASCII letter, a path, or the
    // reserved name.
    const Case cases[] = {
        {"", "Usage: /newmod <name>"},
        {" \t\xE3\x80\x80 ", "Usage: /newmod <name>"},  // U+3000 is white space too
        {"my mod", host::mod_name_rule_text},
        {"a.b", host::mod_name_rule_text},
        {"caf\xC3\xA9", host::mod_name_rule_text},
        {"../up", host::mod_name_rule_text},
        {"storage", "Error: 'storage' holds the games' saved data and cannot be a mod"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("new_mod", c.name), c.reply);
        EXPECT_EQ(shell.host().active_mod_name, "keep");
    }
    // A refusal that came only after the files were written would leave env.ts here.
    EXPECT_FALSE(fs::exists(mods() / "storage" / "env.ts"));
    // Joined to the mods folder, "../up" would name this path beside it.
    EXPECT_FALSE(fs::exists(mods().parent_path() / "up"));
    // Covers the whole table at once, because the channel was last emptied in prepare.
    EXPECT_TRUE(active_mod_commands().empty());
}

TEST_F(ModFunctionsTest, NewModMakesTheFolderItsFilesAndSwitchesToIt) {
    prepare({}, "");
    // U+2003 and a line feed around the name: both are trimmed.
    EXPECT_EQ(call("new_mod", "\xE2\x80\x83 demo\n"), "Created mod 'demo' and switched to it.");
    EXPECT_EQ(test::read_text(mods() / "demo" / "env.ts"), host::mods_env_ts());
    EXPECT_EQ(test::read_text(mods() / "demo" / "tsconfig.json"), expected_tsconfig);
    // Pins the expected text itself: an edit to the constant above has to change this number too.
    EXPECT_EQ(expected_tsconfig.size(), 78u);
    // The file holds the bare trimmed name, without a line feed.
    EXPECT_EQ(test::read_text(mods() / ".active"), "demo");
    EXPECT_EQ(shell.host().active_mod_name, "demo");
    EXPECT_EQ(active_mod_commands(), std::vector<std::string>{"demo"});
    EXPECT_EQ(shell.text("sys", "list_mods"), "* demo");
}

TEST_F(ModFunctionsTest, NewModOverAnExistingModRewritesOnlyEnvTs) {
    // "other" is active but has no folder, so the switch to "old" shows in the host's state.
    prepare({"old"}, "other");
    test::write_text(mods() / "old" / "env.ts", "stale");
    test::write_text(mods() / "old" / "tsconfig.json", "{\"mine\": true}");
    test::write_text(mods() / "old" / "main.ts", "export function mod_update(): void {}");
    // The reply is the same as for a new folder; only the files tell the two cases apart.
    EXPECT_EQ(call("new_mod", "old"), "Created mod 'old' and switched to it.");
    EXPECT_EQ(test::read_text(mods() / "old" / "env.ts"), host::mods_env_ts());
    EXPECT_EQ(test::read_text(mods() / "old" / "tsconfig.json"), "{\"mine\": true}");
    EXPECT_EQ(test::read_text(mods() / "old" / "main.ts"), "export function mod_update(): void {}");
    EXPECT_EQ(shell.host().active_mod_name, "old");
}

TEST_F(ModFunctionsTest, NewModWhereAFileStandsAnswersTheError) {
    prepare({"keep"}, "keep");
    test::write_text(mods() / "blocked", "a file");
    // "blocked" keeps the name rule, so the refusal has to come from the file in the way. The
    // exact words after "Error: " are left open.
    const std::string reply = call("new_mod", "blocked");
    EXPECT_TRUE(reply.starts_with("Error: ")) << reply;
    EXPECT_NE(reply, host::mod_name_rule_text);
    EXPECT_EQ(shell.host().active_mod_name, "keep");
    EXPECT_EQ(test::read_text(mods() / "blocked"), "a file");
    EXPECT_TRUE(active_mod_commands().empty());
}

TEST_F(ModFunctionsTest, NewModRefusesALinkWhereTheFolderWouldBe) {
    prepare({"keep"}, "keep");
    const fs::path outside = shell.dir() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, mods() / "linked");
    // The target of this link does not exist. A plain existence test follows the link and reports
    // nothing there, so the link itself has to be looked at.
    fs::create_symlink(shell.dir() / "missing", mods() / "dangling");
    for (std::string_view name : {"linked", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call("new_mod", name), fmt::format("Error: '{}' in the mods folder is a link, not a folder", name));
    }
    // Neither link may be written through: the folder outside stays empty and the missing target
    // is not created.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(shell.dir() / "missing"));
    EXPECT_EQ(shell.host().active_mod_name, "keep");
    EXPECT_TRUE(active_mod_commands().empty());
}

TEST_F(ModFunctionsTest, SetActiveAcceptsOnlyListedFoldersByteForByte) {
    prepare({"Pong", "with blank", ".sessions", "storage", "real"}, "real");
    fs::create_directory_symlink(mods() / "real", mods() / "linked");
    test::write_text(mods() / "plain", "x");
    struct Case {
        std::string_view name;
        std::string_view reply;
    };
    // "pong" differs from the folder "Pong" only in case, and has to fail even where the file
    // system ignores case. The other entries exist on disk but are left out of the listing, so
    // they get the same answer as a missing mod.
    const Case cases[] = {
        {"", "Usage: /mod <name>"},
        {"pong", "Error: mod 'pong' does not exist. Use /newmod pong to create it."},
        {".sessions", "Error: mod '.sessions' does not exist. Use /newmod .sessions to create it."},
        {"storage", "Error: mod 'storage' does not exist. Use /newmod storage to create it."},
        {"linked", "Error: mod 'linked' does not exist. Use /newmod linked to create it."},
        {"plain", "Error: mod 'plain' does not exist. Use /newmod plain to create it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("set_active_mod", c.name), c.reply);
        EXPECT_EQ(shell.host().active_mod_name, "real");
    }
    EXPECT_TRUE(active_mod_commands().empty());

    // A folder new_mod would refuse can still be chosen.
    EXPECT_EQ(call("set_active_mod", "  with blank "), "Active mod: with blank");
    EXPECT_EQ(shell.host().active_mod_name, "with blank");
    EXPECT_EQ(test::read_text(mods() / ".active"), "with blank");
    EXPECT_EQ(call("set_active_mod", "Pong"), "Active mod: Pong");
    // Just the two successful calls, in order; the refused names above sent nothing.
    EXPECT_EQ(active_mod_commands(), (std::vector<std::string>{"with blank", "Pong"}));
}

TEST_F(ModFunctionsTest, AStandaloneRunNeverWritesActive) {
    prepare({"one", "two"}, "one");
    // Read after prepare, which changes the name only in the host and leaves this file alone.
    const std::string before = test::read_text(mods() / ".active");
    // An app id makes the run standalone: the switch still happens in memory, but is not kept on
    // disk.
    shell.host().app_id = "someapp";
    EXPECT_EQ(call("set_active_mod", "two"), "Active mod: two");
    EXPECT_EQ(shell.host().active_mod_name, "two");
    EXPECT_EQ(test::read_text(mods() / ".active"), before);
}

TEST(ModFunctionsWithoutMemory, DoNothingAndAnswerZero) {
    PrivilegedShell shell(ShellMemory::None);
    const fs::path mods = shell.dir() / "mods";
    const std::string active = shell.host().active_mod_name;
    for (std::string_view name : {"new_mod", "set_active_mod", "list_mods"}) {
        SCOPED_TRACE(name);
        // list_mods takes no parameters, while the other two take a pointer and a length. The
        // count has to match the export's signature or the call itself fails.
        const std::vector<int32_t> args = name == "list_mods" ? std::vector<int32_t>{} : std::vector<int32_t>{0, 4};
        // The raw word is checked because a real reply, even an empty one, carries a non-zero
        // address in its upper half.
        EXPECT_EQ(shell.word("sys", name, args), 0);
    }
    EXPECT_EQ(shell.host().active_mod_name, active);
    EXPECT_TRUE(shell.commands().empty());
}

TEST(ModFunctionsWithoutAgent, StillSwitch) {
    // With no agent there is no command link to send on, and the switch must not depend on one.
    PrivilegedShell shell(ShellMemory::OnePage, PrivilegedShell::Agent::Absent);
    EXPECT_EQ(shell.text("sys", "new_mod", shell.put("solo")), "Created mod 'solo' and switched to it.");
    EXPECT_EQ(shell.host().active_mod_name, "solo");
}

}  // namespace
}  // namespace quorvane::privileged
