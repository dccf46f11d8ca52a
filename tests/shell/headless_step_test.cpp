/*
 * Checks a frame step and its neighbouring input, texture and text grid code without creating a
 * GPU. Most tests set host state or write to guest memory, call step_frame, and then look at what
 * the step consumed, kept, or passed on to the guest. A step that fails must leave pending
 * requests in place, while one that succeeds clears them. The text grid tests at the end mostly
 * work on plain byte buffers and need no step.
 */
#include "shell/headless_step.h"

#include <cstring>
#include <vector>

#include "gpu/readback.h"
#include "host/guest_world.h"
#include "host/texture_table.h"
#include "shell/gpu_tables.h"
#include "shell/input_state.h"
#include "shell/shell_test_app.h"
#include "host/guest_memory_map.h"

namespace quorvane::shell {
namespace {

// Guest addresses shared with the test module. The first three are written by the tests to steer
// an update; update_count is read back as a 32-bit number.
constexpr uint64_t draw_mode = 0x200;
constexpr uint64_t trap_flag = 0x201;
constexpr uint64_t menu_flag = 0x202;
constexpr uint64_t update_count = 0x104;

std::vector<uint8_t> solid_png(uint32_t width, uint32_t height, std::array<uint8_t, 4> rgba) {
    std::vector<uint8_t> pixels;
    for (uint64_t i = 0; i < uint64_t{width} * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    return gpu::encode_png_rgba(width, height, pixels);
}

// Returns 0 when the four bytes do not fit in guest memory, so a zero can also mean an address out
// of range. memcpy is used because the address need not be aligned.
uint32_t guest_u32(App& app, uint64_t address) {
    uint32_t value = 0;
    auto memory = app.world().memory.span();
    if (address + 4 <= memory.size()) std::memcpy(&value, memory.data() + address, 4);
    return value;
}

// Reinterprets the stored bits and does not convert the integer: 0x40000000 becomes 2.0. An
// address out of range therefore reads as 0.0.
float guest_f32(App& app, uint64_t address) {
    const uint32_t bits = guest_u32(app, address);
    float value = 0;
    std::memcpy(&value, &bits, 4);
    return value;
}

// Unlike start_game, SetUp leaves the menu as make_app made it, so tests that need it closed reset
// it themselves.
class HeadlessStep : public ::testing::Test {
protected:
    void SetUp() override {
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/step_shell.wasm"));
        ASSERT_OK(host::init_all_mods(m_app->world()));
    }
    // A running game: one mod loaded, its name on the stack, no menu.
    void start_game() {
        ASSERT_OK(host::load_mod_bytes(m_app->core(), "game", test_app::fixture_bytes("shell/step_mod.wasm")));
        // Loading the module does not put its name on the stack here, so both are done to match
        // the state of a game that was opened.
        m_app->core().nav.push_back("game");
        m_app->menu.reset();
    }
    host::HostState& host() { return m_app->host(); }

    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

TEST_F(HeadlessStep, FailedUpdateIsReturnedAndLeavesTheRequestsForTheNextStep) {
    const uint32_t texture = host().textures->load(solid_png(2, 2, {1, 2, 3, 255}));
    ASSERT_NE(texture, 0u);
    host().textures->free(texture);
    host().return_to_menu_requested = true;
    test_app::poke(*m_app, trap_flag, 1);

    auto failed = step_frame(*m_app);
    ASSERT_FALSE(failed.ok());
    // The trap ends the step before the menu request is handled, so the request is still set for
    // the next try.
    EXPECT_TRUE(host().return_to_menu_requested);

    // The same app can step again once the trap is off; a failed update does not make it unusable.
    test_app::poke(*m_app, trap_flag, 0);
    ASSERT_OK(step_frame(*m_app));
    EXPECT_FALSE(host().return_to_menu_requested);
    // The good step drains both freed lists even though there is no GPU to release anything from.
    EXPECT_TRUE(host().textures->take_freed_handles().empty());
    EXPECT_TRUE(host().textures->take_freed_textures().empty());
}

TEST_F(HeadlessStep, FailedUpdateKeepsTheFreedTextureLists) {
    const uint32_t texture = host().textures->load(solid_png(2, 2, {1, 2, 3, 255}));
    host().textures->free(texture);
    test_app::poke(*m_app, trap_flag, 1);
    ASSERT_FALSE(step_frame(*m_app).ok());
    // Reading the list also empties it, which is why this has its own test: done in the previous
    // one, it would spoil the check on the later step.
    EXPECT_EQ(host().textures->take_freed_handles(), std::vector<uint32_t>{texture});
}

TEST_F(HeadlessStep, MenuRequestShowsTheMenuWithNoModsAndNoDrawList) {
    start_game();
    test_app::poke(*m_app, draw_mode, 1);
    ASSERT_OK(step_frame(*m_app));
    ASSERT_EQ(host().frame.draw_list.size(), 1u);
    EXPECT_EQ(host().frame.draw_list[0].kind(), gpu::DrawKind::Rect);
    EXPECT_EQ(m_app->core().nav.back(), "game");

    // draw_mode is still 1, so the guest is free to queue its rectangle again. The empty list
    // below shows that going to the menu throws such drawing away.
    test_app::poke(*m_app, menu_flag, 1);
    ASSERT_OK(step_frame(*m_app));
    EXPECT_TRUE(m_app->menu.has_value());
    EXPECT_EQ(m_app->core().nav.back(), "games");
    // Leaving for the menu unloads the game's module as well as changing the top of the stack.
    EXPECT_TRUE(m_app->world().mods.empty());
    EXPECT_TRUE(host().frame.draw_list.empty());
    EXPECT_FALSE(host().return_to_menu_requested);
}

TEST_F(HeadlessStep, LeavesPointerSamplesTouchPhasesAndWheelAlone) {
    m_app->menu.reset();
    handle_touch(m_app->input, *m_app, TouchPhase::Started, 7, 100.0f, 200.0f);
    m_app->input.add_wheel(2.0f, WheelUnit::Lines);
    ASSERT_EQ(m_app->input.pointer_samples.size(), 1u);

    ASSERT_OK(step_frame(*m_app));
    // The second step is the real check: consuming the sample or moving the touch on from Began
    // would show up by now.
    ASSERT_OK(step_frame(*m_app));
    EXPECT_EQ(m_app->input.pointer_samples.size(), 1u);
    EXPECT_EQ(m_app->input.touch_slots[0].phase, SlotPhase::Began);
    EXPECT_EQ(m_app->input.wheel, 2.0f);
    // The guests saw the touch, its began phase and no pressed button.
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x100), 1);
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x104 + 8), 1);
    // The guest keeps one byte per update from 0x300 on, so the count picks the entry: a count of
    // 2 reads 0x302.
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x300 + guest_u32(*m_app, update_count)), 0);
    // Still 2.0 after two steps: the wheel is neither cleared by a step nor added up to 4.0.
    EXPECT_EQ(guest_f32(*m_app, host::guest_memory::wheel_address), 2.0f);
}

