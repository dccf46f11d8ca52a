// The hidden-games lock (the word check against test product data, the dialog, the marker) and
// the local data reset (the dialog and the erase over real folder trees in a temporary folder).
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "host/guest_host.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "shell/local_data_reset.h"
#include "shell/menu_lock.h"
#include "shell/menu_update.h"
#include "shell/mod_selector.h"
#include "shell_test_app.h"
#include "support/test_support.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

// Fixed bytes, so the digest that test_product derives from them is the same in every run.
constexpr std::array<uint8_t, unlock_salt_bytes> test_salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The collection's data with a word the tests know, and few iterations to keep them quick.
const MenuProductData& test_product() {
    // Built once, on the first call: Steps::step asks for this data on each frame, and the 1000
    // iterations must not be repeated there. The returned reference stays valid for the rest of
    // the run.
    static const MenuProductData data = [] {
        MenuProductData d = product_menu_data();
        // Only the unlock digest is replaced, the other fields stay the product's. The word is
        // given with a capital, and the tests type it in other cases, so both sides have to be
        // folded alike before hashing.
        d.unlock = make_unlock_digest("Tangelo", test_salt, 1000);
        return d;
    }();
    return data;
}

TEST(UnlockWord, MatchesTheTrimmedWordInAnyCase) {
    struct Case {
        std::string typed;
        bool matches;
    };
    // White space is dropped at the two ends only: "  TanGelo \t" matches while "tang elo" does
    // not. The last entry is UTF-8 with an accented second letter, which must not be folded to a
    // plain a.
    const Case cases[] = {
        {"tangelo", true},   {"TANGELO", true},   {"  TanGelo \t", true}, {"tang elo", false},
        {"tangelos", false}, {"tangel", false},   {"", false},            {"tangelo\n", true},
        {"tangel0", false},  {"t\xc3\xa1ngelo", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(unlock_word_matches(c.typed, test_product().unlock), c.matches);
    }
}

TEST(UnlockWord, TheDigestIsTheOneTheToolPrints) {
    // tools/unlock_digest.py Moorhen --salt 000102030405060708090a0b0c0d0e0f --iterations 1000
    std::array<uint8_t, unlock_salt_bytes> salt{};
    // Counts 0 to 15, which gives the same sixteen bytes as the --salt argument in the command
    // above.
    for (uint8_t i = 0; i < salt.size(); ++i) salt[i] = i;
    const UnlockDigest digest = make_unlock_digest("Moorhen", salt, 1000);
    std::string hex;
    // Two digits for each byte, so a byte below 0x10 keeps its leading zero and the text can be
    // compared with the tool's output.
    for (uint8_t b : digest.digest) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, "f9df4fb03337b27777a552927f43207209e8692182b1eefb3f616f195491929d");
}

