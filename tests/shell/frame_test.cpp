/*
 * Exercises run_frame one loop turn at a time against an App whose shell is a wasm fixture. A test
 * arranges its cause first, by poking a flag into guest memory, feeding touch or wheel input or
 * setting host state, and then runs one or more frames. The effects are read back from several
 * places: guest memory for what the guest saw, the recording loop for an exit, the fake window for
 * redraw requests, and frame_stats and perf_text for the statistics.
 */
#include "shell/frame.h"

#include <cstring>

#include "host/guest_world.h"
#include "shell/input_state.h"
#include "shell/shell_test_app.h"
#include "update/install_plan.h"
#include "update/update_service.h"

namespace quorvane::shell {
namespace {

// Addresses in the guest's linear memory. The four flags sit one byte apart and have to be poked
// before the run_frame that should act on them.
constexpr uint64_t draw_mode = 0x200;
constexpr uint64_t trap_flag = 0x201;
constexpr uint64_t menu_flag = 0x202;
constexpr uint64_t quit_flag = 0x203;
constexpr uint64_t update_count = 0x104;
constexpr uint64_t seen_buttons = 0x300;  // + update count

// Stands in for a real window with a fixed size and empty native handles; the redraw count tells a
// frame that ran to its end from one that left early.
class FakeWindow final : public AppWindow {
public:
    void request_redraw() override { ++redraws; }
    std::pair<uint32_t, uint32_t> client_size() const override { return {1280, 800}; }
    double scale_factor() const override { return 1.0; }
    NativeHandles native_handles() const override { return {}; }
    int redraws = 0;
};

class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/step_shell.wasm"));
        ASSERT_OK(host::init_all_mods(m_app->world()));
        m_window = std::make_shared<FakeWindow>();
        m_app->window = m_window;
    }
    void start_game() {
        ASSERT_OK(host::load_mod_bytes(m_app->core(), "game", test_app::fixture_bytes("shell/step_mod.wasm")));
        m_app->core().nav.push_back("game");
        m_app->menu.reset();
    }
    uint32_t updates() {
        uint32_t n = 0;
        // The pointer is fetched anew on each call, and the copy avoids an unaligned or aliased
        // read. Wasm memory is little-endian, so this relies on a little-endian host.
        std::memcpy(&n, m_app->world().memory.data() + update_count, 4);
        return n;
    }
    // The buttons byte the shell saw in its latest update.
    uint8_t last_seen_buttons() { return test_app::guest_byte(*m_app, seen_buttons + (updates() & 0xff)); }

    // Declared first, so destroyed last: the directory outlives the app that was made in it.
    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
    std::shared_ptr<FakeWindow> m_window;
    test_app::RecordingLoop m_loop;
};

TEST_F(Frame, ReturnToMenuShowsTheMenuInTheSameFrame) {
    // This clears the menu, so finding one after the frame proves that the frame itself put it
    // back.
    start_game();
    test_app::poke(*m_app, draw_mode, 1);
    test_app::poke(*m_app, menu_flag, 1);
    run_frame(*m_app, m_loop);
    EXPECT_TRUE(m_app->menu.has_value());
    EXPECT_TRUE(m_app->world().mods.empty());
    EXPECT_EQ(m_app->core().nav.back(), "games");
    EXPECT_FALSE(m_app->host().return_to_menu_requested);
    EXPECT_TRUE(m_app->host().frame.draw_list.empty());
    EXPECT_FALSE(m_loop.exiting());
    EXPECT_EQ(m_window->redraws, 1);
}

TEST_F(Frame, QuitEndsTheLoopWithoutRenderOrRedraw) {
    test_app::poke(*m_app, quit_flag, 1);
    // A marker text: finding it unchanged shows that the quitting frame wrote no statistics,
    // although its guest update did run.
    m_app->host().perf_text = "before";
    run_frame(*m_app, m_loop);
    EXPECT_EQ(updates(), 1u);
    EXPECT_TRUE(m_loop.exiting());
    EXPECT_EQ(m_window->redraws, 0);
    EXPECT_TRUE(m_app->frame_stats.samples.empty());
    EXPECT_EQ(m_app->host().perf_text, "before");
}

