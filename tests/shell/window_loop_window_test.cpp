#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/subprocess.h"
#include "host/agent_handle.h"
#include "host/guest_key_ring.h"
#include "host/host_state.h"
#include "host/repl_job_slot.h"
#include "host/image_decode.h"
#include "shell/app.h"
#include "shell/sdl_window.h"
#include "shell/shell_test_app.h"
#include "support/xvfb_server.h"

#include <SDL2/SDL.h>

namespace quorvane::shell {
namespace {

using namespace std::chrono_literals;

// Frames the loop runs before the screen is read back: enough for the swap chain to show the
// shell's frame rather than a first, empty image.
constexpr int frames_before_screenshot = 20;
constexpr auto frames_time_limit = 120s;
constexpr auto exit_time_limit = 60s;

// Counts the redraw requests the loop queues (SDL user events), on whichever thread pushes them.
struct FrameCounter {
    std::mutex mutex;
    std::condition_variable changed;
    int redraws = 0;        // guarded by mutex
    bool returned = false;  // guarded by mutex: the loop is over

    static int watch(void* self, SDL_Event* event) {
        if (event->type >= SDL_USEREVENT && event->type < SDL_LASTEVENT) {
            auto* counter = static_cast<FrameCounter*>(self);
            std::lock_guard lock(counter->mutex);
            ++counter->redraws;
            counter->changed.notify_all();
        }
        return 1;
    }
};

struct Rgb {
    uint8_t r, g, b;
};

Rgb pixel_at(const host::DecodedImage& image, int x, int y) {
    if (x < 0 || y < 0 || uint32_t(x) >= image.width || uint32_t(y) >= image.height) return {0, 0, 0};
    const size_t at = (size_t(y) * image.width + size_t(x)) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
}

// What the host wrote into the game's key ring, then what it keeps for the console's; the
// fixture never reads either.
std::string typed_text(App& app) {
    const uint8_t write = test_app::guest_byte(app, host::key_ring_addr);
    const uint8_t read = test_app::guest_byte(app, host::key_ring_addr + 1);
    std::string text;
    for (uint8_t i = read; i != write && i < host::key_ring_data_bytes; ++i)
        text += static_cast<char>(test_app::guest_byte(app, host::key_ring_addr + 2 + i));
    return text + test_app::console_typed_bytes(app);
}

class SdlWindowLoop : public ::testing::Test {
protected:
    void SetUp() override {
        m_display.emplace(TRY_OR_FAIL(test::XvfbServer::start("1600x1000x24")));
        m_display->use();
        test::use_private_runtime_dir(m_runtime.path());
    }
    void TearDown() override {
        m_app.reset();  // the GPU surface and the window go before the server
        m_display.reset();
    }

