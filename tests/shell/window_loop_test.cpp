/*
 * Drives the window loop's resume, suspend, window and other events against fake windows and a GPU
 * state with no device, then checks what reached the app, the guest's memory, the log and the
 * loop. Most tests share a fixture that loads one small guest module and sends events through the
 * adapter; a few call the resume step or the icon functions directly. The fakes record each
 * request and can be told to fail, so a test sets its error fields before the first resume. The
 * last test watches the order in which the app releases what it owns.
 */
#include "shell/window_loop.h"

#include <gtest/gtest.h>

#include <functional>

#include "gpu/gpu_state.h"
#include "gpu/readback.h"
#include "gpu/render_encode.h"
#include "host/guest_world.h"
#include "shell/shell_test_app.h"

namespace quorvane::shell {
namespace {

// Addresses in the test guest's memory. Its init adds to the counter at the first before it looks
// at the trap byte at the second, so a trapped init still leaves a count of 1.
constexpr uint64_t init_count_addr = 0x108;
constexpr uint64_t init_trap_addr = 0x20F;

// WebAssembly memory is little-endian, so the loop starts at the highest address and shifts each
// lower byte in beneath it. Bytes 01 00 00 00 give 1, and 08 01 00 00 give 0x108.
uint32_t guest_u32(App& app, uint64_t address) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | test_app::guest_byte(app, address + i);
    return value;
}

class FakeWindow final : public AppWindow {
public:
    void request_redraw() override { ++redraws; }
    std::pair<uint32_t, uint32_t> client_size() const override { return size; }
    double scale_factor() const override { return scale; }
    NativeHandles native_handles() const override { return {}; }
    // The hook runs in the destructor body, while the members still exist, so it reports the
    // moment the last owner lets go of the window.
    ~FakeWindow() override {
        if (on_destroy) on_destroy();
    }

    std::pair<uint32_t, uint32_t> size{1280, 800};
    double scale = 1.0;
    int redraws = 0;
    std::function<void()> on_destroy;
};

// Makes fake windows whose client area is the logical size times `scale`, and GPU states with
// no device behind them: resume's bookkeeping runs without a GPU.
class FakeWindowSystem final : public WindowSystem {
public:
    Result<std::shared_ptr<AppWindow>> create_window(const WindowAttributes& attributes) override {
        // Recorded before the error check, so a failed attempt is counted in `created` too.
        created.push_back(attributes);
        if (window_error) return Error::msg("{}", *window_error);
        auto window = std::make_shared<FakeWindow>();
        window->scale = scale;
        // The cast drops any fraction. A logical 1280x800 at scale 1.5 becomes a client area of
        // 1920x1200.
        window->size = {static_cast<uint32_t>(attributes.width * scale),
                        static_cast<uint32_t>(attributes.height * scale)};
        // This second owner keeps the window alive so that tests can read its redraw count
        // whatever the app does with its own pointer.
        last = window;
        return std::shared_ptr<AppWindow>(window);
    }
    Result<std::unique_ptr<gpu::GpuState>> create_gpu(AppWindow&, gpu::SurfaceColorPolicy) override {
        ++gpu_calls;
        // Context goes in front of the message it wraps, so a `gpu_error` of "requesting the
        // adapter" reads "requesting the adapter: no suitable GPU adapter".
        if (gpu_error) return Error::msg("no suitable GPU adapter").context(*gpu_error);
        return std::make_unique<gpu::GpuState>();
    }