TEST_F(Frame, TapWithinOneLoopTurnIsPressedForOneFrameThenReleased) {
    m_app->menu.reset();
    handle_touch(m_app->input, *m_app, TouchPhase::Started, 5, 300.0f, 200.0f);
    // Both events arrive before any frame runs. Without a latch the release would cancel the press
    // and the guest would read 0 throughout; instead it reads 1, 0, 0.
    handle_touch(m_app->input, *m_app, TouchPhase::Ended, 5, 300.0f, 200.0f);

    run_frame(*m_app, m_loop);
    EXPECT_EQ(last_seen_buttons(), 1);
    run_frame(*m_app, m_loop);
    EXPECT_EQ(last_seen_buttons(), 0);
    run_frame(*m_app, m_loop);
    EXPECT_EQ(last_seen_buttons(), 0);
    EXPECT_FALSE(m_app->input.input_latched);
}

TEST_F(Frame, WheelAndTouchEdgesAreSeenForOneFrame) {
    m_app->menu.reset();
    m_app->input.add_wheel(3.0f, WheelUnit::Lines);
    handle_touch(m_app->input, *m_app, TouchPhase::Started, 9, 10.0f, 20.0f);
    run_frame(*m_app, m_loop);
    EXPECT_EQ(m_app->input.wheel, 0.0f);
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x104 + 8), 1);  // began, as the guests saw it
    // The host's slot is already a step ahead of the guest: the edge is turned into Held once the
    // guest has been given it, and the guest reads the new phase in the next frame.
    EXPECT_EQ(m_app->input.touch_slots[0].phase, SlotPhase::Held);
    run_frame(*m_app, m_loop);
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x104 + 8), 2);
}

TEST_F(Frame, FailingUpdateIsLoggedAndTheFrameGoesOn) {
    test::LogCapture logs;
    test_app::poke(*m_app, trap_flag, 1);
    run_frame(*m_app, m_loop);
    // A second frame shows that one failure does not stop later updates: each frame logs its own
    // failure, asks for a redraw and records a sample.
    run_frame(*m_app, m_loop);
    EXPECT_EQ(logs.matching("call_update failed: ").size(), 2u);
    EXPECT_EQ(m_window->redraws, 2);
    EXPECT_EQ(m_app->frame_stats.samples.size(), 2u);
    EXPECT_FALSE(m_loop.exiting());
}

TEST_F(Frame, BeforeAnyGpuStatisticsRecordZeroGpuFigures) {
    run_frame(*m_app, m_loop);
    ASSERT_EQ(m_app->frame_stats.samples.size(), 1u);
    const FrameSample& sample = m_app->frame_stats.samples.back();
    EXPECT_EQ(sample.work_us, 0u);
    EXPECT_EQ(sample.gpu_time_ns, 0u);
    EXPECT_EQ(sample.gpu_bytes, 0u);
    EXPECT_GT(sample.cpu_bytes, 0u);
    const std::string& text = m_app->host().perf_text;
    EXPECT_NE(text.find("work:0.0ms"), std::string::npos) << text;
    EXPECT_NE(text.find("gpu:0.0mb"), std::string::npos) << text;
    EXPECT_EQ(text.find("render:"), std::string::npos) << text;

    // Here a missing GPU figure stays an empty optional, while the recorded sample above holds it
    // as 0.
    const FrameResources resources = process_memory_info(*m_app);
    EXPECT_FALSE(resources.gpu_bytes.has_value());
    EXPECT_FALSE(resources.gpu_time_ns.has_value());
    EXPECT_EQ(resources.guest_mem_bytes, m_app->world().memory.size());
}

TEST_F(Frame, SuspendedAppRunsNothing) {
    m_app->suspended = true;
    run_frame(*m_app, m_loop);
    EXPECT_EQ(updates(), 0u);
    EXPECT_EQ(m_window->redraws, 0);
    EXPECT_TRUE(m_app->frame_stats.samples.empty());
}

TEST_F(Frame, StagedUpdateLeavesTheLoopBeforeAnythingIsDrawn) {
    test::LogCapture logs;
    // This local hides the fixture's updates(), so the guest's update count cannot be read by that
    // name in this test.
    update::UpdateService& updates = m_app->updates();
    updates.set_staged_update({update::PerFile{m_dir.path(), m_dir.path() / "quorvane"}, m_dir.path() / ".x.update", "2.0"});
    updates.restart_into_staged();
    run_frame(*m_app, m_loop);
    EXPECT_TRUE(staged_update_restart_requested(*m_app));
    EXPECT_TRUE(m_loop.exiting());
    EXPECT_EQ(logs.count_exact("Leaving the event loop to install the staged update"), 1u);
    EXPECT_EQ(m_window->redraws, 0);
    EXPECT_TRUE(m_app->frame_stats.samples.empty());
}

}  // namespace
}  // namespace quorvane::shell