TEST(UnlockWord, ShippedDataHoldsADigestAndNoWord) {
    const UnlockDigest& shipped = product_menu_data().unlock;
    EXPECT_EQ(shipped.iterations, 100'000u);
    EXPECT_NE(shipped.digest, (std::array<uint8_t, unlock_digest_bytes>{}));
    // The word of the tests must not open the shipped lock; this would fail if the digest made for
    // test_product were ever put into the product data.
    EXPECT_FALSE(unlock_word_matches("tangelo", shipped));
}

// Builds a menu by hand in its locked state: all_entries holds three games, entries only the first
// and third, so vaultrun is known to the menu but not listed.
ModSelector locked_menu() {
    ModSelector menu;
    for (const char* name : {"amber", "vaultrun", "birch"}) {
        menu.all_entries.push_back({name, std::string(name) + "/build/" + name + ".wasm", false});
        // One art for each entry, since the two lists go by the same index.
        menu.all_arts.emplace_back();
    }
    menu.entries = {menu.all_entries[0], menu.all_entries[2]};
    menu.arts.resize(2);
    // Selection and scroll start away from zero, so a test can tell that unlocking put them back.
    menu.selected = 1;
    menu.scroll = 12.0f;
    return menu;
}

// Drives a menu frame by frame without a window. The input stays as it is between steps, so a test
// can hold a button down over several frames, and the actions pile up in order until the test
// looks at them.
struct Steps {
    ModSelector menu;
    MenuFrameInput in;
    std::vector<MenuAction> actions;
    MenuAction step() {
        MenuAction a = step_menu(menu, in, test_product());
        // std::monostate stands for a frame without an action. It is left out, so the size of
        // actions is the number of things the menu really asked for.
        if (!std::holds_alternative<std::monostate>(a)) actions.push_back(a);
        return a;
    }
    // Holds a key for one frame and lets go for the next. The keys are a bit field: bit 10, for
    // example, lands in byte 1 with the mask 0x04. The second step gives the menu a frame with no
    // key down before the next press.
    void key(uint8_t bit) {
        in.keys[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        step();
        in.keys = {};
        step();
    }
    // Presses in the middle of the rectangle and releases there one frame later. Both frames are
    // needed because the dialogs act on the release, and the pointer stays at that place
    // afterwards.
    void click(const MenuRect& r) {
        in.pointer_x = r.x + r.w / 2, in.pointer_y = r.y + r.h / 2;
        in.primary_down = true;
        step();
        in.primary_down = false;
        step();
    }
};

TEST(UnlockDialog, ChecksTheFieldOnEnterOrTheUnlockButton) {
    struct Case {
        const char* what;
        std::string typed;
        bool by_button;
        bool accepted;
    };
    const Case cases[] = {
        {"typed Enter with the word", "tangelo\n", false, true},
        {"the Unlock button with the word", "TANGELO", true, true},
        {"typed Enter with an empty field", "\n", false, false},
        {"one letter more", "tangelos\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Steps s{locked_menu(), {}, {}};
        // With the dialog closed, "u" is the shortcut that opens it. It does not land in the
        // field, or the word typed next would read "utangelo" and be refused.
        menu_text_input(s.menu, "u");
        menu_text_input(s.menu, c.typed);
        // menu_text_input is given no product data, so it cannot judge the word itself. A typed
        // Enter is therefore only settled by the step that follows, while the button needs the two
        // steps of a click.
        if (c.by_button) s.click(unlock_dialog_rects(s.menu, 1280, 800).unlock);
        else s.step();
        ASSERT_EQ(s.actions.size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(s.menu.unlocked, c.accepted);
        EXPECT_EQ(s.menu.unlock_open, !c.accepted);
        EXPECT_EQ(s.menu.unlock_error, !c.accepted);
        // The field is emptied whatever the outcome, so after a refusal the word has to be typed
        // again from the start.
        EXPECT_TRUE(s.menu.unlock_text.empty());
        if (c.accepted) {
            // The visible list grows from two games to three, which shifts the indexes: 1 was
            // birch before and is vaultrun now. Selection and scroll go back to zero so that they
            // don't point at another game.
            EXPECT_EQ(s.menu.entries, s.menu.all_entries);
            EXPECT_EQ(s.menu.arts.size(), 3u);
            EXPECT_EQ(s.menu.selected, 0u);
            EXPECT_EQ(s.menu.scroll, 0.0f);
        }
    }
}

TEST(UnlockDialog, ReopeningShowsNoErrorAndCancelOrEscapeClose) {
    Steps s{locked_menu(), {}, {}};
    menu_text_input(s.menu, "u");
    menu_text_input(s.menu, "wrong\n");
    s.step();
    ASSERT_TRUE(s.menu.unlock_error);
    // New letters typed after the refusal, so that Cancel has something in the field to throw
    // away.
    menu_text_input(s.menu, "abc");
    s.click(unlock_dialog_rects(s.menu, 1280, 800).cancel);
    EXPECT_FALSE(s.menu.unlock_open);
    EXPECT_TRUE(s.menu.unlock_text.empty());
    menu_text_input(s.menu, "u");
    // The error belongs to one opening of the dialog. The refusal above must not show when the
    // dialog comes up again.
    EXPECT_FALSE(s.menu.unlock_error);
    s.key(menu_key::escape);
    EXPECT_FALSE(s.menu.unlock_open);
    // Neither the wrong word nor the two ways of closing may hand an action to the caller.
    EXPECT_TRUE(s.actions.empty());
}

TEST(UnlockDialog, DrawsBulletsForTheTypedCharacters) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(test_app::make_app(dir));
    ModSelector menu = locked_menu();
    menu_text_input(menu, "u");
    // Four bytes but three characters, as the last one takes two bytes in UTF-8. The three bullets
    // expected below show that characters are counted, not bytes.
    menu_text_input(menu, "ab\xc3\xa9");
    const TextMetrics metrics{app->host().fonts, app->host().glyph_atlas};
    // Starts with a text from the screen below. It is missing from the expected list, so the
    // dialog has to take it out of the operations instead of only drawing over it.
    std::vector<gpu::DrawOp> ops = {gpu::draw::Text{.text = "behind"}};
    draw_unlock_dialog(menu, ops, 1280, 800, metrics);
    std::vector<std::string> texts;
    for (const gpu::DrawOp& op : ops)
        if (const auto* t = op.get_if<gpu::draw::Text>()) texts.push_back(t->text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Unlock games", "Enter the password.", "\u2022\u2022\u2022", "Cancel",
                                               "Unlock"}));
}

class MenuLockApp : public ::testing::Test {
protected:
    void SetUp() override { m_app = TRY_OR_FAIL(test_app::make_app(m_dir)); }
    // Spelled out here instead of taken from the host, so a change of the marker's name or place
    // fails these tests.
    fs::path marker() const { return m_dir.path() / "mods" / "storage" / "host.games-unlocked"; }
    // Declared before the app, so it is destroyed after it and the app never outlives its folder.
    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

TEST_F(MenuLockApp, AcceptingWritesTheMarker) {
    test::LogCapture logs;
    accept_unlock(*m_app);
    EXPECT_TRUE(m_app->core().games_unlocked);
    EXPECT_EQ(test::read_text(marker()), "1");
    // Reads the lock from disk again, as opposed to the flag in core, which only shows that the
    // running app is unlocked.
    EXPECT_TRUE(host::games_menu_unlocked(m_app->host().mods_root));
    EXPECT_EQ(logs.count_exact("menu unlock accepted; four additional games available"), 1u);
    EXPECT_EQ(m_app->logged_layout_size, (std::pair<uint32_t, uint32_t>{0, 0}));
}

TEST_F(MenuLockApp, AFailingRenameLeavesNoMarkerAndUnlocksThisRunOnly) {
    test::LogCapture logs;
    // Lets every step but Rename go ahead, so whatever was written before that step is there to be
    // tidied away.
    accept_unlock(*m_app, [](core::SaveStep step, const fs::path&) -> Result<void> {
        if (step == core::SaveStep::Rename) return Error::msg("planted rename failure");
        return ok();
    });
    // The word was right, so the running app stays unlocked even though the marker could not be
    // saved.
    EXPECT_TRUE(m_app->core().games_unlocked);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(logs.count("menu unlock persists for this session only: "), 1u) << logs.all();
    EXPECT_EQ(logs.count("planted rename failure"), 1u);
    std::error_code ec;
    // The whole storage folder must be empty, a half-written temporary file included. With an
    // error code passed in, a folder that does not exist gives an empty range and no exception.
    for (const auto& entry : fs::directory_iterator(marker().parent_path(), ec))
        ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(MenuLockApp, OnlyASingleOneByteOpensTheLock) {
    struct Case {
        std::string text;
        bool unlocked;
    };
    // The marker is compared byte for byte. Unlike the typed word it is not trimmed, so "1\n"
    // keeps the games locked.
    const Case cases[] = {{"1", true}, {"1\n", false}, {"", false}, {"0", false}, {"11", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_text(marker(), c.text);
        EXPECT_EQ(host::games_menu_unlocked(m_app->host().mods_root), c.unlocked);
    }
}

// --- the reset dialog -------------------------------------------------------------------------

TEST(ResetDialog, EnterCancelsUntilTheFocusMovesToErase) {
    struct Case {
        const char* what;
        std::vector<uint8_t> keys;
        bool erased;
        bool still_open;
    };
    using namespace menu_key;
    // The focus starts on Cancel, so an Enter pressed by habit erases nothing. Right moves it to
    // Erase and Left moves it back. Only the confirmed erase yields an action; cancelling just
    // closes the dialog.
    const Case cases[] = {
        {"Enter right away cancels", {enter}, false, false},
        {"Right then Enter erases", {right, enter}, true, false},
        {"Right, Left, Enter cancels", {right, left, enter}, false, false},
        {"Escape cancels", {right, escape}, false, false},
        {"Right alone waits", {right}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Steps s{locked_menu(), {}, {}};
        menu_text_input(s.menu, "r");
        for (uint8_t key : c.keys) s.key(key);
        EXPECT_EQ(s.actions.size(), c.erased ? 1u : 0u);
        EXPECT_EQ(s.menu.reset_open, c.still_open);
    }
}

TEST(ResetDialog, APressMustBeReleasedOnTheSameButton) {
    Steps s{locked_menu(), {}, {}};
    test::LogCapture logs;
    menu_text_input(s.menu, "r");
    EXPECT_EQ(logs.count_exact("menu reset: confirmation opened"), 1u);
    const ResetDialogRects r = reset_dialog_rects(s.menu, 1280, 800);
    s.in.pointer_x = r.erase.x + 5, s.in.pointer_y = r.erase.y + 5;
    s.in.primary_down = true;
    s.step();
    // Forty pixels left of the button's edge with the mouse button still held: the press began on
    // Erase, but the release will come outside it.
    s.in.pointer_x = r.erase.x - 40;
    s.step();
    s.in.primary_down = false;
    s.step();
    // Such a release counts for nothing: it neither erases nor closes the dialog.
    EXPECT_TRUE(s.menu.reset_open);
    EXPECT_TRUE(s.actions.empty());
    s.click(r.cancel);
    EXPECT_FALSE(s.menu.reset_open);
    EXPECT_EQ(logs.count_exact("menu reset: cancelled"), 1u);
    // The shortcut works in upper case too. The rectangles taken at the first opening are used
    // again, as the window size is the same.
    menu_text_input(s.menu, "R");
    s.click(r.erase);
    EXPECT_EQ(s.actions.size(), 1u);
    EXPECT_EQ(logs.count_exact("menu reset: erase confirmed"), 1u);
}

// --- the erase --------------------------------------------------------------------------------

class LocalDataReset : public ::testing::Test {
protected:
    fs::path mods() const { return m_dir.path() / "mods"; }
    fs::path root() const { return mods() / "storage"; }
    // The console's own layout: the storage folder inside the mods folder, no app id, and two
    // folders to keep that lie outside the root. Tests change single fields of this to build the
    // other layouts.
    ResetPlaces places() const { return {root(), mods(), std::nullopt, {m_dir.path() / "home", m_dir.path() / "exe"}}; }
    void file(const fs::path& path) {
        fs::create_directories(path.parent_path());
        test::write_text(path, "x");
    }
    test::TempDir m_dir;
};

TEST_F(LocalDataReset, CountsWhatItErases) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // below the storage root
        bool marker;
        size_t erased;
    };
    // Only files are counted. In the third case the folders saves and saves/deep go as well, but
    // the result is 2 + 3 = 5. The marker counts like any other file.
    const Case cases[] = {
        {"an empty root and no marker", {}, false, 0},
        {"a root holding only the marker", {}, true, 1},
        {"two files and three in a sub-folder", {"a", "b", "saves/deep/c", "saves/deep/d", "saves/e"}, false, 5},
        {"the marker and a save", {"save"}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from an empty root, so nothing from the one before can change the
        // count.
        fs::remove_all(root());
        fs::create_directories(root());
        for (const std::string& f : c.files) file(root() / f);
        if (c.marker) test::write_text(root() / "host.games-unlocked", "1");
        test::LogCapture logs;
        EXPECT_EQ(erase_local_data(places()), c.erased);
        EXPECT_EQ(logs.count_exact(fmt::format("menu reset: erased {} stored files under {}", c.erased, root().string())),
                  1u)
            << logs.all();
        // The root itself stays and only its content goes. The log line is expected for a count of
        // zero too.
        EXPECT_TRUE(fs::is_directory(root()));
        EXPECT_TRUE(fs::is_empty(root()));
    }
}

TEST_F(LocalDataReset, ALinkedOutsideFolderLosesOnlyTheLink) {
    const fs::path outside = m_dir.path() / "outside";
    file(outside / "keep1");
    file(outside / "inner" / "keep2");
    file(root() / "save");
    fs::create_directory_symlink(outside, root() / "linked");
    fs::create_symlink(outside / "keep1", root() / "file_link");
    fs::create_directories(root() / "sub");
    fs::create_directory_symlink(outside, root() / "sub" / "deeper_link");
    // The four are save, linked, file_link and sub/deeper_link. A link counts as one entry and is
    // not followed, and the plain folder sub adds nothing.
    EXPECT_EQ(count_files_recursive(root()), 4u);
    EXPECT_EQ(erase_local_data(places()), 4u);
    EXPECT_TRUE(fs::is_empty(root()));
    EXPECT_EQ(test::read_text(outside / "keep1"), "x");
    EXPECT_EQ(test::read_text(outside / "inner" / "keep2"), "x");
}

TEST_F(LocalDataReset, RefusesARootThatIsNotADedicatedDataFolder) {
    const fs::path real = m_dir.path() / "real_storage";
    // The file that must survive each refusal; it is read back at the end of every case.
    file(real / "precious");
    // A function and not a ready value, because some cases change the folder tree and must do so
    // just before their own run.
    struct Case {
        const char* what;
        std::function<ResetPlaces()> make;
    };
    const Case cases[] = {
        {"a root that is a link",
         [&] {
             fs::create_directories(mods());
             // Clears the place for the link. The target holds a real file, so following the link
             // would destroy it.
             fs::remove_all(root());
             fs::create_directory_symlink(real, root());
             return places();
         }},
        {"a root that is the home folder",
         [&] {
             // The app id equals the folder's name and the mods folder lies outside the root, so
             // the entry in keep is the one thing left to refuse.
             ResetPlaces p = places();
             p.keep = {real};
             p.storage_root = real;
             p.mods_root = real.parent_path();
             p.app_id = "real_storage";
             return p;
         }},
        {"a root above the home folder",
         [&] {
             ResetPlaces p = places();
             fs::create_directories(real / "home");
             // Here the kept folder is below the root, not equal to it; erasing the root would
             // take it along.
             p.keep = {real / "home"};
             p.storage_root = real;
             p.app_id = "real_storage";
             return p;
         }},
        {"a root that is not the storage folder beside the mods",
         [&] {
             // Without an app id the root has to be the storage folder of the mods folder, and
             // real_storage is not.
             ResetPlaces p = places();
             p.storage_root = real;
             return p;
         }},
        {"an app's root named for another app",
         [&] {
             ResetPlaces p = places();
             p.storage_root = real;
             // With an app id the last part of the root must be that id: real_storage against
             // "other" is refused.
             p.app_id = "other";
             return p;
         }},
        {"a root that holds the mods folder",
         [&] {
             ResetPlaces p = places();
             p.storage_root = real;
             // The id fits the folder this time, but the mods would be erased together with the
             // data.
             p.mods_root = real / "mods";
             p.app_id = "real_storage";
             return p;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ResetPlaces p = c.make();
        test::LogCapture logs;
        EXPECT_EQ(erase_local_data(p), 0u);
        EXPECT_EQ(logs.count_exact(fmt::format("menu reset: refused to erase {}: not a dedicated data folder",
                                               p.storage_root.string())),
                  1u)
            << logs.all();
        EXPECT_EQ(logs.count("erased"), 0u) << "a refusal erased nothing and says only that: " << logs.all();
        EXPECT_EQ(test::read_text(real / "precious"), "x");
    }
}

TEST_F(LocalDataReset, AnAppsOwnDataFolderIsErased) {
    // Not inside the mods folder at all; it is accepted because its last part equals the app id
    // set below.
    const fs::path data = m_dir.path() / "data" / "pellwick";
    file(data / "a");
    file(data / "b" / "c");
    ResetPlaces p = places();
    p.storage_root = data;
    p.app_id = "pellwick";
    EXPECT_OK(check_dedicated_data_folder(p));
    EXPECT_EQ(erase_local_data(p), 2u);
}

TEST_F(LocalDataReset, AFailedRemovalIsNamedAndNotCounted) {
    file(root() / "a");
    // A tree nested deeper than an erase goes: its removal fails, and the erase goes on.
    fs::path deep = root() / "deep";
    // Runs once more than max_reset_depth, as the bound is included: a limit of 3 would give four
    // levels of "d" under deep.
    for (int i = 0; i <= max_reset_depth; ++i) deep /= "d";
    file(deep / "bottom");
    file(root() / "z");
    test::LogCapture logs;
    // The files a and z count, whichever side of deep the folder listing puts them on. The file at
    // the bottom does not.
    EXPECT_EQ(erase_local_data(places()), 2u);
    // The message names the entry directly under the root, not the level at which the erase gave
    // up.
    EXPECT_EQ(logs.count(fmt::format("menu reset: could not remove {}: ", (root() / "deep").string())), 1u) << logs.all();
    EXPECT_TRUE(fs::exists(deep / "bottom"));
    EXPECT_FALSE(fs::exists(root() / "a"));
    EXPECT_FALSE(fs::exists(root() / "z"));
}

// Drops what lets root write past permission bits, for the calling process only.
bool drop_file_capabilities() {
    // Version 3 of the interface splits each set over two 32-bit words, hence the array of two
    // below. The pid 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // Reads the present sets first, so that only the three bits below change.
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        // The word is cap / 32 and the bit cap % 32; CAP_DAC_OVERRIDE is 1, so it is word 0 with
        // the mask 0x2. The bit must leave both sets: capset refuses an effective capability that
        // is not permitted.
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(LocalDataReset, AReadOnlyFolderIsNamedAndNotCounted) {
    file(root() / "a");
    file(root() / "locked" / "b");
    // Without the write bit the folder can still be listed and entered, but no entry can be
    // removed from it.
    fs::permissions(root() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // The erase runs in a child without the capabilities that let root ignore the folder's bits,
    // so the case is the same for every user, CI's root included. The child reports through its
    // exit status: the count erased, then whether the folder was named once.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 100 cannot be mistaken for a result, since the largest one is 9 * 10 + 1 = 91. ::_exit
        // leaves without running the destructors and exit handlers that the child inherited from
        // the test program.
        if (!drop_file_capabilities()) ::_exit(100);
        test::LogCapture logs;
        // Goes into the tens of the exit status, capped at 9 because a status has only eight bits.
        // One file erased and the folder named once gives 11.
        const size_t erased = erase_local_data(places());
        const bool named =
            logs.count(fmt::format("menu reset: could not remove {}: ", (root() / "locked").string())) == 1u;
        ::_exit(static_cast<int>(std::min<size_t>(erased, 9) * 10 + (named ? 1 : 0)));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Given back before the checks below, which may return early, so the folder can be removed
    // with the rest.
    fs::permissions(root() / "locked", fs::perms::owner_all);
    // The exit status means something only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "could not drop the file capabilities";
    EXPECT_EQ(WEXITSTATUS(status) / 10, 1) << "files erased";
    EXPECT_EQ(WEXITSTATUS(status) % 10, 1) << "the read-only folder named in the log";
    EXPECT_TRUE(fs::exists(root() / "locked" / "b"));
    EXPECT_FALSE(fs::exists(root() / "a"));
}

TEST(UsableAppId, NamesOnlyPlainFolders) {
    struct Case {
        std::string id;
        bool usable;
    };
    // An id becomes the name of a folder, so separators, spaces, bytes outside ASCII and a leading
    // dot are refused, while a dot further in is fine. The longest id is 64 characters.
    const Case cases[] = {
        {"pellwick", true},       {"my.app-2_x", true},  {"", false},           {".hidden", false},
        {"..", false},            {"a/b", false},        {"a b", false},        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false}, {"caf\xc3\xa9", false}, {"-dash", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(usable_app_id(c.id), c.usable);
    }
}

TEST_F(MenuLockApp, ErasingLocksTheHiddenGamesAgain) {
    test_app::install_game(m_dir, "amber");
    test_app::install_game(m_dir, "vaultrun");
    test::write_text(marker(), "1");
    // The app was made before the marker was written, so the flag in memory is set by hand to
    // agree with the disk.
    m_app->core().games_unlocked = true;
    build_mod_selector(*m_app);
    ASSERT_EQ(m_app->menu->entries.size(), 2u);
    ASSERT_TRUE(m_app->menu->unlocked);
    confirm_erase(*m_app);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(m_app->core().games_unlocked);
    ASSERT_TRUE(m_app->menu);
    // Amber is still there, so the erase took the stored data and left the installed games alone.
    // Vaultrun is installed as well but hidden again.
    ASSERT_EQ(m_app->menu->entries.size(), 1u);
    EXPECT_EQ(m_app->menu->entries[0].name, "amber");
    EXPECT_FALSE(m_app->menu->unlocked);
    menu_text_input(*m_app->menu, "u");
    EXPECT_TRUE(m_app->menu->unlock_open);
}

}  // namespace
}  // namespace quorvane::shell
