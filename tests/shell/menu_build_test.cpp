// The games menu from the mods folder to the frame's draw list: building the record, titles, the
// layout rules, the drawing and the overlay that puts the menu or the back chip into the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/builtin_fonts.h"
#include "gpu/readback.h"
#include "host/guest_world.h"
#include "host/host_state.h"
#include "host/texture_table.h"
#include "shell/menu_drawing.h"
#include "shell/menu_layout.h"
#include "shell/mod_selector.h"
#include "shell/navigation.h"
#include "shell/overlay.h"
#include "shell/shell_test_app.h"
#include "update/update_profile.h"
#include "update/update_service.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using gpu::DrawOp;
namespace draw = gpu::draw;

constexpr std::array<std::string_view, 1> test_non_games = {"toolbox"};
// A collection game stays in the menu without key art even when other games have some. hidden1 is
// also in test_hidden, which keeps it out until the menu is unlocked.
constexpr std::array<std::string_view, 2> test_collection = {"keeper", "hidden1"};
constexpr std::array<GameTitle, 1> test_titles = {{{"keeper", "The Keeper"}}};
constexpr std::array<std::string_view, 1> test_hidden = {"hidden1"};
// keeper is the game with a table title and the one the two-sentence description belongs to; the
// play choice test expects both sentences as separate lines.
const MenuProductData test_product{test_non_games, test_collection, test_titles, "keeper",
                                   "First line here. Second line there", test_hidden};

