// The demo card game in a real window for fifteen hundred frames, driven by the SDL event loop as
// a player's session is: the process's memory must not grow with the frame count.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "host/guest_host.h"
#include "host/guest_world.h"
#include "privileged/import_table.h"
#include "shell/app.h"
#include "shell/sdl_window.h"
#include "support/test_support.h"
#include "support/xvfb_server.h"

#include <SDL2/SDL.h>

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int warm_up_frames = 300;
constexpr int measured_frames = 1500;
// What a run may keep on growing by after its warm-up (caches filling, the allocator settling):
// a healthy run grows by about a mebibyte, and a leak of 4 KiB a frame goes past it.
constexpr uint64_t max_growth_bytes = uint64_t{4} << 20;
constexpr uint32_t demo_window_width = 640;  // logical pixels
constexpr uint32_t demo_window_height = 400;
constexpr auto frames_time_limit = 180s;
constexpr auto exit_time_limit = 60s;

// Counts the redraw requests the frames queue (SDL user events, pushed by the frame on the loop's
// thread) and takes the process's resident set at the two frames that matter.
struct FrameWatch {
    std::mutex mutex;
    std::condition_variable changed;
    int redraws = 0;                      // guarded by mutex
    std::optional<uint64_t> warm_bytes;   // guarded by mutex
    std::optional<uint64_t> final_bytes;  // guarded by mutex
    bool returned = false;                // guarded by mutex: the loop is over

    static int watch(void* self, SDL_Event* event) {
        if (event->type < SDL_USEREVENT || event->type >= SDL_LASTEVENT) return 1;
        auto* w = static_cast<FrameWatch*>(self);
        std::lock_guard lock(w->mutex);
        ++w->redraws;
        if (w->redraws == warm_up_frames) w->warm_bytes = test::resident_bytes();
        if (w->redraws == measured_frames) {
            w->final_bytes = test::resident_bytes();
            w->changed.notify_all();
        }
        return 1;
    }
};

// The bundled shell with the demo game loaded and running, as the desktop starts it.
Result<std::unique_ptr<App>> start_demo(const test::TempDir& dir) {
    host::AppOptions options;
    options.shell_imports = privileged::register_privileged_functions;
    auto core = TRY(host::GuestHost::create(test::read_bytes(test::build_dir() / "quorvane.wasm"),
                                      (dir.path() / "mods").string(), (dir.path() / "keys" / ".api_key.enc").string(),
                                      options));
    core->host().active_mod_name = "cards";
    TRY(host::load_mod_bytes(*core, "cards", test::read_bytes(test::build_dir() / "mods" / "cards" / "build" / "cards.wasm")));
    AppSettings settings;
    // A small window keeps the software rasteriser's share of each frame, and the run, short.
    settings.requested_size = {{demo_window_width, demo_window_height}};
    return App::create(std::move(core), std::move(settings));
}

TEST(FrameMemoryWindow, DemoStaysFlatOverFifteenHundredFrames) {
    ASSERT_TRUE(fs::exists(test::build_dir() / "mods" / "cards" / "build" / "cards.wasm")) << "build the guests target";
    test::TempDir dir;
    test::TempDir runtime;
    auto display = TRY_OR_FAIL(test::XvfbServer::start("1600x1000x24"));
    display.use();
    test::use_private_runtime_dir(runtime.path());
    auto app = TRY_OR_FAIL(start_demo(dir));

    FrameWatch watch;
    SDL_AddEventWatch(&FrameWatch::watch, &watch);
    std::thread quitter([&] {
        std::unique_lock lock(watch.mutex);
        watch.changed.wait_for(lock, frames_time_limit, [&] { return watch.final_bytes || watch.returned; });
        lock.unlock();
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        lock.lock();
        if (!watch.changed.wait_for(lock, exit_time_limit, [&] { return watch.returned; })) {
            std::fprintf(stderr, "the window loop did not return after SDL_QUIT\n");
            std::_Exit(1);
        }
    });
    const Result<void> outcome = run_sdl_event_loop(*app);
    {
        std::lock_guard lock(watch.mutex);
        watch.returned = true;
        watch.changed.notify_all();
    }
    quitter.join();
    SDL_DelEventWatch(&FrameWatch::watch, &watch);
    app.reset();  // the surface and the window go before the server

    EXPECT_OK(outcome);
    ASSERT_TRUE(watch.warm_bytes && watch.final_bytes) << "the loop ran " << watch.redraws << " frames";
    std::printf("resident after frame %d: %llu KiB, after frame %d: %llu KiB\n", warm_up_frames,
                static_cast<unsigned long long>(*watch.warm_bytes / 1024), measured_frames,
                static_cast<unsigned long long>(*watch.final_bytes / 1024));
    EXPECT_LE(*watch.final_bytes, *watch.warm_bytes + max_growth_bytes)
        << "resident " << *watch.warm_bytes / 1024 << " KiB after frame " << warm_up_frames << ", "
        << *watch.final_bytes / 1024 << " KiB after frame " << measured_frames;
}

}  // namespace
}  // namespace quorvane::shell
