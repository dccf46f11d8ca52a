/*
 * Provides the process-wide clipboard behind one shared pointer, with an in-memory and an SDL2
 * implementation. system_clipboard hands out whatever set_system_clipboard installed last, and
 * makes an in-memory one when there is none. SdlClipboard objects come from create, which makes
 * sure that SDL's video subsystem runs before the text calls use the loaded library.
 */
#include "platform/clipboard.h"

#include "platform/sdl_library.h"

namespace quorvane::platform {
namespace {

std::mutex g_system_mutex;
std::shared_ptr<Clipboard> g_system;  // guarded by g_system_mutex

}  // namespace

Result<void> MemoryClipboard::set_text(std::string_view text) {
    std::lock_guard lock(m_mutex);
    if (m_unavailable) return Error(*m_unavailable);
    m_text.assign(text);
    return ok();
}

Result<std::string> MemoryClipboard::text() {
    std::lock_guard lock(m_mutex);
    if (m_unavailable) return Error(*m_unavailable);
    return m_text;
}

void MemoryClipboard::set_unavailable(std::optional<std::string> reason) {
    std::lock_guard lock(m_mutex);
    m_unavailable = std::move(reason);
}

Result<std::unique_ptr<SdlClipboard>> SdlClipboard::create() {
    const SdlApi& sdl = *TRY_CTX(sdl_api(), "starting SDL video for the clipboard");
    // Video that is already running belongs to someone else, so the object notes that it must not
    // stop it when destroyed.
    if (sdl.was_init(SDL_INIT_VIDEO) != 0) return std::unique_ptr<SdlClipboard>(new SdlClipboard(false));
    if (sdl.init_subsystem(SDL_INIT_VIDEO) != 0)
        return Error::msg("starting SDL video for the clipboard: {}", sdl.get_error());
    return std::unique_ptr<SdlClipboard>(new SdlClipboard(true));
}

SdlClipboard::~SdlClipboard() {
    if (m_owns_video) loaded_sdl().quit_subsystem(SDL_INIT_VIDEO);
}

Result<void> SdlClipboard::set_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return Error::msg("clipboard text contains a NUL byte");
    const SdlApi& sdl = loaded_sdl();
    // A string_view need not end in a NUL, which SDL's C interface requires.
    std::string copy(text);
    if (sdl.set_clipboard_text(copy.c_str()) != 0) return Error::msg("setting the clipboard: {}", sdl.get_error());
    return ok();
}

Result<std::string> SdlClipboard::text() {
    const SdlApi& sdl = loaded_sdl();
    if (!sdl.has_clipboard_text()) return std::string();
    char* raw = sdl.get_clipboard_text();
    if (!raw) return Error::msg("reading the clipboard: {}", sdl.get_error());
    std::string out(raw);
    // SDL allocated the text, so SDL's own free must release it, after the copy is made.
    sdl.free(raw);
    return out;
}

std::shared_ptr<Clipboard> system_clipboard() {
    std::lock_guard lock(g_system_mutex);
    // Installing a null pointer therefore brings back a new, empty in-memory clipboard on the next
    // call.
    if (!g_system) g_system = std::make_shared<MemoryClipboard>();
    return g_system;
}

void set_system_clipboard(std::shared_ptr<Clipboard> clipboard) {
    std::lock_guard lock(g_system_mutex);
    g_system = std::move(clipboard);
}

}  // namespace quorvane::platform
