// The games menu and the frame while the simulated headset runs.
#include "host/guest_world.h"
#include "host/platform_functions.h"
#include "shell/headless_step.h"
#include "shell/input_block.h"
#include "shell/menu_layout.h"
#include "shell/overlay.h"
#include "shell/shell_test_app.h"
#include "shell/xr_sim.h"

namespace quorvane::shell {
namespace {

using gpu::DrawOp;
namespace draw = gpu::draw;

// An App whose menu lists one game with a VR badge. The file written for it is plain text that
// contains the export's name, not a real module, and it has to be on disk before the App is made
// for the menu to list it.
class XrMenu : public ::testing::Test {
protected:
    void SetUp() override {
        xr_reset_state();
        // A game whose module names the VR-room export.
        test::write_text(m_dir.path() / "mods" / "roomy" / "build" / "roomy.wasm", "wasm....mod_update....mod_vr....");
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir));
        ASSERT_OK(host::init_all_mods(m_app->world()));
        ASSERT_TRUE(m_app->menu);
        ASSERT_EQ(m_app->menu->entries.size(), 1u);
    }
    void TearDown() override {
        // The choice is set without an App, so it is put back here rather than left for the next
        // test.
        set_floating_screen(false);
        xr_reset_state();
    }
    // Returns the first text that is exactly "VR", or null. The pointer goes into the caller's
    // list, so that list must outlive it.
    const draw::Text* vr_badge(const std::vector<DrawOp>& ops) {
        for (const DrawOp& op : ops)
            if (const auto* t = op.get_if<draw::Text>(); t && t->text == "VR") return t;
        return nullptr;
    }

    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

TEST_F(XrMenu, TheVrBadgeGrowsAndTheBeamsGoOnTopOnceTheHeadsetIsOn) {
    const std::vector<DrawOp> before = build_overlay(*m_app, {});
    ASSERT_TRUE(vr_badge(before));
    EXPECT_EQ(vr_badge(before)->size, 0.64f * 22.0f);

    xr_set_sim_head(SimHeadPose{0, 1.3f, 0, 0, 0}, 2048, 1024);
    XrController hand;
    hand.active = 1;
    hand.position = {0, 1, -1};
    xr_set_hand(1, hand);
    // Cleared by hand, so that finding it true below shows that building the overlay set it.
    m_app->xr_flat_content = false;
    const std::vector<DrawOp> ops = build_overlay(*m_app, {});
    ASSERT_TRUE(vr_badge(ops));
    EXPECT_EQ(vr_badge(ops)->size, 0.64f * 44.0f);
    EXPECT_TRUE(m_app->xr_flat_content) << "the menu draws flat";
    // After the menu: one layer break, then the body, the beam and the cursor.
    const auto last_break = std::find_if(ops.rbegin(), ops.rend(), [](const DrawOp& op) { return op.is<draw::LayerBreak>(); });
    ASSERT_NE(last_break, ops.rend());
    // The search ran backwards, and base() of its hit is the element just after the break, so the
    // break itself is left out.
    const std::vector<DrawOp> visuals(last_break.base(), ops.end());
    ASSERT_EQ(visuals.size(), 3u + 3u + 3u);
    EXPECT_TRUE(visuals[0].is<draw::PushRoomPlane>());
    EXPECT_TRUE(visuals.back().is<draw::Circle>());
}

TEST_F(XrMenu, TheFloatingScreenChoiceIsBitNineOfTheFlags) {
    set_floating_screen(true);
    EXPECT_FALSE(input_block_source(*m_app, 0).xr) << "no session, no block";
    xr_set_sim_head(SimHeadPose{0, 1.3f, 0, 0, 0}, 2048, 1024);
    const InputBlockSource source = input_block_source(*m_app, 0);
    ASSERT_TRUE(source.xr);
    const auto block = encode_xr_block(source.xr, source.room);
    EXPECT_EQ(block[0], 0x01);
    // Bit 9 of the flags is bit 1 of their second byte, hence 0x02. Bit 8, a published seat, stays
    // clear because no placement was loaded here.
    EXPECT_EQ(block[1], 0x02);
}

TEST_F(XrMenu, ANewlyHoveredEntryBuzzesThePointingHand) {
    struct Case {
        const char* name;
        bool left, right;
        std::optional<uint32_t> hand;
    };
    const Case cases[] = {
        {"both hands: the right one", true, true, 1u},
        {"only the left hand", true, false, 0u},
        {"no hands", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Hands set for one case must not count in the next.
        xr_reset_state();
        xr_set_sim_head(SimHeadPose{0, 1.3f, 0, 0, 0}, 2048, 1024);
        XrController hand;
        hand.active = 1;
        hand.position = {0, 1, 0};
        // A ray that met the screen could move the pointer off the tile chosen below.
        hand.orientation = yaw_pitch_quat(1.5f, 0);  // off the screen
        if (c.left) xr_set_hand(0, hand);
        if (c.right) xr_set_hand(1, hand);
        // Each case hovers entry 0, so a remembered 0 from the case before would make it no longer
        // new, and nothing would buzz.
        m_app->xr_hover_entry.reset();
        // The menu hovers what the pointer is over: the first tile's centre.
        const auto [width, height] = menu_surface_size(m_app->gpu.get());
        const MenuRect tile = menu_tile_rect(*m_app->menu, 0, width, height);
        m_app->input.pointer_x = tile.x + tile.w / 2;
        m_app->input.pointer_y = tile.y + tile.h / 2;
        ASSERT_OK(step_frame(*m_app));
        auto pulses = host::haptic_pulses().snapshot();
        ASSERT_EQ(pulses.size(), c.hand ? 1u : 0u);
        if (c.hand) {
            EXPECT_EQ(pulses[0].hand, *c.hand);
            EXPECT_EQ(pulses[0].intensity, 0.25f);
            EXPECT_EQ(pulses[0].millis, 12);
        }
        // The entry is remembered even when there was no hand to buzz.
        EXPECT_EQ(m_app->xr_hover_entry, std::optional<size_t>(0));
        // The same entry again buzzes nothing.
        ASSERT_OK(step_frame(*m_app));
        // Taking a snapshot leaves the pulses in place, so an unchanged count means that the
        // second frame added none.
        EXPECT_EQ(host::haptic_pulses().snapshot().size(), pulses.size());
    }
}

}  // namespace
}  // namespace quorvane::shell
