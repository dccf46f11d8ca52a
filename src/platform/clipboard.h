#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

// The system clipboard, as Unicode text. A window run uses SDL2's clipboard; headless runs and
// tests use the in-memory one. Callers open nothing: each call is complete in itself.
namespace quorvane::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's content with UTF-8 text.
    virtual Result<void> set_text(std::string_view text) = 0;
    // The clipboard's text; empty when it holds none.
    virtual Result<std::string> text() = 0;
};

// A clipboard that lives in this process only. Any thread.
class MemoryClipboard final : public Clipboard {
public:
    Result<void> set_text(std::string_view text) override;
    Result<std::string> text() override;
    // While set, every call fails with this reason, as a system clipboard held by another
    // program would.
    void set_unavailable(std::optional<std::string> reason);

private:
    std::mutex m_mutex;
    std::string m_text;                        // guarded by m_mutex
    std::optional<std::string> m_unavailable;  // guarded by m_mutex
};

// SDL2's clipboard (X11 or Wayland selections). Needs SDL's video subsystem, which `create`
// starts when the window shell has not; it is stopped again when this object goes. Use it from
// the thread that runs SDL's events.
class SdlClipboard final : public Clipboard {
public:
    static Result<std::unique_ptr<SdlClipboard>> create();
    ~SdlClipboard() override;
    SdlClipboard(const SdlClipboard&) = delete;
    SdlClipboard& operator=(const SdlClipboard&) = delete;

    // Refuses text with a NUL byte: SDL would silently cut it there.
    Result<void> set_text(std::string_view text) override;
    Result<std::string> text() override;

private:
    explicit SdlClipboard(bool owns_video) : m_owns_video(owns_video) {}
    bool m_owns_video;
};

// The clipboard the guests' host functions use: in memory until the window shell installs the
// SDL one. Any thread; a caller keeps what it got for the length of its call.
std::shared_ptr<Clipboard> system_clipboard();
void set_system_clipboard(std::shared_ptr<Clipboard> clipboard);

}  // namespace quorvane::platform