    std::vector<WindowAttributes> created;
    int gpu_calls = 0;
    double scale = 1.0;
    std::optional<std::string> window_error;
    std::optional<std::string> gpu_error;
    std::shared_ptr<FakeWindow> last;
};

// Members are destroyed in reverse order, so the app is gone before the temporary folder it was
// made in is removed. Each test gets a new app that has seen no event yet.
class WindowLoopTest : public ::testing::Test {
protected:
    void SetUp() override { m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/window_rect.wasm", m_settings)); }
    // Returns the result instead of asserting, because the failure tests need to read the error.
    Result<void> resume() { return run_app_event_adapter(*m_app, m_loop, m_system, loop_event::Resumed{}); }
    // A failed assertion in here ends only this helper; the calling test would carry on.
    void suspend() { ASSERT_OK(run_app_event_adapter(*m_app, m_loop, m_system, loop_event::Suspended{})); }

    test::TempDir m_dir;
    AppSettings m_settings;
    std::unique_ptr<App> m_app;
    FakeWindowSystem m_system;
    test_app::RecordingLoop m_loop;
};

TEST_F(WindowLoopTest, FirstResumeSetsUpWindowGpuAndGuestsOnce) {
    test::LogCapture log;
    ASSERT_OK(resume());
    ASSERT_EQ(m_system.created.size(), 1u);
    EXPECT_EQ(m_system.created[0].title, "Quorvane");
    EXPECT_EQ(m_system.created[0].width, 1280u);
    EXPECT_EQ(m_system.created[0].height, 800u);
    EXPECT_FALSE(m_system.created[0].icon.has_value());
    EXPECT_EQ(m_app->window, m_system.last);
    ASSERT_TRUE(m_app->gpu);
    EXPECT_TRUE(m_app->renderer);
    EXPECT_TRUE(m_app->mods_initialised);
    EXPECT_EQ(guest_u32(*m_app, init_count_addr), 1u);
    // One redraw request starts the frame loop. The second resume below asks for another although
    // it creates nothing.
    EXPECT_EQ(m_system.last->redraws, 1);
    EXPECT_EQ(log.count_exact("lifecycle: resumed (window_exists=false, gpu_exists=false, suspended=false)"), 1u);
    EXPECT_EQ(log.count_exact("initial resize (desktop): 1280x800 @ scale 1"), 1u);

    // Comparing addresses shows that the second resume kept the same GPU state, which equal
    // contents could not prove.
    gpu::GpuState* first_gpu = m_app->gpu.get();
    ASSERT_OK(resume());
    EXPECT_EQ(m_system.created.size(), 1u);
    EXPECT_EQ(m_system.gpu_calls, 1);
    EXPECT_EQ(m_app->gpu.get(), first_gpu);
    EXPECT_EQ(guest_u32(*m_app, init_count_addr), 1u);
    EXPECT_EQ(m_system.last->redraws, 2);
    EXPECT_EQ(log.count_exact("lifecycle: resumed (window_exists=true, gpu_exists=true, suspended=false)"), 1u);
    EXPECT_FALSE(m_loop.exiting());
}

TEST_F(WindowLoopTest, WindowTakesTheDisplayNameAndRequestedSize) {
    m_app->settings().display_name = "Tovandry Vadiv";
    m_app->settings().requested_size = std::array<uint32_t, 2>{1000, 700};
    ASSERT_OK(resume());
    ASSERT_EQ(m_system.created.size(), 1u);
    EXPECT_EQ(m_system.created[0].title, "Tovandry Vadiv");
    EXPECT_EQ(m_system.created[0].width, 1000u);
    EXPECT_EQ(m_system.created[0].height, 700u);
}

// Guests are told the logical size, which is the client area divided by the scale: 1920x1200 at
// 1.5 is 1280x800. With a fixed aspect they keep 1280x800 whatever the window measures, and the
// scale says how far that picture is shrunk. For a 1000x700 window the ratios are 0.78125 across
// and 0.875 down, and the smaller is expected so that the whole picture fits.
TEST(WindowLoop, GuestsSeeTheLogicalScreen) {
    struct Case {
        std::string_view name;
        double scale;
        bool fixed_aspect;
        std::optional<std::array<uint32_t, 2>> requested;
        std::string_view resize_line;
        uint32_t width, height;
        float guest_scale;
    };
    const Case cases[] = {
        {"monitor at 1.5", 1.5, false, {}, "initial resize (desktop): 1920x1200 @ scale 1.5", 1280, 800, 1.5f},
        {"monitor at 2", 2.0, false, {}, "initial resize (desktop): 2560x1600 @ scale 2", 1280, 800, 2.0f},
        {"requested size", 1.0, false, std::array<uint32_t, 2>{1000, 700},
         "initial resize (desktop): 1000x700 @ scale 1",
         1000, 700, 1.0f},
        {"fixed aspect", 1.0, true, std::array<uint32_t, 2>{1000, 700}, "initial resize (desktop): 1000x700 @ scale 1",
         1280, 800, 1000.0f / 1280.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        AppSettings settings;
        settings.fixed_aspect = c.fixed_aspect;
        settings.requested_size = c.requested;
        settings.letterbox_color = std::array<float, 4>{0.1f, 0.2f, 0.3f, 1.0f};
        // The settings have to be complete before this call, which is why each case builds its own
        // app instead of using the fixture.
        auto app = TRY_OR_FAIL(test_app::make_app(dir, "shell/window_rect.wasm", settings));
        FakeWindowSystem system;
        system.scale = c.scale;
        test_app::RecordingLoop loop;
        // A new capture for each case keeps the counts apart, since two cases expect the same
        // resize line.
        test::LogCapture log;
        ASSERT_OK(on_resumed(*app, loop, system));
        EXPECT_EQ(log.count_exact(c.resize_line), 1u) << log.all();
        ASSERT_TRUE(app->gpu);
        EXPECT_EQ(app->gpu->fixed_aspect, c.fixed_aspect);
        EXPECT_FLOAT_EQ(app->gpu->surface_scale, static_cast<float>(c.scale));
        EXPECT_EQ(app->gpu->letterbox_color[2], 0.3f);
        EXPECT_EQ(app->host().window_width, c.width);
        EXPECT_EQ(app->host().window_height, c.height);
        EXPECT_FLOAT_EQ(app->host().window_scale, c.guest_scale);
    }
}

TEST_F(WindowLoopTest, FailingShellInitIsLoggedOnceAndNotRetried) {
    // Must be set before the first resume, the only one that runs the guest's init.
    test_app::poke(*m_app, init_trap_addr, 1);
    test::LogCapture log;
    ASSERT_OK(resume());
    EXPECT_EQ(log.count("call_init failed: "), 1u) << log.all();
    EXPECT_EQ(guest_u32(*m_app, init_count_addr), 1u);
    // The flag records that init was attempted, not that it worked. That is what the second resume
    // relies on to leave a failed guest alone.
    EXPECT_TRUE(m_app->mods_initialised);
    EXPECT_EQ(m_system.last->redraws, 1);  // the frame loop starts anyway

    ASSERT_OK(resume());
    EXPECT_EQ(log.count("call_init failed: "), 1u);
    EXPECT_EQ(guest_u32(*m_app, init_count_addr), 1u);
}

TEST_F(WindowLoopTest, SuspendThenResumeCountsTwoTransitions) {
    ASSERT_OK(resume());
    host::HostState& state = m_app->host();
    const uint32_t before = state.lifecycle_transitions;
    suspend();
    EXPECT_FALSE(state.window_active);
    EXPECT_EQ(state.lifecycle_transitions, before + 1);
    // Suspending only makes the guests inactive. Window and GPU state stay, so the next resume has
    // nothing to rebuild, and the app's own `suspended` flag is not touched.
    EXPECT_TRUE(m_app->window);
    EXPECT_TRUE(m_app->gpu);
    EXPECT_FALSE(m_app->suspended);
    ASSERT_OK(resume());
    EXPECT_TRUE(state.window_active);
    EXPECT_EQ(state.lifecycle_transitions, before + 2);
    EXPECT_EQ(m_system.created.size(), 1u);
}

TEST_F(WindowLoopTest, LifecycleCountsOnlyChangesOfTheActivity) {
    ASSERT_OK(resume());
    host::HostState& state = m_app->host();
    // Guests count as active only while the loop is running and the window has focus. With focus
    // already gone, neither suspend nor resume alters that result, so the counter stands still.
    state.window_focused = false;
    const uint32_t before = state.lifecycle_transitions;
    suspend();  // the guests were not active: nothing changes for them
    ASSERT_OK(resume());
    EXPECT_EQ(state.lifecycle_transitions, before);

    // Writing the field directly skips the focus event, so no transition is counted here, nor by
    // the resume that follows.
    state.window_focused = true;
    ASSERT_OK(resume());  // already running
    EXPECT_EQ(state.lifecycle_transitions, before);

    // The largest 31-bit value: one more would be 0x80000000, and dropping the top bit leaves 0.
    state.lifecycle_transitions = 0x7FFF'FFFF;
    suspend();
    EXPECT_EQ(state.lifecycle_transitions, 0u);  // kept within 31 bits
}

TEST_F(WindowLoopTest, OtherEventsChangeNothing) {
    // Sent before any resume, so a window or an init count here could only have come from this
    // event.
    ASSERT_OK(run_app_event_adapter(*m_app, m_loop, m_system, loop_event::Other{}));
    EXPECT_TRUE(m_system.created.empty());
    EXPECT_FALSE(m_app->window);
    EXPECT_FALSE(m_app->mods_initialised);
    EXPECT_EQ(guest_u32(*m_app, init_count_addr), 0u);
}

TEST_F(WindowLoopTest, WindowEventsReachTheApp) {
    ASSERT_OK(resume());
    ASSERT_OK(run_app_event_adapter(*m_app, m_loop, m_system, loop_event::Window{window_event::Focused{false}}));
    EXPECT_FALSE(m_app->host().window_focused);
    EXPECT_FALSE(m_loop.exiting());
    // A close request is a normal end: the call succeeds and the loop is asked to exit.
    ASSERT_OK(run_app_event_adapter(*m_app, m_loop, m_system, loop_event::Window{window_event::CloseRequested{}}));
    EXPECT_TRUE(m_loop.exiting());
    EXPECT_EQ(m_system.created.size(), 1u);
}

TEST_F(WindowLoopTest, GpuFailureIsFatalWithItsCauses) {
    m_system.gpu_error = "requesting the adapter";
    auto resumed = resume();
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error().to_string(),
              "GPU initialization failed: requesting the adapter: no suitable GPU adapter");
    EXPECT_TRUE(m_loop.exiting());
    // The window was created before the GPU step failed, yet the app must not keep it, and no
    // guest init may run without a GPU state.
    EXPECT_FALSE(m_app->window);
    EXPECT_FALSE(m_app->gpu);
    EXPECT_FALSE(m_app->renderer);
    EXPECT_EQ(guest_u32(*m_app, init_count_addr), 0u);
}

// A window layer whose windows have no X11 handles, with the real GPU set-up.
class HandlelessWindowSystem final : public WindowSystem {
public:
    // Only window creation is replaced. The GPU step is inherited from the base class, so it meets
    // a window whose handles are empty.
    Result<std::shared_ptr<AppWindow>> create_window(const WindowAttributes&) override {
        return std::shared_ptr<AppWindow>(std::make_shared<FakeWindow>());
    }
};

TEST_F(WindowLoopTest, WindowWithoutNativeHandlesGetsNoSurface) {
    HandlelessWindowSystem system;
    auto resumed = on_resumed(*m_app, m_loop, system);
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error().to_string(),
              "GPU initialization failed: the window has no X11 display and window to draw on");
    EXPECT_TRUE(m_loop.exiting());
    EXPECT_FALSE(m_app->gpu);
}

TEST_F(WindowLoopTest, WindowFailureIsFatal) {
    m_system.window_error = "no X display";
    auto resumed = resume();
    ASSERT_FALSE(resumed.ok());
    EXPECT_NE(resumed.error().to_string().find("no X display"), std::string::npos);
    EXPECT_TRUE(m_loop.exiting());
    // The window comes first, so its failure must stop resume before the GPU step is tried.
    EXPECT_EQ(m_system.gpu_calls, 0);
    EXPECT_FALSE(m_app->window);
}

TEST_F(WindowLoopTest, ExistingGpuStateIsKept) {
    // GPU state without a window: resume has to check the two separately, creating the missing
    // window and leaving the GPU state alone.
    m_app->gpu = std::make_unique<gpu::GpuState>();
    m_app->renderer = std::make_unique<gpu::FrameRenderer>();
    gpu::GpuState* kept = m_app->gpu.get();
    ASSERT_OK(resume());
    EXPECT_EQ(m_system.created.size(), 1u);
    EXPECT_EQ(m_system.gpu_calls, 0);
    EXPECT_EQ(m_app->gpu.get(), kept);
    EXPECT_TRUE(m_app->window);
    EXPECT_EQ(guest_u32(*m_app, init_count_addr), 1u);
}

TEST(WindowIconPath, SitsBesideTheModsFolder) {
    struct Case {
        std::string_view mods;
        std::optional<std::string_view> icon;
    };
    // The icon folder replaces the last component of the mods path, and a trailing slash does not
    // count as a component. A relative path stays relative. The root and the empty path have no
    // folder to stand beside, so they give no icon path.
    const Case cases[] = {
        {"/games/tovandry/mods", "/games/tovandry/app-assets/icon.png"},
        {"/games/tovandry/mods/", "/games/tovandry/app-assets/icon.png"},
        {"mods", "app-assets/icon.png"},
        {"/mods", "/app-assets/icon.png"},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mods);
        auto path = window_icon_path(c.mods);
        ASSERT_EQ(path.has_value(), c.icon.has_value());
        if (path) {
            EXPECT_EQ(path->generic_string(), *c.icon);
        }
    }
}