// The chip's 58 units are added to the safe area's top only if a game is loaded, no menu covers
// it, and it does not bring its own chrome. Each of the other cases breaks one of these
// conditions.
TEST_F(HeadlessStep, TopInsetMakesRoomForTheBackChipOnlyWhileAGameShowsIt) {
    struct Case {
        const char* name;
        bool game;
        bool menu;
        bool own_chrome;
        float top;
    };
    const Case cases[] = {{"no game", false, false, false, 0.0f},
                          {"game", true, false, false, 58.0f},
                          {"game with own chrome", true, false, true, 0.0f},
                          {"game under the menu", true, true, false, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // A new app for each case keeps a loaded game or chrome setting from reaching the next
        // one.
        auto app = TRY_OR_FAIL(test_app::make_app(dir, "shell/step_shell.wasm"));
        if (c.game) ASSERT_OK(host::load_mod_bytes(app->core(), "game", test_app::fixture_bytes("shell/step_mod.wasm")));
        if (c.menu) app->menu.emplace();
        else app->menu.reset();
        app->core().own_chrome = c.own_chrome;
        app->safe_area.top = 3.0f;
        ASSERT_OK(step_frame(*app));
        // The device inset of 3 always counts: a plain game gets 3 + 58 = 61, the other cases get
        // 3.
        EXPECT_EQ(guest_f32(*app, 0x180), 3.0f + c.top);
    }
}

TEST_F(HeadlessStep, MouseButtonEditsOnlyThePrimaryBitOfTheGuestByte) {
    m_app->menu.reset();
    // Sets a different button's bit first. Pressing must give 0x04 | 0x01 = 0x05 and releasing
    // must give 0x04 again, so writing the whole byte would fail.
    test_app::poke(*m_app, host::guest_memory::buttons_address, 0x04);
    set_mouse_button(*m_app, true);
    EXPECT_EQ(test_app::guest_byte(*m_app, host::guest_memory::buttons_address), 0x05);
    EXPECT_EQ(m_app->input.mouse_buttons & 1, 1);
    EXPECT_EQ(m_app->input.buttons_out & 1, 1);

    set_mouse_button(*m_app, false);
    EXPECT_EQ(test_app::guest_byte(*m_app, host::guest_memory::buttons_address), 0x04);
    // The guest's 0x04 is not copied back into the host's own button state.
    EXPECT_EQ(m_app->input.mouse_buttons, 0);
    EXPECT_EQ(m_app->input.buttons_out, 0);

    // A replayed touch that is still down keeps the guests' primary bit in buttons_out.
    m_app->input.touch_down = true;
    set_mouse_button(*m_app, false);
    EXPECT_EQ(m_app->input.buttons_out, 1);
}

TEST_F(HeadlessStep, ReleaseOnTheBackChipLeavesTheGame) {
    start_game();
    ASSERT_OK(step_frame(*m_app));
    // A point away from the chip: a complete click here must leave the game running.
    m_app->input.pointer_x = 900.0f;
    m_app->input.pointer_y = 600.0f;
    set_mouse_button(*m_app, true);
    set_mouse_button(*m_app, false);
    EXPECT_EQ(m_app->world().mods.size(), 1u);
    EXPECT_FALSE(m_app->menu.has_value());

    // The box is computed from the app's own label width, so the click below finds the chip's
    // centre even if the label changes.
    const ChipBox chip = back_chip_box(m_app->back_chip_label_width(), 0.0f, 0.0f);
    m_app->input.pointer_x = (chip.left + chip.right) / 2;
    m_app->input.pointer_y = (chip.top + chip.bottom) / 2;
    set_mouse_button(*m_app, true);
    set_mouse_button(*m_app, false);
    EXPECT_TRUE(m_app->world().mods.empty());
    EXPECT_TRUE(m_app->menu.has_value());
    EXPECT_EQ(m_app->core().nav.back(), "games");
}

TEST_F(HeadlessStep, QueuedTextureResultsCountDecodedTexturesUntilTheStepInstallsThem) {
    auto png = solid_png(8, 4, {0, 255, 0, 255});
    test::write_text(m_dir.path() / "mods" / "pic.png", std::string(png.begin(), png.end()));
    const uint32_t handle = host().textures->load_file("pic.png");
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(host().textures->loaders()->wait_idle(std::chrono::seconds(10)));

    // Asking for the counts installs nothing: the decoded texture stays in ready, and its size
    // still reads as the 1 by 1 placeholder.
    auto waiting = TRY_OR_FAIL(queued_texture_results(m_app->world()));
    EXPECT_EQ(waiting.pending, 0u);
    EXPECT_EQ(waiting.ready, 1u);
    EXPECT_EQ(host().textures->info(handle), (std::pair<uint32_t, uint32_t>{1, 1}));

    // The step moves the result from the queue into the table, so ready drops to 0 and the real
    // size of 8 by 4 appears.
    ASSERT_OK(step_frame(*m_app));
    auto after = TRY_OR_FAIL(queued_texture_results(m_app->world()));
    EXPECT_EQ(after.pending, 0u);
    EXPECT_EQ(after.ready, 0u);
    EXPECT_EQ(host().textures->info(handle), (std::pair<uint32_t, uint32_t>{8, 4}));
}

TEST_F(HeadlessStep, FixedAspectWithoutGpuChangesNothing) {
    // Odd values that differ from the fixed 1280 by 800, so any write to the window size would be
    // noticed.
    host().window_width = 777;
    host().window_height = 555;
    apply_fixed_aspect(*m_app, true);
    EXPECT_FALSE(m_app->gpu);
    EXPECT_EQ(host().window_width, 777u);
    EXPECT_EQ(host().window_height, 555u);
}

TEST_F(HeadlessStep, GpuTableViewsLendOnlyLiveEntries) {
    // Built before any entry exists. The lookups below still find later inserts and frees, so the
    // views must read the host's tables at call time and not keep a snapshot.
    const HostGpuTables tables(host());
    const uint32_t texture = host().textures->load(solid_png(3, 2, {1, 2, 3, 4}));
    host().textures->set_filter(texture, 1);
    auto lent = tables.textures.live_texture(texture);
    ASSERT_TRUE(lent.has_value());
    EXPECT_EQ(lent->width, 3u);
    EXPECT_EQ(lent->height, 2u);
    // 3 * 2 pixels of 4 bytes each make 24.
    EXPECT_EQ(lent->pixels.size(), 24u);
    EXPECT_TRUE(lent->nearest);
    // Giving up the pixels after an upload does not end the texture's life: the handle still
    // resolves, only with nothing left to upload. Freeing it is what makes the lookup fail.
    host().textures->release_uploaded_pixels(std::vector<uint32_t>{texture});
    EXPECT_TRUE(tables.textures.live_texture(texture)->pixels.empty());
    host().textures->free(texture);
    EXPECT_FALSE(tables.textures.live_texture(texture).has_value());
    EXPECT_FALSE(tables.textures.live_texture(0).has_value());

    const uint32_t target = host().render_targets.insert({64, 32});
    EXPECT_EQ(tables.render_targets.live_render_target(target)->width, 64u);
    EXPECT_FALSE(tables.render_targets.live_render_target(target + 1).has_value());

    const uint32_t colour = host().compute_textures.insert({8, 4, 1});
    // Inserting a kind that has no matching enum value succeeds, but the view refuses to lend the
    // entry.
    const uint32_t odd_kind = host().compute_textures.insert({8, 4, 7});
    EXPECT_EQ(tables.compute_textures.live_compute_texture(colour)->kind, gpu::ComputeTextureKind::Color);
    EXPECT_FALSE(tables.compute_textures.live_compute_texture(odd_kind).has_value());

    const uint32_t shader = host().shaders.insert("@fragment fn main() {}");
    // An empty source still gets a handle, yet it does not count as a live shader. Neither does
    // handle 0.
    const uint32_t empty = host().shaders.insert("");
    EXPECT_TRUE(tables.shaders.is_live_shader(shader));
    EXPECT_FALSE(tables.shaders.is_live_shader(empty));
    EXPECT_FALSE(tables.shaders.is_live_shader(0));
}

// With zero bytes of guest memory no address is in range, so the step, the button edits and the
// grid read must each skip their access and still succeed.
TEST(HeadlessStepTinyMemory, NothingIsWrittenAndNothingFails) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(test_app::make_app(dir, "shell/step_tiny.wasm"));
    ASSERT_EQ(app->world().memory.size(), 0u);
    ASSERT_OK(step_frame(*app));
    set_mouse_button(*app, true);
    set_mouse_button(*app, false);
    const TextGrid grid = read_text_grid(app->world());
    EXPECT_TRUE(grid.cells.empty());
    EXPECT_EQ(grid.columns, 0u);
    EXPECT_EQ(grid.rows, 0u);
}