    test::TempDir m_dir;
    test::TempDir m_runtime;
    std::optional<test::XvfbServer> m_display;
    std::unique_ptr<App> m_app;
};

TEST_F(SdlWindowLoop, ShowsTheShellsFrameAndReturnsOnQuit) {
    AppSettings settings;
    settings.display_name = "Quorvane Window Test";
    m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/window_rect.wasm", settings));
    m_app->menu.reset();  // the shell's own frame only, no games menu over it
    test::LogCapture log;

    FrameCounter counter;
    SDL_AddEventWatch(&FrameCounter::watch, &counter);
    std::optional<Result<core::Output>> screenshot;
    bool enough_frames = false;
    const std::string display = m_display->name();

    // Reads the screen after some frames, then asks the loop to quit as the desktop would.
    std::thread watcher([&] {
        {
            std::unique_lock lock(counter.mutex);
            counter.changed.wait_for(lock, frames_time_limit, [&] {
                return counter.redraws >= frames_before_screenshot || counter.returned;
            });
            enough_frames = counter.redraws >= frames_before_screenshot;
        }
        if (enough_frames) {
            core::Command import;
            import.program = "import";
            import.args = {"-display", display, "-window", "root", "png:-"};
            core::RunOptions options;
            options.time_limit = 60s;
            screenshot = core::Subprocess::run(import, options);
            // A key press with its text, then text of an input method: queued in one step, as
            // SDL queues a press and its text together.
            SDL_Event typed[3]{};
            typed[0].type = SDL_KEYDOWN;
            typed[0].key.state = SDL_PRESSED;
            typed[0].key.keysym.scancode = SDL_SCANCODE_A;
            typed[0].key.keysym.sym = SDLK_a;
            typed[1].type = SDL_TEXTINPUT;
            std::strcpy(typed[1].text.text, "a");
            typed[2].type = SDL_TEXTINPUT;
            std::strcpy(typed[2].text.text, "\xc3\xa9");
            SDL_PeepEvents(typed, 3, SDL_ADDEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
        }
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        std::unique_lock lock(counter.mutex);
        if (!counter.changed.wait_for(lock, exit_time_limit, [&] { return counter.returned; })) {
            std::fprintf(stderr, "the window loop did not return after SDL_QUIT\n");
            std::_Exit(1);
        }
    });

    const Result<void> outcome = run_sdl_event_loop(*m_app);
    {
        std::lock_guard lock(counter.mutex);
        counter.returned = true;
        counter.changed.notify_all();
    }
    watcher.join();
    SDL_DelEventWatch(&FrameCounter::watch, &counter);

    EXPECT_OK(outcome);
    ASSERT_TRUE(enough_frames) << "the loop ran fewer than " << frames_before_screenshot << " frames\n" << log.all();
    ASSERT_TRUE(m_app->window);
    const auto described = describe_sdl_window(*m_app->window);
    ASSERT_TRUE(described.has_value());
    EXPECT_EQ(described->title, "Quorvane Window Test");
    EXPECT_EQ(described->width, 1280u);
    EXPECT_EQ(described->height, 800u);
    EXPECT_EQ(log.count_exact("lifecycle: resumed (window_exists=false, gpu_exists=false, suspended=false)"), 1u)
        << log.all();
    EXPECT_EQ(log.count_exact("initial resize (desktop): 1280x800 @ scale 1"), 1u) << log.all();
    EXPECT_EQ(typed_text(*m_app), "a\xc3\xa9");  // each text once
    EXPECT_EQ(m_app->host().window_width, 1280u);
    EXPECT_EQ(m_app->host().window_height, 800u);

    ASSERT_TRUE(screenshot.has_value());
    ASSERT_TRUE(screenshot->ok()) << screenshot->error().to_string();
    const core::Output& shot = **screenshot;
    ASSERT_TRUE(shot.status.success()) << shot.status.to_string() << ": " << shot.err;
    const auto image = TRY_OR_FAIL(host::decode_image_rgba(
        std::span(reinterpret_cast<const uint8_t*>(shot.out.data()), shot.out.size())));
    ASSERT_EQ(image.width, 1600u);
    ASSERT_EQ(image.height, 1000u);

    // The rectangle covers (200, 150) to (600, 450) of the client area; blue around it.
    struct Probe {
        std::string_view where;
        int x, y;
        bool red;
    };
    const Probe probes[] = {{"rectangle centre", 400, 300, true}, {"rectangle corner", 205, 155, true},
                            {"left of it", 150, 300, false},      {"below it", 400, 500, false},
                            {"far corner", 1200, 750, false}};
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.where);
        const Rgb px = pixel_at(image, described->x + p.x, described->y + p.y);
        SCOPED_TRACE(fmt::format("pixel ({}, {}) = {} {} {}", p.x, p.y, px.r, px.g, px.b));
        if (p.red) {
            EXPECT_GT(px.r, 200);
            EXPECT_LT(px.b, 60);
        } else {
            EXPECT_GT(px.b, 200);
            EXPECT_LT(px.r, 60);
        }
        EXPECT_LT(px.g, 60);
    }
}

// An agent's script of a hundred 30-second sleeps once held the frame thread for the whole of
// them: the window froze and read no event, not even its close. The script is now carried out a
// slice a frame, so the window goes on drawing and reading its events, and it ends with its time:
// the rest is dropped, and the next script runs at once.
TEST_F(SdlWindowLoop, AnAgentScriptLeavesTheWindowAnsweringAndEndsWithItsTime) {
    m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/window_rect.wasm"));
    m_app->menu.reset();  // typed text goes to the shell module
    m_app->host().agent = std::make_unique<host::AgentHandle>();
    const std::shared_ptr<host::ReplJobSlot> slot = m_app->host().agent->repl_job;
    test::LogCapture log;
    constexpr auto budget = 4s;
    std::string script;
    for (int i = 0; i < 100; ++i) script += "sleep 30000\n";

    FrameCounter counter;
    SDL_AddEventWatch(&FrameCounter::watch, &counter);
    auto redraws = [&] {
        std::lock_guard lock(counter.mutex);
        return counter.redraws;
    };
    // Waits (bounded) until the loop has queued `more` redraws after `from`.
    auto frames_after = [&](int from, int more) {
        std::unique_lock lock(counter.mutex);
        return counter.changed.wait_for(lock, frames_time_limit, [&] { return counter.redraws >= from + more; });
    };
    std::atomic<bool> answered{false};
    std::optional<Result<host::ConsoleReply>> first;
    std::optional<Result<host::ConsoleReply>> second;
    bool drew_during_script = false;
    bool read_events_during_script = false;

    auto leave = [&] {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        std::unique_lock lock(counter.mutex);
        if (!counter.changed.wait_for(lock, exit_time_limit, [&] { return counter.returned; })) {
            std::fprintf(stderr, "the window loop did not return after SDL_QUIT\n");
            std::_Exit(1);
        }
    };
    std::thread watcher([&] {
        if (!frames_after(0, frames_before_screenshot)) return leave();
        std::thread producer([&] {
            first = host::run_console_script(*slot, script, budget);
            answered = true;
        });
        test::wait_until([&] { return !slot->has_job() || answered; }, "the frame to take the script");
        // Frames go on while the script sleeps.
        drew_during_script = frames_after(redraws(), 10) && !answered;
        // So does the reading of events: a typed letter is taken, and frames follow it.
        SDL_Event typed{};
        typed.type = SDL_TEXTINPUT;
        std::strcpy(typed.text.text, "q");
        SDL_PushEvent(&typed);
        read_events_during_script = frames_after(redraws(), 5) && !answered;
        producer.join();
        // The frame is free again: the next script is answered.
        second = host::run_console_script(*slot, "key 41\n", 30s);
        leave();
    });

    const Result<void> outcome = run_sdl_event_loop(*m_app);
    {
        std::lock_guard lock(counter.mutex);
        counter.returned = true;
        counter.changed.notify_all();
    }
    watcher.join();
    SDL_DelEventWatch(&FrameCounter::watch, &counter);

    EXPECT_OK(outcome);
    EXPECT_TRUE(drew_during_script) << log.all();
    EXPECT_TRUE(read_events_during_script) << log.all();
    EXPECT_TRUE(typed_text(*m_app).starts_with("q"));
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->ok()) << "a hundred sleeps of 30 s do not fit in " << budget.count() << " s";
    EXPECT_EQ(log.count("console job out of time: 0 of 100 commands ran, the rest is dropped"), 1u) << log.all();
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->ok()) << second->error().to_string();
    EXPECT_EQ((*second)->text, "[ok] key 0x41\n");
}

TEST(SdlWindowLoopWithoutDisplay, FailsWithSdlsReason) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(test_app::make_app(dir, "shell/window_rect.wasm"));
    ::setenv("DISPLAY", ":65000", 1);  // no server listens there
    const Result<void> outcome = run_sdl_event_loop(*app);
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().to_string().find("starting SDL video: "), std::string::npos)
        << outcome.error().to_string();
    EXPECT_FALSE(app->window);
    EXPECT_FALSE(app->gpu);
    EXPECT_FALSE(app->mods_initialised);
}

}  // namespace
}  // namespace quorvane::shell