class WindowIconTest : public WindowLoopTest {
protected:
    std::filesystem::path icon_path() const { return m_dir.path() / "app-assets" / "icon.png"; }
    void write_icon(const std::vector<uint8_t>& bytes) const {
        std::filesystem::create_directories(icon_path().parent_path());
        // The explicit length matters: image data contains zero bytes, which would end a plain C
        // string early.
        test::write_text(icon_path(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
};

TEST_F(WindowIconTest, MissingIconIsSilent) {
    test::LogCapture log;
    ASSERT_OK(resume());
    ASSERT_EQ(m_system.created.size(), 1u);
    EXPECT_FALSE(m_system.created[0].icon.has_value());
    // Having no icon is an ordinary set-up, so not one log line may mention it.
    EXPECT_EQ(log.count("icon"), 0u) << log.all();
}

TEST_F(WindowIconTest, CorruptIconWarnsWithItsPath) {
    // A correct eight-byte PNG signature followed by junk, so the file looks like a PNG until its
    // chunks are parsed.
    write_icon({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3});
    test::LogCapture log;
    ASSERT_OK(resume());
    ASSERT_EQ(m_system.created.size(), 1u);
    EXPECT_FALSE(m_system.created[0].icon.has_value());
    const auto warned = log.matching("invalid window icon: ");
    ASSERT_EQ(warned.size(), 1u) << log.all();
    EXPECT_EQ(warned[0], "WARN runtime invalid window icon: " + icon_path().string());
    EXPECT_TRUE(m_app->window);  // never fatal
}

TEST_F(WindowIconTest, OversizedIconIsRefused) {
    // One row of four-byte pixels, one pixel wider than the limit, so only the width can be the
    // reason for refusal.
    const std::vector<uint8_t> row((max_icon_side_px + 1) * 4, 200);
    struct Case {
        std::string_view name;
        std::vector<uint8_t> bytes;
    };
    // A header that announces a huge image is refused before decoding: its data is never read.
    std::vector<uint8_t> announced = gpu::encode_png_rgba(1, 1, std::vector<uint8_t>(4, 0));
    // In a PNG, the eight signature bytes, the chunk length and the chunk type fill bytes 0 to 15,
    // then come width and height as four bytes each. Both now read 0x7F7F7F7F, or 2139062143
    // pixels.
    for (int i = 16; i < 24; ++i) announced[i] = 0x7F;
    const Case cases[] = {{"decoded too wide", gpu::encode_png_rgba(max_icon_side_px + 1, 1, row)},
                          {"announced too large", announced}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_icon(c.bytes);
        test::LogCapture log;
        EXPECT_FALSE(load_window_icon(icon_path()).has_value());
        EXPECT_EQ(log.count_exact("invalid window icon: " + icon_path().string()), 1u) << log.all();
    }
    // A file past the size cap is not even read.
    write_icon(announced);
    // Growing the file pads it to exactly one byte over the cap.
    std::filesystem::resize_file(icon_path(), max_icon_file_bytes + 1);
    test::LogCapture log;
    EXPECT_FALSE(load_window_icon(icon_path()).has_value());
    EXPECT_EQ(log.count_exact("invalid window icon: " + icon_path().string()), 1u) << log.all();
}

TEST_F(WindowIconTest, ValidIconIsLoaded) {
    // Four RGBA pixels: red, green, blue and a half-transparent white. The alpha of 128 would
    // expose any step that dropped alpha or multiplied it into the colours.
    const std::vector<uint8_t> pixels = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
    write_icon(gpu::encode_png_rgba(2, 2, pixels));
    test::LogCapture log;
    ASSERT_OK(resume());
    ASSERT_EQ(m_system.created.size(), 1u);
    const auto& icon = m_system.created[0].icon;
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 2u);
    EXPECT_EQ(icon->height, 2u);
    EXPECT_EQ(icon->rgba, pixels);
    EXPECT_EQ(log.count_exact("loaded window icon from " + icon_path().string()), 1u) << log.all();
}

// The App lets go of its GPU state before its guest world, and of the window after both.
TEST(AppTeardown, GpuGoesBeforeTheGuestWorldAndTheWindowLast) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(test_app::make_app(dir, "shell/window_rect.wasm"));
    std::vector<std::string> order;
    // A weak pointer watches the guest world's engine without keeping it alive, so `expired()`
    // tells whether the world has been released yet.
    std::weak_ptr<wasm::Engine> engine = app->world().engine;
    ASSERT_FALSE(engine.expired());

    auto state = std::make_unique<gpu::GpuState>();
    // The custom deleter serves as a probe: it runs when the GPU state drops its last reference
    // and notes whether the engine still existed then.
    state->device_events = std::shared_ptr<gpu::DeviceEvents>(new gpu::DeviceEvents, [&](gpu::DeviceEvents* events) {
        order.push_back(engine.expired() ? "gpu after world" : "gpu");
        delete events;
    });
    app->gpu = std::move(state);
    app->renderer = std::make_unique<gpu::FrameRenderer>();
    auto window = std::make_shared<FakeWindow>();
    window->on_destroy = [&] { order.push_back(engine.expired() ? "window" : "window before world"); };
    // Moved, not copied: a pointer left in the test would keep the window alive past the reset and
    // its hook would not run in time.
    app->window = std::move(window);

    // The probes refer to `order` and `engine`, which are declared after `app` and so destroyed
    // before it. Resetting here makes the probes run while both still exist.
    app.reset();
    EXPECT_EQ(order, (std::vector<std::string>{"gpu", "window"}));
    EXPECT_TRUE(engine.expired());
}

}  // namespace
}  // namespace quorvane::shell