// Repeats one RGBA colour w × h times and encodes it. The count is widened to 64 bits before
// multiplying, so large sizes cannot wrap.
std::vector<uint8_t> solid_png(uint32_t w, uint32_t h, std::array<uint8_t, 4> rgba) {
    std::vector<uint8_t> pixels;
    for (uint64_t i = 0; i < uint64_t{w} * h; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    return gpu::encode_png_rgba(w, h, pixels);
}

// Creates the parent folders first, so callers can name a path several levels deep. The string is
// built with an explicit length because PNG and JPEG data contain zero bytes.
void write_bytes(const fs::path& file, std::span<const uint8_t> bytes) {
    fs::create_directories(file.parent_path());
    test::write_text(file, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Gives each test its own temporary folder with mods and assets beneath it. Tests lay out files
// first and then call build(), which reads the folders as they are at that moment.
class MenuBuild : public ::testing::Test {
protected:
    fs::path mods() const { return m_dir.path() / "mods"; }
    fs::path assets() const { return m_dir.path() / "assets"; }
    // Writes the bytes to mods/<name>/build/<name>.wasm. They need not be a valid module: these
    // tests depend on which export names appear in the bytes, not on running them.
    void module(const std::string& name, std::string_view bytes) {
        const fs::path file = mods() / name / "build" / (name + ".wasm");
        fs::create_directories(file.parent_path());
        test::write_text(file, bytes);
    }
    void game(const std::string& name) { module(name, "wasm....mod_update...."); }
    // The 8 × 5 size is deliberate: the library test reads it back from the record to show that
    // the picture's own dimensions are kept.
    void key_art(const std::string& relative) { write_bytes(assets() / relative, solid_png(8, 5, {10, 200, 30, 255})); }
    // Uses the same texture table for each call, so a test can look up the record's handles in
    // m_textures after the record is gone.
    ModSelector build(bool unlocked = false) {
        MenuBuildInput input;
        input.mods_root = mods();
        input.asset_dir = assets();
        input.product = &test_product;
        input.unlocked = unlocked;
        input.textures = &m_textures;
        return build_menu_record(input);
    }
    // Keeps the record's order, so comparing the result checks the sorting of the menu as well as
    // its contents.
    static std::vector<std::string> names(const ModSelector& menu) {
        std::vector<std::string> out;
        for (const auto& e : menu.entries) out.push_back(e.name);
        return out;
    }

    // Must stay above m_textures, whose initialiser calls m_dir.path(); members are initialised in
    // declaration order.
    test::TempDir m_dir;
    host::TextureTable m_textures{m_dir.path() / "mods", nullptr};
};

// Both folders have key art, so the key art rule cannot be what drops library. It is left out
// because its module has mod_init but no mod_update.
TEST_F(MenuBuild, ALibraryModNeverShowsEvenWithKeyArt) {
    game("alpha");
    module("library", "wasm....mod_init only....");
    key_art("keyart/alpha.png");
    key_art("keyart/library.png");
    const ModSelector menu = build();
    EXPECT_EQ(names(menu), std::vector<std::string>{"alpha"});
    // arts runs parallel to entries: slot 0 belongs to alpha. The size is asserted first because
    // the lines below index into it.
    ASSERT_EQ(menu.arts.size(), 1u);
    ASSERT_TRUE(menu.arts[0].key_art);
    EXPECT_EQ(menu.arts[0].key_art->width, 8.0f);
    EXPECT_EQ(menu.arts[0].key_art->height, 5.0f);
    EXPECT_EQ(menu.selected, std::optional<size_t>(0));
}

// The VR mark is a plain substring match: mod_vroom_layout contains mod_vr and counts, while
// mod_v_r does not. The modules are written in reverse order to show that the list comes out
// sorted.
TEST_F(MenuBuild, ModVrCountsInsideALongerName) {
    module("roomy", "wasm..mod_update..mod_vroom_layout..");
    module("flat", "wasm..mod_update..mod_v_r..");
    const ModSelector menu = build();
    ASSERT_EQ(names(menu), (std::vector<std::string>{"flat", "roomy"}));
    EXPECT_FALSE(menu.entries[0].has_vr_room);
    EXPECT_TRUE(menu.entries[1].has_vr_room);
    EXPECT_EQ(menu.entries[1].module_path, "roomy/build/roomy.wasm");
}

// Once some game has key art, a game without it is dropped unless it is in the collection. With
// art for alpha and beta, gamma goes and keeper stays; with no art at all, the four games are
// listed.
TEST_F(MenuBuild, KeyArtRuleHoldsBothWays) {
    struct Case {
        std::string name;
        bool with_art;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        // One game has key art: the other, not in the collection, is left out; a collection game stays.
        {"one has art", true, {"alpha", "beta", "keeper"}},
        {"none has art", false, {"alpha", "beta", "gamma", "keeper"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees are wiped so the second case does not find the pictures of the first, which
        // would hide gamma again.
        fs::remove_all(mods());
        fs::remove_all(assets());
        for (const char* name : {"alpha", "beta", "gamma", "keeper"}) game(name);
        fs::create_directories(assets());
        if (c.with_art) {
            // The two pictures cover two places and two formats: a JPEG in assets/keyart and a PNG
            // directly in assets.
            write_bytes(assets() / "keyart" / "alpha.jpg", test::read_bytes(test::fixture_source("shell/keyart_blue.jpg")));
            key_art("beta.png");
        }
        const ModSelector menu = build();
        EXPECT_EQ(names(menu), c.listed);
        if (c.with_art) {
            EXPECT_TRUE(menu.arts[0].key_art);
            EXPECT_TRUE(menu.arts[1].key_art);
            // Slot 2 is keeper, listed through the collection: its slot exists but holds no key
            // art.
            EXPECT_FALSE(menu.arts[2].key_art);
        }
    }
}

// Each folder but real breaks one condition: upper case, the reserved names storage and games, a
// leading dot, the product's non-game list, a module too short to hold the export name, and a
// symbolic link.
TEST_F(MenuBuild, SkipsWhatIsNotAGameFolder) {
    test::LogCapture logs;
    game("real");
    game("Upper");
    game("storage");
    game(".dotted");
    game("toolbox");
    game("games");
    module("tiny", "mod_updat");  // 9 bytes
    // mod_update has ten characters, so a nine-byte file cannot contain it. The size check makes
    // sure the helper added nothing, such as a newline, that would spoil this boundary case.
    ASSERT_EQ(fs::file_size(mods() / "tiny" / "build" / "tiny.wasm"), 9u);
    fs::create_directories(m_dir.path() / "elsewhere" / "build");
    // The target holds build/linked.wasm with the right export, so following the link would yield
    // a proper game. Its absence from the list therefore comes from the link itself.
    test::write_text(m_dir.path() / "elsewhere" / "build" / "linked.wasm", "wasm....mod_update....");
    fs::create_directory_symlink(m_dir.path() / "elsewhere", mods() / "linked");
    const ModSelector menu = build();
    EXPECT_EQ(names(menu), std::vector<std::string>{"real"});
    // A badly cased folder is worth a log line that tells the mod's owner the naming rule, whereas
    // storage is an expected folder and is skipped silently.
    EXPECT_EQ(logs.count_exact("mod selector: skipping folder 'Upper': game folders use lower-case letters, digits, "
                               "'_' and '-'"),
              1u);
    EXPECT_EQ(logs.count("skipping folder 'storage'"), 0u);
    EXPECT_EQ(logs.count_exact("mod selector: 1 games available; unlocked=false"), 1u);
}

// A module may also lie beside its source as main.wasm, and module_path then points there. unbuilt
// has the export's name in main.ts but no module, so it is not listed.
TEST_F(MenuBuild, AModBuiltWhereItsOwnBuildPutsItIsAGame) {
    game("built");
    test::write_text(mods() / "made" / "main.ts", "export function mod_update(): void {}\n");
    test::write_text(mods() / "made" / "main.wasm", "wasm....mod_update....");
    test::write_text(mods() / "unbuilt" / "main.ts", "export function mod_update(): void {}\n");
    const ModSelector menu = build();
    EXPECT_EQ(menu.entries, (std::vector<MenuEntry>{{"built", "built/build/built.wasm", false},
                                                   {"made", "made/main.wasm", false}}));
}

// Locked, hidden1 is missing from entries and from the logged count; unlocked, it appears in both.
// all_entries holds the three games either way, so the hidden one is still known to a locked
// record.
TEST_F(MenuBuild, TheLogLineCountsTheVisibleGames) {
    struct Case {
        bool unlocked;
        std::vector<std::string> listed;
        std::string line;
    };
    const Case cases[] = {
        {false, {"alpha", "beta"}, "mod selector: 2 games available; unlocked=false"},
        {true, {"alpha", "beta", "hidden1"}, "mod selector: 3 games available; unlocked=true"},
    };
    for (const char* name : {"alpha", "beta", "hidden1"}) game(name);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        test::LogCapture logs;
        const ModSelector menu = build(c.unlocked);
        EXPECT_EQ(names(menu), c.listed);
        EXPECT_EQ(menu.all_entries.size(), 3u);
        EXPECT_EQ(menu.unlocked, c.unlocked);
        EXPECT_EQ(logs.count_exact(c.line), 1u);
    }
}

// One file breaks the pixel limit and the other the byte limit. Each costs its game the picture
// and adds a log line, but neither removes the game from the menu.
TEST_F(MenuBuild, OversizedArtIsSkippedWithItsReason) {
    test::LogCapture logs;
    game("alpha");
    game("keeper");
    // A PNG header announcing 5000 × 10 pixels; nothing is decoded.
    std::vector<uint8_t> wide = solid_png(1, 1, {1, 2, 3, 255});
    // A PNG stores its width big-endian at bytes 16 to 19, after the signature and the chunk's
    // length and type. 0x1388 is 5000; the height stays 1, hence 5000x1 in the expected line.
    wide[16] = 0, wide[17] = 0, wide[18] = 0x13, wide[19] = 0x88;
    write_bytes(assets() / "keyart" / "alpha.png", wide);
    fs::create_directories(assets() / "keyart");
    {
        // The stream lives in its own scope so that it is flushed and closed before build() looks
        // at the file.
        std::ofstream big(assets() / "keyart" / "keeper.png", std::ios::binary);
        // Seeking to the limit and writing one byte makes the file exactly one byte too long
        // without writing the megabytes before it.
        big.seekp(static_cast<std::streamoff>(max_menu_art_file_bytes));
        big.put('x');
    }
    const ModSelector menu = build();
    EXPECT_EQ(names(menu), (std::vector<std::string>{"alpha", "keeper"}));
    EXPECT_FALSE(menu.arts[0].key_art);
    EXPECT_FALSE(menu.arts[1].key_art);
    EXPECT_EQ(logs.count("menu art "), 2u) << logs.all();
    EXPECT_EQ(logs.count("alpha.png: 5000x1 pixels; at most 4096 a side"), 1u) << logs.all();
    // No texture may be left behind by a picture that was turned down.
    EXPECT_TRUE(menu.textures.handles().empty());
}

// The record owns its textures: they resolve in the table while it lives and are released when it
// is destroyed at the end of the inner scope.
TEST_F(MenuBuild, TheRecordFreesTheTexturesItLoaded) {
    game("alpha");
    key_art("keyart/alpha.png");
    key_art("logos/alpha.png");
    std::vector<uint32_t> handles;
    {
        const ModSelector menu = build();
        ASSERT_EQ(menu.textures.handles().size(), 2u);
        // The handles are copied out because the record's own list dies with it. The table must
        // afterwards report the same handles as freed, in the same order.
        handles.assign(menu.textures.handles().begin(), menu.textures.handles().end());
        for (uint32_t h : handles) EXPECT_NE(m_textures.get(h), nullptr);
    }
    for (uint32_t h : handles) EXPECT_EQ(m_textures.get(h), nullptr);
    EXPECT_EQ(m_textures.take_freed_handles(), handles);
}

// A title from the product table wins; otherwise each '_' or '-' becomes one space and the first
// character of each word is capitalised. Separators are neither merged nor trimmed, so a__b keeps
// two spaces and -lead starts with one. 9lives stays as it is because its first character is a
// digit.
TEST(GameTitle, TitlesFromTheTableOrTheId) {
    struct Case {
        std::string_view id, title;
    };
    const Case cases[] = {{"sea_of-words", "Sea Of Words"}, {"a__b", "A  B"}, {"", ""},  {"keeper", "The Keeper"},
                          {"x", "X"},                       {"9lives", "9lives"}, {"two words", "Two Words"},
                          {"-lead", " Lead"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(game_title(c.id, test_product), c.title);
    }
}

// Makes entries g0, g1 and so on, without VR rooms and without touching arts, so layout and
// drawing can be tested with no files on disk. Their derived titles are G0, G1 and so on.
ModSelector menu_with(size_t n) {
    ModSelector menu;
    for (size_t i = 0; i < n; ++i) menu.entries.push_back({"g" + std::to_string(i), "", false});
    return menu;
}

// avail is the width less both margins: 1280 - 88 = 1192, which fits three tiles of 384 with two
// gaps of 20. Tile height is 0.625 of the width in whole pixels, so 372 gives 232. Below the
// minimum tile of 120 the tile overhangs both sides: (100 - 120) / 2 = -10.
TEST(GridMetrics, ColumnsAndTileSizesFollowTheWidth) {
    struct Case {
        uint32_t width;
        float margin, avail;
        uint32_t cols;
        float tile_w, tile_h, first_x;
    };
    const Case cases[] = {
        {1280, 44, 1192, 3, 384, 240, 44},
        {400, 14, 372, 1, 372, 232, 14},
        {100, 14, 72, 1, 120, 75, -10},  // negative room still gives one column of 120
        {20, 14, -8, 1, 120, 75, -50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const ModSelector menu = menu_with(1);
        const GridMetrics m = grid_metrics(menu, c.width, 800);
        EXPECT_EQ(m.margin, c.margin);
        EXPECT_EQ(m.avail, c.avail);
        EXPECT_EQ(m.cols, c.cols);
        EXPECT_EQ(m.tile_w, c.tile_w);
        EXPECT_EQ(m.tile_h, c.tile_h);
        // With three columns the single tile is a short last row and is centred at 448 rather than
        // at the margin, so first_x is compared for one column alone.
        if (c.cols == 1) {
            EXPECT_EQ(menu_tile_rect(menu, 0, c.width, 800).x, c.first_x);
        }
    }
}

// Seven tiles fill rows of 3, 3 and 1. Tile 6 is alone and centred at 448, tile 3 starts a full
// row at the margin, and rows are 260 apart: a 240 tile plus a 20 gap.
TEST(GridMetrics, TheLastRowIsCentredAndAShortGridSitsMidway) {
    ModSelector menu = menu_with(7);
    const GridMetrics m = grid_metrics(menu, 1280, 800);
    EXPECT_EQ(m.cols, 3u);
    EXPECT_EQ(m.rows, 3u);
    EXPECT_EQ(menu_tile_rect(menu, 6, 1280, 800).x, (1280.0f - 384.0f) / 2.0f);
    EXPECT_EQ(menu_tile_rect(menu, 3, 1280, 800).x, 44.0f);
    EXPECT_EQ(menu_tile_rect(menu, 3, 1280, 800).y - menu_tile_rect(menu, 0, 1280, 800).y, 260.0f);

    const ModSelector short_grid = menu_with(2);
    const GridMetrics s = grid_metrics(short_grid, 1280, 800);
    EXPECT_EQ(s.max_scroll, 0.0f);
    // The viewport is the window less 102 above and 56 below: 642. One row of 240 leaves 402, so
    // pad is 201 and the tiles start at 112 + 201 = 313.
    EXPECT_EQ(s.view_h, 800.0f - 56.0f - 102.0f);
    EXPECT_EQ(s.pad, (s.view_h - 240.0f) / 2.0f);
    EXPECT_EQ(menu_tile_rect(short_grid, 0, 1280, 800).y, 112.0f + s.pad);
    // Seven tiles are three rows of 240 plus two gaps, 18 of end room, in a 642 viewport.
    EXPECT_EQ(m.max_scroll, 3 * 260.0f - 20.0f + 18.0f - 642.0f);
    EXPECT_EQ(max_menu_scroll(menu, 1280, 800), m.max_scroll);
    // An empty menu has zero rows and must not fail in the row arithmetic.
    EXPECT_EQ(grid_metrics(menu_with(0), 1280, 800).rows, 0u);
}

// Points exactly on a tile's border count as hits. The half-pixel misses fall into the gap before
// tile 1 and the space after it, and (640, 10) lies in the top bar.
TEST(GridMetrics, HitTestIncludesTheEdgesAndOnlyInsideTheViewport) {
    ModSelector menu = menu_with(2);
    const MenuRect tile = menu_tile_rect(menu, 1, 1280, 800);
    struct Case {
        float x, y;
        std::optional<size_t> hit;
    };
    const Case cases[] = {
        {tile.x, tile.y, 1},           {tile.x + tile.w, tile.y + tile.h, 1}, {tile.x - 0.5f, tile.y, std::nullopt},
        {tile.x + tile.w + 0.5f, tile.y, std::nullopt}, {640, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(selector_hit_test(menu, c.x, c.y, 1280, 800), c.hit);
    }
    // A tile scrolled above the viewport's top is not hit there.
    menu.scroll = 250;
    // The tile would rest at y 313, so a scroll of 250 puts its top at 63, above the viewport's
    // top at 102. The point tested is inside the rectangle but outside the viewport, which must
    // win.
    const MenuRect up = menu_tile_rect(menu, 0, 1280, 800);
    EXPECT_LT(up.y, 102.0f);
    EXPECT_EQ(selector_hit_test(menu, up.x + 1, up.y + 1, 1280, 800), std::nullopt);
}

// Twelve tiles make four rows. The last row ends at 10 + 3 × 260 + 240 = 1030, so 1030 - 642 = 388
// just reveals it, below the maximum of 396.
TEST(GridMetrics, ScrollingATileIntoViewStaysInRange) {
    ModSelector menu = menu_with(12);
    const float max = max_menu_scroll(menu, 1280, 800);
    scroll_tile_into_view(menu, 11, 1280, 800);
    EXPECT_EQ(menu.scroll, std::min(3 * 260.0f + 10.0f + 240.0f - 642.0f, max));
    // The first row's top sits 10 below the grid's top.
    scroll_tile_into_view(menu, 0, 1280, 800);
    // Scrolling back moves no further than needed: at 10 the first row's top meets the viewport's
    // top, so the result is not 0.
    EXPECT_EQ(menu.scroll, 10.0f);
}

// These numbers are the contract between drawing and hit testing. While locked, Unlock holds the
// right end at x 1140 and Reset sits 104 to its left, the 96 width plus a gap of 8. Once unlocked,
// Unlock has no rectangle and Reset moves into its place.
TEST(MenuLayout, FixedRectanglesOfTheTopBarChoiceAndDialogs) {
    ModSelector menu = menu_with(1);
    const MenuRect reset_locked = reset_button_rect(menu, 1280);
    const MenuRect unlock = *unlock_button_rect(menu, 1280);
    EXPECT_EQ(unlock, (MenuRect{1280 - 44 - 96, 30, 96, 36}));
    EXPECT_EQ(reset_locked.x, unlock.x - 104);
    menu.unlocked = true;
    EXPECT_FALSE(unlock_button_rect(menu, 1280));
    EXPECT_EQ(reset_button_rect(menu, 1280), unlock);

    // There is no update button until the record's update_kind asks for one.
    EXPECT_FALSE(update_button_rect(menu, 1280, 800));
    menu.update_kind = UpdateButtonKind::Apply;
    EXPECT_EQ(*update_button_rect(menu, 1280, 800), (MenuRect{1280 - 18 - 190, 800 - 52, 190, 30}));

    // At 1280 × 800 the choice panel is unscaled and starts at (90, 130), so the first card is at
    // 130 + 250 = 380. At 300 × 150 the scale stops at its floor of 0.3 and the card is at 10 + 75
    // = 85.
    EXPECT_EQ(choice_scale(1280, 800), 1.0f);
    const auto cards = choice_card_rects(1280, 800);
    EXPECT_EQ(cards[0], (MenuRect{90 + 32, 380, 502, 150}));
    EXPECT_EQ(cards[1].w, 502.0f);
    EXPECT_EQ(cards[1].y, 380.0f);
    EXPECT_EQ(cards[2], (MenuRect{90 + 400, 130 + 432, 300, 76}));
    EXPECT_EQ(choice_scale(300, 150), 0.3f);
    EXPECT_EQ(choice_card_rects(300, 150)[0].y, 10.0f + 250.0f * 0.3f);

    // Both dialogs are 360 wide, hence the left edge at (1280 - 360) / 2 = 460. Fields and buttons
    // are offsets from that corner.
    const UnlockDialogRects u = unlock_dialog_rects(menu, 1280, 800);
    EXPECT_EQ(u.field, (MenuRect{460 + 20, 288 + 78, 320, 42}));
    EXPECT_EQ(u.unlock, (MenuRect{460 + 28 + 156, 288 + 164, 156, 40}));
    const ResetDialogRects r = reset_dialog_rects(menu, 1280, 800);
    EXPECT_EQ(r.cancel, (MenuRect{480, 292 + 144, 156, 48}));
}

// The function stores the size it last wrote in logged and stays silent while the size is
// unchanged, so two calls give one line. Two tiles take 2 × 384 + 20 = 788, which puts alpha at
// (1280 - 788) / 2 = 246 and roomy 404 further on.
TEST(MenuLayout, TheLayoutLineNamesEveryRectangleOnce) {
    ModSelector menu = menu_with(0);
    menu.entries = {{"alpha", "", false}, {"roomy", "", true}};
    std::pair<uint32_t, uint32_t> logged{0, 0};
    test::LogCapture logs;
    log_selector_layout(menu, 1280, 800, logged);
    log_selector_layout(menu, 1280, 800, logged);
    ASSERT_EQ(logs.count("selector layout "), 1u);
    EXPECT_EQ(logs.count_exact(
              "selector layout 1280x800: alpha=246,313,384,240 roomy[vr]=650,313,384,240 choice0=122,380,502,150 "
              "choice1=656,380,502,150 choice2=490,562,300,76 reset=1036,30,96,36 reset_cancel=480,436,156,48 "
              "reset_erase=644,436,156,48"), 1u) << logs.all();
    EXPECT_EQ(logged, (std::pair<uint32_t, uint32_t>{1280, 800}));
}

// Drawing, with fonts that measure every character as half its size.
class MenuDrawing : public ::testing::Test {
protected:
    // The method shares its name with the draw namespace alias. draw::Text still compiles inside
    // the class because a name before :: is looked up among namespaces and types, not functions.
    std::vector<DrawOp> draw(const ModSelector& menu, uint32_t w = 1280, uint32_t h = 800, bool xr = false) {
        return draw_mod_selector(menu, w, h, TextMetrics{m_fonts, m_atlas}, xr, test_product);
    }
    // The pointers refer to elements of ops, in drawing order, and are valid only as long as that
    // vector lives.
    static std::vector<const draw::Text*> texts(const std::vector<DrawOp>& ops) {
        std::vector<const draw::Text*> out;
        for (const auto& op : ops)
            if (const auto* t = op.get_if<draw::Text>()) out.push_back(t);
        return out;
    }
    // Needs the whole string to match and gives the first such record, or null when the text was
    // not drawn; callers assert on null before reading fields.
    static const draw::Text* text(const std::vector<DrawOp>& ops, std::string_view s) {
        for (const auto* t : texts(ops))
            if (t->text == s) return t;
        return nullptr;
    }
    static std::vector<const draw::Sprite*> sprites(const std::vector<DrawOp>& ops) {
        std::vector<const draw::Sprite*> out;
        for (const auto& op : ops)
            if (const auto* s = op.get_if<draw::Sprite>()) out.push_back(s);
        return out;
    }
    gpu::FontTable m_fonts;
    gpu::GlyphAtlas m_atlas;
};

// Two independent breakpoints, each tested on both sides. From 560 the title grows to 26, the game
// count appears and the footer speaks of keys instead of taps. From 608 the side margin goes from
// 14 to 44.
TEST_F(MenuDrawing, NarrowAndWideHeadersAndMargins) {
    struct Case {
        uint32_t width;
        float title_size, title_x;
        bool count;
        std::string_view footer;
    };
    const Case cases[] = {
        {559, 22, 14, false, "Tap a game to play"},
        {560, 26, 14, true, "Arrows or mouse to choose \u00b7 Enter to play \u00b7 ~ for the console"},
        {607, 26, 14, true, "Arrows or mouse to choose \u00b7 Enter to play \u00b7 ~ for the console"},
        {608, 26, 44, true, "Arrows or mouse to choose \u00b7 Enter to play \u00b7 ~ for the console"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const auto ops = draw(menu_with(2), c.width);
        // The menu covers the whole frame, so it must clear first and set its blend mode before
        // anything is drawn.
        ASSERT_TRUE(ops[0].is<draw::Clear>());
        EXPECT_TRUE(ops[1].is<draw::SetBlendMode>());
        const draw::Text* title = text(ops, "Quorvane");
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->size, c.title_size);
        EXPECT_EQ(title->x, c.title_x);
        EXPECT_EQ(text(ops, "2 games") != nullptr, c.count);
        const draw::Text* footer = text(ops, c.footer);
        ASSERT_NE(footer, nullptr);
        EXPECT_EQ(footer->y, 800.0f - 30.0f);
    }
}

// The count is singular for one game alone; zero takes the plural. Button labels start 10 inside
// their rectangles, so Reset's text moves from 1046 to 1150 when unlocking frees the right-hand
// place.
TEST_F(MenuDrawing, CountTextAndTopBarButtons) {
    EXPECT_NE(text(draw(menu_with(1)), "1 game"), nullptr);
    EXPECT_NE(text(draw(menu_with(0)), "0 games"), nullptr);

    ModSelector menu = menu_with(1);
    auto ops = draw(menu);
    ASSERT_NE(text(ops, "Unlock \u00b7 U"), nullptr);
    EXPECT_EQ(text(ops, "Unlock \u00b7 U")->x, 1280.0f - 44 - 96 + 10);
    EXPECT_EQ(text(ops, "Reset data")->x, 1280.0f - 44 - 200 + 10);
    menu.unlocked = true;
    ops = draw(menu);
    EXPECT_EQ(text(ops, "Unlock \u00b7 U"), nullptr);
    EXPECT_EQ(text(ops, "Reset data")->x, 1280.0f - 44 - 96 + 10);
}

// The tile's frame: a thick accent outline when highlighted, a thin grey one otherwise.
float frame_thickness(const std::vector<DrawOp>& ops) {
    for (auto it = ops.rbegin(); it != ops.rend(); ++it)
        if (const auto* r = it->get_if<draw::Rect>(); r && r->w < r->h) return r->w;
    return 0;
}

// The tile is selected in each case, yet its thick outline must vanish while a dialog is open. The
// reset dialog also removes the Reset button's label, which the unlock dialog leaves in place.
TEST_F(MenuDrawing, OpenDialogsHighlightNoTile) {
    struct Case {
        std::string name;
        bool unlock_open, reset_open;
        float thickness;
        bool reset_button;
    };
    const Case cases[] = {
        {"no dialog", false, false, 3, true},
        {"unlock dialog", true, false, 1, true},
        {"reset dialog", false, true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModSelector menu = menu_with(1);
        menu.selected = 0;
        menu.unlock_open = c.unlock_open;
        menu.reset_open = c.reset_open;
        auto ops = draw(menu);
        // Cuts the list at the end of the clipped tile area. Dialog frames come later and would
        // otherwise be the ones found by the search from the back.
        ops.erase(std::find_if(ops.begin(), ops.end(), [](const DrawOp& op) { return op.is<draw::ClearScissor>(); }),
                  ops.end());
        EXPECT_EQ(frame_thickness(ops), c.thickness);
        // Draws again because ops has just been cut short.
        EXPECT_EQ(text(draw(menu), "Reset data") != nullptr, c.reset_button);
    }
}

// Key art fills the tile and is cropped evenly on the longer axis. A 320 × 100 picture has aspect
// 3.2, so half its width shows, u from 0.25 to 0.75; a 160 × 200 one shows half its height. A
// zero-sized picture takes the full range, as its aspect cannot be computed.
TEST_F(MenuDrawing, KeyArtCoversTheTileAndLogosKeepTheirAspect) {
    struct Case {
        std::string name;
        float iw, ih;
        std::array<float, 4> uv;
    };
    // The 384 × 240 tile has aspect 1.6.
    const Case cases[] = {
        {"wider", 320, 100, {(1 - 1.6f / 3.2f) / 2, 0, 1 - (1 - 1.6f / 3.2f) / 2, 1}},
        {"taller", 160, 200, {0, (1 - 0.8f / 1.6f) / 2, 1, 1 - (1 - 0.8f / 1.6f) / 2}},
        {"zero sized", 0, 0, {0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModSelector menu = menu_with(1);
        menu.arts.push_back({MenuTexture{7, c.iw, c.ih}, MenuTexture{8, 100, 50}});
        const auto all = sprites(draw(menu));
        ASSERT_EQ(all.size(), 2u);
        const auto* art = all[0];
        EXPECT_EQ(art->texture, 7u);
        EXPECT_NEAR(art->u0, c.uv[0], 1e-6);
        EXPECT_NEAR(art->v0, c.uv[1], 1e-6);
        EXPECT_NEAR(art->u1, c.uv[2], 1e-6);
        EXPECT_NEAR(art->v1, c.uv[3], 1e-6);
        EXPECT_EQ(art->r, 0.62f);  // not highlighted
        // The logo must fit whole, so the smaller of the two scales applies: 330.24 / 100 = 3.30
        // across against 96 / 50 = 1.92 down.
        const auto* logo = all[1];
        EXPECT_EQ(logo->texture, 8u);
        // A 100 × 50 logo in a box of 330.24 × 96: scaled by 1.92 to 192 × 96.
        EXPECT_FLOAT_EQ(logo->w, 192.0f);
        EXPECT_FLOAT_EQ(logo->h, 96.0f);
        // With a logo there is no title text on the tile.
        EXPECT_EQ(text(draw(menu), "G0"), nullptr);
    }
}

// arts may be shorter than entries: g0 has an empty slot and g1 none at all, and both must fall
// back to a coloured face with a title.
TEST_F(MenuDrawing, EntriesPastTheArtListDrawTheirColourAndTitle) {
    ModSelector menu = menu_with(2);
    menu.arts.push_back({});
    // With no selection the face is drawn in its plain state, so its colour is the accent times
    // 0.35.
    menu.selected.reset();
    const auto ops = draw(menu);
    EXPECT_TRUE(sprites(ops).empty());
    EXPECT_NE(text(ops, "G0"), nullptr);
    EXPECT_NE(text(ops, "G1"), nullptr);
    const Rgba accent = menu_accent("g1");
    const MenuRect tile = menu_tile_rect(menu, 1, 1280, 800);
    // The search compares whole records, so the fields not named here must equal their defaults
    // too.
    const DrawOp face = draw::Rect{.x = tile.x, .y = tile.y, .w = tile.w, .h = tile.h, .r = accent.r * 0.35f,
                                   .g = accent.g * 0.35f, .b = accent.b * 0.35f, .a = 1.0f};
    EXPECT_NE(std::find(ops.begin(), ops.end(), face), ops.end());
    const Rgba empty = menu_accent("");
    EXPECT_EQ(empty.r, 0.96f);
    EXPECT_EQ(empty.g, 0.58f);
    EXPECT_EQ(empty.b, 0.78f);
}

// Compares record counts with an empty menu's. A scroll of 1000 moves the tile above the viewport
// and -1000 below it; header and footer add the same number either way.
TEST_F(MenuDrawing, TilesOutsideTheClipAddNothing) {
    const size_t empty = draw(menu_with(0)).size();
    for (float scroll : {1000.0f, -1000.0f}) {
        SCOPED_TRACE(scroll);
        ModSelector menu = menu_with(1);
        menu.scroll = scroll;
        EXPECT_EQ(draw(menu).size(), empty);
    }
    // Guards the comparison above: a visible tile does add records.
    EXPECT_GT(draw(menu_with(1)).size(), empty);
}

// The choice dims the menu instead of replacing it, and the menu's own texts are left out so that
// they do not show through behind the panel.
TEST_F(MenuDrawing, ThePlayChoiceHidesTheMenusTexts) {
    ModSelector menu = menu_with(0);
    menu.entries = {{"keeper", "", true}};
    menu.choice = 0;
    menu.choice_focus = 1;
    const auto ops = draw(menu);
    const auto all = texts(ops);
    std::vector<std::string> shown;
    for (const auto* t : all) shown.push_back(t->text);
    // Being an exact list, this also rules out leftovers such as the footer. The description is
    // split at the sentence end and the first full stop is dropped.
    EXPECT_EQ(shown, (std::vector<std::string>{"The Keeper", "How do you want to play?", "First line here",
                                               "Second line there", "Play in VR", "At the table in the room",
                                               "Play on screen", "On the floating screen", "Back"}));
    // The dim comes after every record of the menu underneath.
    const DrawOp dim = draw::Rect{.w = 1280, .h = 800, .a = 0.78f};
    const auto at = std::find(ops.begin(), ops.end(), dim);
    // Must hold before the range up to the dim is examined; without a dim the next check would run
    // over the whole list.
    ASSERT_NE(at, ops.end());
    EXPECT_TRUE(std::none_of(ops.begin(), at, [](const DrawOp& op) { return op.is<draw::Text>(); }));
    EXPECT_NEAR(choice_scale(640, 400), 0.5527f, 1e-3);
    EXPECT_EQ(choice_scale(200, 100), 0.3f);
}

// The badge doubles from 22 to 44 in XR, and its text follows at 0.64 of that: 14.08 and 28.16.
TEST_F(MenuDrawing, VrBadgeGrowsDuringAnXrSession) {
    ModSelector menu = menu_with(0);
    menu.entries = {{"roomy", "", true}};
    for (bool xr : {false, true}) {
        SCOPED_TRACE(xr);
        const draw::Text* vr = text(draw(menu, 1280, 800, xr), "VR");
        ASSERT_NE(vr, nullptr);
        EXPECT_EQ(vr->size, 0.64f * (xr ? 44.0f : 22.0f));
        EXPECT_EQ(vr->letter_spacing, 1.0f);
    }
}

// The overlay over a real App, with the shell fixture and an installed game.
class Overlay : public ::testing::Test {
protected:
    // A new app starts in the menu; the tests below rely on that state unless they call
    // open_game().
    void SetUp() override {
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir));
        ASSERT_TRUE(m_app->menu);
    }
    // Installs the game into the folder the app was made with, then opens it. That takes the menu
    // away, so build_overlay turns to the back chip.
    void open_game() {
        test_app::install_game(m_dir, "game");
        ASSERT_OK(open_game_by_name(*m_app, "game"));
        ASSERT_FALSE(m_app->menu);
    }
    // Declared before m_app so that the folder is destroyed after the app that uses it.
    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

// The menu clears the frame, so it has to precede the guests' records or it would wipe them out. A
// break is added only when something follows: two guest records make three extra in all.
TEST_F(Overlay, TheMenuComesFirstThenOneLayerBreakThenTheGuests) {
    const std::vector<DrawOp> alone = build_overlay(*m_app, {});
    ASSERT_FALSE(alone.empty());
    EXPECT_TRUE(alone[0].is<draw::Clear>());
    EXPECT_TRUE(std::none_of(alone.begin(), alone.end(), [](const DrawOp& op) { return op.is<draw::LayerBreak>(); }));

    const std::vector<DrawOp> guests{draw::Rect{.w = 5, .h = 5, .a = 1}, draw::Rect{.w = 6, .h = 6, .a = 1}};
    const std::vector<DrawOp> both = build_overlay(*m_app, guests);
    ASSERT_EQ(both.size(), alone.size() + 3);
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), both.begin()));
    EXPECT_TRUE(both[alone.size()].is<draw::LayerBreak>());
    EXPECT_EQ(both[alone.size() + 1], guests[0]);
    EXPECT_EQ(both[alone.size() + 2], guests[1]);
}

// 770 is the footer's 30 above a height of 800, and the wording with Arrows is the one for widths
// from 560.
TEST_F(Overlay, TheMenuIsLaidOutFor1280By800WithoutAGpu) {
    const std::vector<DrawOp> ops = build_overlay(*m_app, {});
    const auto footer = std::find_if(ops.begin(), ops.end(), [](const DrawOp& op) {
        const auto* t = op.get_if<draw::Text>();
        return t && t->text.starts_with("Arrows");
    });
    ASSERT_NE(footer, ops.end());
    EXPECT_EQ(footer->as<draw::Text>().y, 770.0f);
}

// The box is computed with the same insets as the app, top 5 and left 7, so the chip must move
// with the safe area. Hover includes the corners themselves and ends within 0.01 beyond them.
TEST_F(Overlay, TheChipsSevenRecordsSitAtTheBackChipBox) {
    open_game();
    m_app->safe_area.top = 5;
    m_app->safe_area.left = 7;
    const ChipBox box = back_chip_box(m_app->back_chip_label_width(), 5, 7);
    struct Case {
        std::string name;
        float px, py;
        bool hover;
    };
    const Case cases[] = {
        {"far away", 500, 500, false},
        {"top left corner", box.left, box.top, true},
        {"bottom right corner", box.right, box.bottom, true},
        {"just right of it", box.right + 0.01f, box.top + 5, false},
        {"just below it", box.left + 5, box.bottom + 0.01f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_app->input.pointer_x = c.px;
        m_app->input.pointer_y = c.py;
        const std::vector<DrawOp> ops = build_overlay(*m_app, {});
        // Position matters: the face is record 1, its outline colour is read from record 2 and the
        // label comes last, on top of the rest.
        ASSERT_EQ(ops.size(), 7u);
        const auto& face = ops[1].as<draw::Rect>();
        EXPECT_EQ(face.x, box.left);
        EXPECT_EQ(face.y, box.top);
        EXPECT_EQ(face.w, box.right - box.left);
        EXPECT_EQ(face.h, 34.0f);
        EXPECT_EQ(face.r, c.hover ? 0.16f : 0.07f);
        EXPECT_EQ(ops[2].as<draw::Rect>().r, c.hover ? 0.7f : 0.42f);
        EXPECT_EQ(ops[0].as<draw::Rect>().x, box.left + 1);
        const auto& label = ops[6].as<draw::Text>();
        EXPECT_EQ(label.text, "\u2039 Games");
        EXPECT_EQ(label.size, 15.0f);
        EXPECT_EQ(label.y, box.top + 10.5f);
        EXPECT_FLOAT_EQ(label.x, box.left + 14.0f);
    }
    const std::vector<DrawOp> guests{draw::Rect{.w = 5, .h = 5, .a = 1}};
    const std::vector<DrawOp> over = build_overlay(*m_app, guests);
    // Unlike the menu, the chip goes over the guests: one guest record, a layer break and seven
    // for the chip make nine.
    ASSERT_EQ(over.size(), 9u);
    EXPECT_EQ(over[0], guests[0]);
    EXPECT_TRUE(over[1].is<draw::LayerBreak>());
}

// When the chip is off the guests' records come back unchanged, without even a layer break.
TEST_F(Overlay, NoChipInAppModeWithoutModsOrWhenAModHidesIt) {
    open_game();
    const std::vector<DrawOp> guests{draw::Rect{.w = 5, .h = 5, .a = 1}};
    struct Case {
        std::string name;
        bool app_mode, unload, hidden;
    };
    const Case cases[] = {
        {"app mode", true, false, false},
        {"a mod hides it", false, false, true},
        {"no mods", false, true, false},
    };
    // Unloading is not undone at the end of a round, unlike the two flags, so the case without
    // mods has to come last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_app->single_app = c.app_mode;
        m_app->world().back_chip_hidden = c.hidden;
        if (c.unload) host::unload_all_mods(m_app->world());
        EXPECT_EQ(build_overlay(*m_app, guests), guests);
        m_app->single_app = false;
        m_app->world().back_chip_hidden = false;
    }
}

// A Clear or Camera outside a plane does not count as drawing. An unmatched pop leaves the depth
// at 0; if it went to -1, later drawing could be taken for room content.
TEST_F(Overlay, RoomPlaneDepthNeverGoesNegative) {
    struct Case {
        std::string name;
        std::vector<DrawOp> ops;
        bool outside;
    };
    const Case cases[] = {
        {"only in the room", {draw::Clear{}, draw::PushRoomPlane{}, draw::Rect{}, draw::PopRoomPlane{}, draw::Camera{}},
         false},
        {"pop at depth 0 first", {draw::PopRoomPlane{}, draw::Rect{}}, true},
        {"after the room", {draw::PushRoomPlane{}, draw::PopRoomPlane{}, draw::LayerBreak{}, draw::Text{}}, true},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(draws_outside_room_planes(c.ops), c.outside);
    }
}

// Both are opened first so that the build has something to close. The floating screen flag is set
// without naming an app, so it is not part of the fixture's state.
TEST_F(Overlay, BuildingTheMenuClosesTheConsoleAndTheFloatingScreen) {
    host::toggle_console(m_app->world());
    set_floating_screen(true);
    build_mod_selector(*m_app);
    EXPECT_EQ(m_app->world().console_target, 0.0f);
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x3E), 2);
    EXPECT_FALSE(floating_screen());
}

// storage is installed like any game, so the refusal comes from its name. A failed open must leave
// the menu up, or the user would have nothing to return to.
TEST_F(Overlay, TheStorageFolderIsNeverAGameToOpen) {
    test_app::install_game(m_dir, "storage");
    test::LogCapture logs;
    const Result<void> opened = open_game_by_name(*m_app, "storage");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().to_string(), "no game called 'storage' to open");
    EXPECT_TRUE(m_app->menu);
}

// Before anything is reported the version is a question mark, the state has no age and the
// manifest address is the product's. Registering the platform profile switches the address to that
// profile's, and setting an update state starts its age.
TEST(AppInfoSnapshot, CopiesTheRecordForLinux) {
    update::UpdateService updates;
    AppInfoSnapshot empty = app_info_snapshot(updates);
    EXPECT_EQ(empty.version_name, "?");
    EXPECT_EQ(empty.platform, "linux");
    EXPECT_FALSE(empty.state_age);
    EXPECT_EQ(empty.manifest_url, updates.profiles().product().manifest_url);
    updates.set_app_version("1.2.3", 42);
    updates.set_update_state(update::Available{43});
    updates.profiles().register_platform();
    const AppInfoSnapshot s = app_info_snapshot(updates);
    EXPECT_EQ(s.version_name, "1.2.3");
    EXPECT_EQ(s.version_code, 42u);
    EXPECT_TRUE(s.state_age);
    EXPECT_EQ(s.update_state, update::UpdateState(update::Available{43}));
    EXPECT_EQ(s.manifest_url, updates.profiles().platform().manifest_url);
}

}  // namespace
}  // namespace quorvane::shell
