#pragma once
#include <SDL2/SDL.h>

#include "core/result.h"

struct SDL_SysWMinfo;  // SDL_syswm.h brings Xlib and its macros; only the window shell needs it

namespace quorvane::platform {

// The SDL2 functions the runtime calls, opened from libSDL2-2.0.so.0 when a run first needs a
// window, the system clipboard or a sound device: headless runs, benchmarks and services need
// none and do not pay for SDL and its dependencies at start-up.
struct SdlApi {
    decltype(&::SDL_InitSubSystem) init_subsystem;
    decltype(&::SDL_QuitSubSystem) quit_subsystem;
    decltype(&::SDL_WasInit) was_init;
    decltype(&::SDL_GetError) get_error;
    decltype(&::SDL_SetHint) set_hint;
    decltype(&::SDL_SetHintWithPriority) set_hint_with_priority;
    decltype(&::SDL_free) free;

    decltype(&::SDL_GetDefaultAudioInfo) get_default_audio_info;
    decltype(&::SDL_OpenAudioDevice) open_audio_device;
    decltype(&::SDL_PauseAudioDevice) pause_audio_device;
    decltype(&::SDL_CloseAudioDevice) close_audio_device;
    decltype(&::SDL_GetAudioDeviceStatus) get_audio_device_status;

    decltype(&::SDL_SetClipboardText) set_clipboard_text;
    decltype(&::SDL_HasClipboardText) has_clipboard_text;
    decltype(&::SDL_GetClipboardText) get_clipboard_text;

    decltype(&::SDL_CreateWindow) create_window;
    decltype(&::SDL_DestroyWindow) destroy_window;
    decltype(&::SDL_GetWindowID) get_window_id;
    decltype(&::SDL_GetWindowSize) get_window_size;
    decltype(&::SDL_GetWindowSizeInPixels) get_window_size_in_pixels;
    decltype(&::SDL_GetWindowPosition) get_window_position;
    decltype(&::SDL_GetWindowTitle) get_window_title;
    decltype(&::SDL_SetWindowIcon) set_window_icon;
    decltype(&::SDL_RestoreWindow) restore_window;
    decltype(&::SDL_RaiseWindow) raise_window;
    SDL_bool (*get_window_wm_info)(SDL_Window*, SDL_SysWMinfo*);  // checked against SDL_syswm.h
    decltype(&::SDL_CreateRGBSurfaceWithFormatFrom) create_rgb_surface_with_format_from;
    decltype(&::SDL_FreeSurface) free_surface;
    decltype(&::SDL_StartTextInput) start_text_input;

    decltype(&::SDL_RegisterEvents) register_events;
    decltype(&::SDL_WaitEvent) wait_event;
    decltype(&::SDL_PeepEvents) peep_events;
    decltype(&::SDL_PushEvent) push_event;
    decltype(&::SDL_EventState) event_state;
};

// SDL2, opened on the first call. Any thread. A failure is kept: every later call gets the same
// "cannot load libSDL2-2.0.so.0: …" error.
Result<const SdlApi*> sdl_api();

// SDL2 once sdl_api() has succeeded, for code that runs only on what SDL made (a window, an
// open device, a queued event).
const SdlApi& loaded_sdl();

}  // namespace quorvane::platform
