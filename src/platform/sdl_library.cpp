/*
 * Fills a table of SDL2 function pointers from the shared library and hands out that one table.
 * sdl_api is the way in for code that can handle a failed load, and loaded_sdl is for code that
 * runs after it has succeeded; both go through loaded_once, so they share one result.
 */
#include "platform/sdl_library.h"

#include <type_traits>

#include "platform/shared_library.h"

// Last: Xlib's macros (None, Bool, Status, …) would break the headers above.
#include <SDL2/SDL_syswm.h>

namespace quorvane::platform {
namespace {

// The header writes this pointer's type by hand; if it ever differs from SDL's own declaration,
// the build stops here.
static_assert(std::is_same_v<decltype(SdlApi::get_window_wm_info), decltype(&::SDL_GetWindowWMInfo)>);

Result<SdlApi> load_sdl_api() {
    SdlApi api{};
    auto sdl = TRY(SharedLibrary::open("libSDL2-2.0.so.0"));
    // The field gives the type and the string the name to look up, so the compiler cannot notice a
    // pair that does not match. The first missing symbol ends the load with an error, so no caller
    // sees a table with empty slots.
    TRY(sdl.bind(api.init_subsystem, "SDL_InitSubSystem"));
    TRY(sdl.bind(api.quit_subsystem, "SDL_QuitSubSystem"));
    TRY(sdl.bind(api.was_init, "SDL_WasInit"));
    TRY(sdl.bind(api.get_error, "SDL_GetError"));
    TRY(sdl.bind(api.set_hint, "SDL_SetHint"));
    TRY(sdl.bind(api.set_hint_with_priority, "SDL_SetHintWithPriority"));
    TRY(sdl.bind(api.free, "SDL_free"));
    TRY(sdl.bind(api.get_default_audio_info, "SDL_GetDefaultAudioInfo"));
    TRY(sdl.bind(api.open_audio_device, "SDL_OpenAudioDevice"));
    TRY(sdl.bind(api.pause_audio_device, "SDL_PauseAudioDevice"));
    TRY(sdl.bind(api.close_audio_device, "SDL_CloseAudioDevice"));
    TRY(sdl.bind(api.get_audio_device_status, "SDL_GetAudioDeviceStatus"));
    TRY(sdl.bind(api.set_clipboard_text, "SDL_SetClipboardText"));
    TRY(sdl.bind(api.has_clipboard_text, "SDL_HasClipboardText"));
    TRY(sdl.bind(api.get_clipboard_text, "SDL_GetClipboardText"));
    TRY(sdl.bind(api.create_window, "SDL_CreateWindow"));
    TRY(sdl.bind(api.destroy_window, "SDL_DestroyWindow"));
    TRY(sdl.bind(api.get_window_id, "SDL_GetWindowID"));
    TRY(sdl.bind(api.get_window_size, "SDL_GetWindowSize"));
    TRY(sdl.bind(api.get_window_size_in_pixels, "SDL_GetWindowSizeInPixels"));
    TRY(sdl.bind(api.get_window_position, "SDL_GetWindowPosition"));
    TRY(sdl.bind(api.get_window_title, "SDL_GetWindowTitle"));
    TRY(sdl.bind(api.set_window_icon, "SDL_SetWindowIcon"));
    TRY(sdl.bind(api.restore_window, "SDL_RestoreWindow"));
    TRY(sdl.bind(api.raise_window, "SDL_RaiseWindow"));
    TRY(sdl.bind(api.get_window_wm_info, "SDL_GetWindowWMInfo"));
    TRY(sdl.bind(api.create_rgb_surface_with_format_from, "SDL_CreateRGBSurfaceWithFormatFrom"));
    TRY(sdl.bind(api.free_surface, "SDL_FreeSurface"));
    TRY(sdl.bind(api.start_text_input, "SDL_StartTextInput"));
    TRY(sdl.bind(api.register_events, "SDL_RegisterEvents"));
    TRY(sdl.bind(api.wait_event, "SDL_WaitEvent"));
    TRY(sdl.bind(api.peep_events, "SDL_PeepEvents"));
    TRY(sdl.bind(api.push_event, "SDL_PushEvent"));
    TRY(sdl.bind(api.event_state, "SDL_EventState"));
    // The pointers stay good after `sdl` goes out of scope, because SharedLibrary never closes its
    // handle.
    return api;
}

const Result<SdlApi>& loaded_once() { return load_once<SdlApi, load_sdl_api>(); }

}  // namespace

Result<const SdlApi*> sdl_api() {
    const Result<SdlApi>& api = loaded_once();
    if (!api.ok()) return api.error();
    // Points into the static that load_once keeps, so callers may hold on to it after this
    // returns.
    return &api.value();
}

const SdlApi& loaded_sdl() {
    const Result<SdlApi>& api = loaded_once();
    // Calling this before a successful sdl_api() is a programming error, not a condition to
    // handle.
    assert(api.ok());
    return api.value();
}

}  // namespace quorvane::platform