// Writes the low byte first whatever the host's byte order. 300 is 0x012C, stored as 0x2C then
// 0x01. The caller must make sure that both bytes fit.
void put_u16(std::vector<uint8_t>& memory, size_t address, uint16_t value) {
    memory[address] = uint8_t(value);
    memory[address + 1] = uint8_t(value >> 8);
}

// The header is clamped to 100 columns and 80 rows, and the cells are read only if all of them
// fit. When they do not, the size is still reported but the cell list stays empty.
TEST(ReadTextGrid, ClampsTheHeaderAndNeedsTheWholeCellRange) {
    struct Case {
        const char* name;
        size_t memory_bytes;
        uint16_t columns, rows;
        uint32_t want_columns, want_rows;
        size_t want_cells;
    };
    // The smallest memory that holds the largest grid: 8000 cells of two bytes each, so 16000
    // bytes after the header.
    const size_t full = text_grid_cells_address + 2 * 100 * 80;
    // Each row gives the memory size, the header's columns and rows, then the expected columns,
    // rows and cell count. The oversized header turns 200 by 100 into 100 by 80, and the two rows
    // at the limit differ by a single byte.
    const Case cases[] = {
        {"no room for the header", text_grid_cells_address - 1, 3, 2, 0, 0, 0},
        {"header only, no cells", text_grid_cells_address, 3, 2, 3, 2, 0},
        {"small grid", 0x10000, 3, 2, 3, 2, 6},
        {"oversized header", 0x10000, 200, 100, 100, 80, 8000},
        {"cells one byte short", full - 1, 100, 80, 100, 80, 0},
        {"cells exactly fit", full, 100, 80, 100, 80, 8000},
        {"empty grid", 0x10000, 0, 5, 0, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> memory(c.memory_bytes, 0);
        // The header can be written only where it fits. In the smallest case the memory stays all
        // zero and the grid must come back empty.
        if (memory.size() >= text_grid_cells_address) {
            put_u16(memory, text_grid_address, c.columns);
            put_u16(memory, text_grid_address + 2, c.rows);
            // Both cursor values lie beyond the largest grid on purpose: they must come back
            // unchanged, since only the size is clamped.
            put_u16(memory, text_grid_address + 4, 300);
            put_u16(memory, text_grid_address + 6, 9000);
        }
        const TextGrid grid = read_text_grid(memory);
        EXPECT_EQ(grid.columns, c.want_columns);
        EXPECT_EQ(grid.rows, c.want_rows);
        EXPECT_EQ(grid.cells.size(), c.want_cells);
        if (memory.size() >= text_grid_cells_address) {
            EXPECT_EQ(grid.cursor_column, 300u);
            EXPECT_EQ(grid.cursor_row, 9000u);
        }
    }
}

TEST_F(HeadlessStep, TextGridCellsSplitTheAttributeIntoNibbles) {
    // Four little-endian 16-bit values come first: 2 columns, 1 row, cursor column 1 and cursor
    // row 0. Then each cell is a character followed by its attribute byte.
    const uint8_t grid[] = {2, 0, 1, 0, 1, 0, 0, 0, 'h', 0xA5, 'i', 0x0F};
    ASSERT_TRUE(host::write_guest_memory(m_app->world(), text_grid_address, grid));
    const TextGrid read = read_text_grid(m_app->world());
    ASSERT_EQ(read.cells.size(), 2u);
    EXPECT_EQ(read.cursor_column, 1u);
    EXPECT_EQ(read.cursor_row, 0u);
    EXPECT_EQ(read.cells[0].character, 'h');
    // 0xA5 splits into 0xA and 0x5. The two halves differ in both cells, so swapping them would
    // fail.
    EXPECT_EQ(read.cells[0].high, 0xA);
    EXPECT_EQ(read.cells[0].low, 0x5);
    EXPECT_EQ(read.cells[1].character, 'i');
    EXPECT_EQ(read.cells[1].high, 0x0);
    EXPECT_EQ(read.cells[1].low, 0xF);
}

}  // namespace
}  // namespace quorvane::shell
