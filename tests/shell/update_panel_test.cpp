// The update status at the foot of the games menu: its two lines, its button or progress bar, and
// where they sit, drawn with fonts that measure every character as half its size.
#include "shell/update_panel.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "shell/menu_layout.h"
#include "shell/mod_selector.h"
#include "shell/overlay.h"

namespace quorvane::shell {
namespace {

using namespace std::chrono_literals;
using gpu::DrawOp;
namespace draw = gpu::draw;

// Without an age state_age keeps its default, and the status line then ends after the state with
// no "ago" part.
AppInfoSnapshot snapshot(update::UpdateState state, std::optional<std::chrono::seconds> age = std::nullopt) {
    AppInfoSnapshot s;
    if (age) s.state_age = *age;
    s.version_name = "1.0.0";
    s.version_code = 1;
    s.platform = "linux";
    s.manifest_url = "https://quorvane.invalid/downloads/manifest.json";
    s.update_state = std::move(state);
    return s;
}

// Checks the part that every snapshot() line shares and returns what follows it. A failed EXPECT
// does not stop the function, so the cut is limited to the line's length: substr throws when it
// starts past the end.
std::string ends_after_state(const AppInfoSnapshot& s) {
    const std::string line = update_status_line(s);
    const std::string head = "v1.0.0 (1) \u00b7 linux \u00b7 ";
    EXPECT_TRUE(line.starts_with(head)) << line;
    return line.substr(std::min(head.size(), line.size()));
}

// Ages are cut down to whole units and not rounded: 45 s is 0 minutes, 3599 s is 59 minutes and
// 7200 s is 2 hours, while 29 s still reads "just now". NotChecked shows no age even when it has
// one, here 500 s.
TEST(UpdatePanelText, TheFirstLineNamesTheStateAndItsAge) {
    struct Case {
        update::UpdateState state;
        std::optional<std::chrono::seconds> age;
        std::string tail;
    };
    // With a total, both sizes are cut to whole megabytes, so 123,456,789 bytes read as 123. A
    // total of 0 means the size is not known: the received bytes stand alone and are rounded,
    // 1,500,000 up to 2 MB and 499,999 down to 0 MB.
    const Case cases[] = {
        {update::NotChecked{}, 500s, "no check yet"},
        {update::Checking{}, std::nullopt, "checking\u2026"},
        {update::Checking{}, 10s, "checking\u2026 \u00b7 just now"},
        {update::UpToDate{}, 29s, "up to date \u00b7 just now"},
        {update::UpToDate{}, 45s, "up to date \u00b7 0m ago"},
        {update::CheckFailed{"could not read the manifest"}, 120s,
         "check failed: could not read the manifest \u00b7 2m ago"},
        {update::Available{12}, 3599s, "update available: 12 \u00b7 59m ago"},
        {update::Staged{12}, 7200s, "ready to apply 12 \u00b7 2h ago"},
        {update::DownloadFailed{12}, std::nullopt, "download failed: 12"},
        {update::Downloading{123'456'789, 400'000'000}, std::nullopt, "downloading\u2026 123 / 400 MB"},
        {update::Downloading{1'500'000, 0}, std::nullopt, "downloading\u2026 2 MB"},
        {update::Downloading{499'999, 0}, std::nullopt, "downloading\u2026 0 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        EXPECT_EQ(ends_after_state(snapshot(c.state, c.age)), c.tail);
    }
    AppInfoSnapshot unnamed = snapshot(update::UpToDate{});
    unnamed.version_name = "?";
    EXPECT_EQ(update_status_line(unnamed), "v? (1) \u00b7 linux \u00b7 up to date");
}

TEST(UpdatePanelText, ALongFirstLineIsCutAt110Characters) {
    // Characters, not bytes: each "é" is two bytes.
    struct Case {
        size_t reason_chars;
        bool cut;
    };
    const std::string head = "v1.0.0 (1) \u00b7 linux \u00b7 check failed: ";  // 35 characters
    // 35 + 75 characters are exactly 110 and stay whole; one more makes 111 and is cut. In bytes
    // even the shorter line is far above 110, so a cut that counted bytes would show in the first
    // case.
    for (const Case& c : {Case{75, false}, Case{76, true}}) {
        SCOPED_TRACE(c.reason_chars);
        std::string text;
        for (size_t i = 0; i < c.reason_chars; ++i) text += "\u00e9";
        const std::string line = update_status_line(snapshot(update::CheckFailed{text}));
        if (!c.cut) {
            EXPECT_EQ(line, head + text);
            continue;
        }
        std::string kept;
        // The ellipsis counts as the 110th character, which leaves 109 for text: 35 of the head
        // and 74 of the reason.
        for (size_t i = 0; i < 109 - 35; ++i) kept += "\u00e9";
        EXPECT_EQ(line, head + kept + "\u2026");
    }
}

TEST(UpdatePanelText, TheSecondLineShortensTheLogFileInItsMiddle) {
    const std::string address40 = "updates.example.org/aaaaaaaaa/" + std::string(10, 'b');  // 40 characters
    ASSERT_EQ(address40.size(), 40u);
    std::string log200 = "/var/log/";
    while (log200.size() < 196) log200 += char('a' + log200.size() % 26);
    log200 += ".log";
    ASSERT_EQ(log200.size(), 200u);
    struct Case {
        std::string name;
        std::string url;
        std::optional<std::string> log;
        std::optional<std::string> home;
        std::string line;
    };
    // The line has room for 86 characters. "asks " takes 5, the address 40 and the separator 3,
    // which leaves 38 for the log file: its first 13, the ellipsis and its last 24. Behind an
    // address of 71 just 7 are left, too few for a useful cut, so the path is shown whole and the
    // line runs long. An empty HOME counts as unset; taken as a prefix it would match every path.
    const Case cases[] = {
        {"no log file", "https://quorvane.invalid/downloads/manifest.json", std::nullopt, std::nullopt,
         "asks quorvane.invalid/downloads/manifest.json \u00b7 no log file (logs go to the console)"},
        {"HOME unset", "https://h/m.json", "/home/ann/.local/q.log", std::nullopt, "asks h/m.json \u00b7 /home/ann/.local/q.log"},
        {"HOME empty", "https://h/m.json", "/home/ann/.local/q.log", "", "asks h/m.json \u00b7 /home/ann/.local/q.log"},
        {"HOME a prefix", "https://h/m.json", "/home/ann/.local/q.log", "/home/ann", "asks h/m.json \u00b7 ~/.local/q.log"},
        {"HOME elsewhere", "https://h/m.json", "/var/q.log", "/home/ann", "asks h/m.json \u00b7 /var/q.log"},
        {"schemes stripped", "https://https://http://h/m.json", "/q.log", std::nullopt, "asks h/m.json \u00b7 /q.log"},
        {"200 characters behind 40", "https://" + address40, log200, std::nullopt,
         "asks " + address40 + " \u00b7 " + log200.substr(0, 13) + "\u2026" + log200.substr(200 - 24)},
        {"too little room left", "https://" + std::string(71, 'a'), log200, std::nullopt,
         "asks " + std::string(71, 'a') + " \u00b7 " + log200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppInfoSnapshot s = snapshot(update::UpToDate{});
        s.manifest_url = c.url;
        s.log_path = c.log;
        EXPECT_EQ(update_address_line(s, c.home), c.line);
    }
    AppInfoSnapshot s = snapshot(update::UpToDate{});
    s.manifest_url = "https://" + address40;
    s.log_path = log200;
    // size() counts bytes: 86 characters, one more for the second byte of "·" and two more for the
    // other bytes of "…".
    EXPECT_EQ(update_address_line(s, std::nullopt).size(), 86u + 1 + 2);  // "·" and "…" are two and three bytes
}

class UpdatePanelDrawing : public ::testing::Test {
protected:
    // Each call draws into a new list, so indices start at the panel: the two text lines at 0 and
    // 1, then the rectangles, then the label. The menu is kept between calls, and insets set by a
    // test stay set.
    std::vector<DrawOp> draw(const AppInfoSnapshot& s, uint32_t w = 1280, uint32_t h = 800) {
        std::vector<DrawOp> ops;
        draw_update_panel(ops, m_menu, w, h, TextMetrics{m_fonts, m_atlas}, s);
        return ops;
    }
    ModSelector m_menu;
    gpu::FontTable m_fonts;
    gpu::GlyphAtlas m_atlas;
};

TEST_F(UpdatePanelDrawing, TheButtonOrTheBarByState) {
    const Rgba blue{0.05f, 0.2f, 0.52f, 1.0f};
    struct Case {
        update::UpdateState state;
        std::vector<draw::Rect> rects;  // after the two lines
        std::optional<std::string> label;
    };
    // With 1280 by 800 this is x 1072 and y 748, 18 from the right edge and with its top 52 above
    // the bottom.
    const draw::Rect area{.x = 1280 - 18 - 190, .y = 800 - 52, .w = 190, .h = 30, .r = blue.r, .g = blue.g, .b = blue.b, .a = 1};
    draw::Rect back = area;
    back.r = 0.015f;
    back.g = 0.02f;
    back.b = 0.04f;
    draw::Rect part = area;
    // Worked out in double and narrowed once, to about 58.64, because the rectangles are compared
    // exactly.
    part.w = float(190 * (123'456'789.0 / 400'000'000.0));
    draw::Rect full = area;
    // More bytes than the total, 900 of 100, fill the bar and do not run past it. With a total of
    // 0 there is no fraction to show, so the back is drawn alone, without the filled part.
    const Case cases[] = {
        {update::NotChecked{}, {}, std::nullopt},
        {update::Checking{}, {}, std::nullopt},
        {update::UpToDate{}, {}, std::nullopt},
        {update::CheckFailed{"could not read the manifest"}, {}, std::nullopt},
        {update::Available{12}, {area}, "Download"},
        {update::Staged{12}, {area}, "Apply"},
        {update::DownloadFailed{12}, {area}, "Retry download"},
        {update::Downloading{123'456'789, 400'000'000}, {back, part}, "123 / 400 MB"},
        {update::Downloading{900, 100}, {back, full}, "0 / 0 MB"},
        {update::Downloading{2'600'000, 0}, {back}, "3 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(update_state_text(c.state));
        const std::vector<DrawOp> ops = draw(snapshot(c.state));
        ASSERT_EQ(ops.size(), 2 + c.rects.size() + (c.label ? 1 : 0));
        for (size_t i = 0; i < c.rects.size(); ++i) EXPECT_EQ(ops[2 + i].as<draw::Rect>(), c.rects[i]) << i;
        if (!c.label) continue;
        const auto& label = ops.back().as<draw::Text>();
        EXPECT_EQ(label.text, *c.label);
        EXPECT_EQ(label.size, 13.0f);
        EXPECT_EQ(label.y, 800 - 52 + 7.5f);
        // Half of 13 a character: centred by its advances.
        const float w = 6.5f * float(c.label->size());
        // "Apply" is 5 characters of 6.5, so 32.5 wide, and starts at 1072 + (190 - 32.5) / 2 =
        // 1150.75.
        EXPECT_FLOAT_EQ(label.x, 1072 + (190 - w) / 2);
        EXPECT_EQ((std::array{label.r, label.g, label.b, label.a}), (std::array{1.0f, 1.0f, 1.0f, 1.0f}));
    }
    // The bar is filled to 0.3086 of its width.
    EXPECT_NEAR(part.w / 190, 0.3086, 0.0001);
}

TEST_F(UpdatePanelDrawing, TheLinesFollowTheSafeArea) {
    struct Case {
        SafeAreaInsets insets;
        float x, second_y, button_x, button_y;
    };
    // At the sides an inset replaces the margin of 18 when it is larger and is not added to it: 30
    // moves the text to 30, 10 changes nothing. At the bottom the button rises by the whole inset,
    // while the second line moves only once the inset needs it: it stays 27 above the edge for 10
    // and goes to 31 for 20.
    const Case cases[] = {
        {{}, 18, 800 - 27, 1280 - 18 - 190, 800 - 52},
        {{0, 40, 20, 30}, 30, 800 - 31, 1280 - 40 - 190, 800 - 20 - 52},
        {{0, 10, 10, 10}, 18, 800 - 27, 1280 - 18 - 190, 800 - 10 - 52},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        m_menu.insets = c.insets;
        const std::vector<DrawOp> ops = draw(snapshot(update::Available{12}, 10s));
        ASSERT_EQ(ops.size(), 4u);
        const auto& first = ops[0].as<draw::Text>();
        const auto& second = ops[1].as<draw::Text>();
        EXPECT_EQ(first.text, "v1.0.0 (1) \u00b7 linux \u00b7 update available: 12 \u00b7 just now");
        EXPECT_EQ((std::array{first.x, first.y, first.size}), (std::array{c.x, c.second_y - 17, 13.0f}));
        EXPECT_EQ((std::array{first.r, first.g, first.b, first.a}), (std::array{0.58f, 0.62f, 0.74f, 0.92f}));
        EXPECT_EQ((std::array{second.x, second.y, second.size}), (std::array{c.x, c.second_y, 11.0f}));
        EXPECT_EQ((std::array{second.r, second.g, second.b, second.a}), (std::array{0.54f, 0.57f, 0.66f, 0.85f}));
        EXPECT_EQ(first.font, m_menu.body_font);
        const auto& button = ops[2].as<draw::Rect>();
        EXPECT_EQ((std::array{button.x, button.y}), (std::array{c.button_x, c.button_y}));
        // The menu's press area is the one drawn.
        m_menu.update_kind = UpdateButtonKind::Download;
        const std::optional<MenuRect> pressed = update_button_rect(m_menu, 1280, 800);
        ASSERT_TRUE(pressed);
        EXPECT_EQ((std::array{pressed->x, pressed->y, pressed->w, pressed->h}),
                  (std::array{button.x, button.y, button.w, button.h}));
    }
}

TEST(UpdatePanelMenu, OnlyASnapshotBringsThePanel) {
    ModSelector menu;
    gpu::FontTable fonts;
    gpu::GlyphAtlas atlas;
    const MenuProductData product{};
    std::vector<DrawOp> without;
    update_status_panel(without, menu, 1280, 800, TextMetrics{fonts, atlas}, std::nullopt, false, product);
    std::vector<DrawOp> with;
    update_status_panel(with, menu, 1280, 800, TextMetrics{fonts, atlas}, snapshot(update::Staged{3}), false, product);
    // The four are the two lines, the button and its label. As the label is the last operation,
    // the panel lies over the menu body.
    ASSERT_EQ(with.size(), without.size() + 4);
    EXPECT_TRUE(std::equal(without.begin(), without.end(), with.begin())) << "the menu body comes first";
    EXPECT_EQ(with.back().as<draw::Text>().text, "Apply");
    // The version line is what marks the panel here, so no text of the menu body may start like
    // it.
    for (const DrawOp& op : without) {
        if (const auto* t = op.get_if<draw::Text>()) {
            EXPECT_FALSE(t->text.starts_with("v1.0.0")) << t->text;
        }
    }
}

}  // namespace
}  // namespace quorvane::shell
