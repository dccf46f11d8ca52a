#pragma once
#include <concepts>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/guest_memory_map.h"
#include "platform/clipboard.h"
#include "wasm/linker.h"

// What the platform tells a guest: the clock and the local calendar, the window, the host's
// kind, the user's pastes, the application's activity, the input block, the clipboard, the
// log, controller vibration, and the guest's two requests (quit, back to the games menu).
namespace quorvane::host {

struct GuestClock {
    bool clock_pinned = false;    // when set, time is virtual_time_us and the calendar is UTC
    int64_t virtual_time_us = 0;  // microseconds since 1970-01-01T00:00:00Z
};

struct WindowMetrics {
    uint32_t window_width = 1280;  // logical pixels
    uint32_t window_height = 800;
    float window_scale = 1.0f;
};

struct ActivityState {
    uint32_t lifecycle_transitions = 0;
    bool window_focused = true;
    bool window_visible = true;
    bool window_active = true;  // cleared while the application is suspended
};

// The platform id this build reports when the console has not forced another: the desktop.
inline constexpr uint32_t build_platform_id = 0;

// Record sizes in guest memory.
inline constexpr size_t local_datetime_record_bytes = 24;
inline constexpr size_t epoch_ms_record_bytes = 8;
inline constexpr size_t window_size_record_bytes = 12;
inline constexpr size_t input_snapshot_bytes = 48;
// The input block the shell writes at guest address 0 ends with the wheel at 0x28.
inline constexpr size_t input_block_bytes = guest_memory::wheel_address + 4;
// Calendar fields are accepted for these years only, before and after normalising.
inline constexpr int32_t max_calendar_field_year = 9'999;
// How far either way a wall time in a clock change gap is probed for existing times.
inline constexpr int probe_gap_minutes = 2'880;
// Texts that share_text puts on the clipboard: 1 byte to 16 KiB.
inline constexpr size_t max_share_text_bytes = 16'384;
// The part of a guest's log text that reaches the log line.
inline constexpr size_t max_guest_log_bytes = 4'096;

// A controller vibration queued for a headset client.
struct HapticPulse {
    uint32_t hand = 0;       // 0 left, 1 right
    float intensity = 0.0f;  // 0..1
    int32_t millis = 0;      // 0..2000
};
inline constexpr size_t max_haptic_pulses = 16;

// The queued pulses of the XR state, behind their own lock. Any thread.
class HapticPulses {
public:
    bool push(HapticPulse);  // false (and dropped) when max_haptic_pulses are queued
    std::vector<HapticPulse> take();
    std::vector<HapticPulse> snapshot() const;
    void clear();  // the XR reset

private:
    mutable std::mutex m_mutex;
    std::vector<HapticPulse> m_pulses;  // guarded by m_mutex
};

// The process-wide pulse list, and where the XR state's session flag is read: the shell
// installs its xr_active here. Without one no session is active and pulses are ignored.
HapticPulses& haptic_pulses();
void set_xr_session_query(std::function<bool()> xr_active);
// Queues a pulse when a session is active; the env function xr_haptic and the shell's own XR
// feedback both come here.
void xr_haptic_pulse(int32_t hand, float intensity, int32_t millis);

// The bodies of the env functions over explicit state. `memory` is the caller's guest memory
// (empty when there is none); a record is written only when all of it fits.
namespace env_body {

int64_t time_now_micros(const GuestClock&);
// 1 when the 24-byte record (year, month, day, hour, minute, second as i32) was written.
int32_t local_datetime(const GuestClock&, std::span<uint8_t> memory, int32_t out_ptr);
// 1 when the i64 milliseconds since the epoch were written; 0 for fields out of range or a
// local time that cannot be resolved across a clock change.
int32_t local_datetime_epoch_ms(const GuestClock&, std::span<uint8_t> memory, int32_t year, int32_t month,
                                int32_t day, int32_t hour, int32_t minute, int32_t second, int32_t millisecond,
                                int32_t out_ptr);
void guest_log(std::span<uint8_t> memory, int32_t level, int32_t ptr, int32_t len);
void host_quit(bool& quit_requested);
void host_return_to_menu(bool& return_to_menu_requested);
void window_size(const WindowMetrics&, std::span<uint8_t> memory, int32_t out_ptr);
int32_t host_platform(std::optional<uint32_t> platform_override);
int32_t host_activity(const ActivityState&);
// 48 whenever out_ptr and out_cap allow it, whether or not the snapshot fitted in memory.
int32_t input_snapshot(std::span<uint8_t> memory, int32_t out_ptr, int32_t out_cap);
void xr_haptic_pulse(const std::function<bool()>& xr_active, HapticPulses&, int32_t hand, float intensity,
                     int32_t millis);
int32_t share_text(platform::Clipboard&, std::span<uint8_t> memory, int32_t ptr, int32_t len);
int32_t clipboard_write_text(platform::Clipboard&, std::span<uint8_t> memory, int32_t ptr, int32_t len);

// A queued paste: `text` holds its bytes; `mod_name`, when the record has one, the mod that was
// active when it was made. Records without it count as meant for the active mod.
template <typename Paste>
concept PasteRecord = requires(const Paste& p) {
    { std::string_view(p.text) };
};

// The oldest paste meant for the active mod, taken whole: its length when copied, -length when
// out_cap is too small, INT32_MIN when the buffer is outside memory (both keep it queued), 0
// when nothing waits. Pastes of a mod no longer active are dropped on the way.
template <PasteRecord Paste>
int32_t host_paste_read(std::deque<Paste>& paste_queue, std::string_view active_mod_name, std::span<uint8_t> memory,
                        int32_t out_ptr, int32_t out_cap) {
    const auto meant_for_active = [&](const Paste& p) {
        if constexpr (requires { std::string_view(p.mod_name); })
            return std::string_view(p.mod_name) == active_mod_name;
        else
            return true;
    };
    while (!paste_queue.empty() && !meant_for_active(paste_queue.front())) paste_queue.pop_front();
    if (paste_queue.empty()) return 0;
    std::string_view text(paste_queue.front().text);
    // Pastes are at most 64 KiB when queued; a longer one still cannot overflow the result.
    if (text.size() > size_t(INT32_MAX)) {
        paste_queue.pop_front();
        return 0;
    }
    const int32_t n = int32_t(text.size());
    if (out_cap < n) return -n;
    if (uint64_t(uint32_t(out_ptr)) + uint64_t(n) > uint64_t(memory.size())) return INT32_MIN;
    if (n > 0) std::memcpy(memory.data() + out_ptr, text.data(), size_t(n));
    paste_queue.pop_front();
    return n;
}

}  // namespace env_body

// The env rows: the host state and the memory come from the caller; the clipboard is
// platform::system_clipboard() and the pulses go to haptic_pulses().
int32_t host_activity(wasm::Caller&);
int32_t host_paste_read(wasm::Caller&, int32_t out_ptr, int32_t out_cap);
int32_t host_platform(wasm::Caller&);
void window_size(wasm::Caller&, int32_t out_ptr);
void host_return_to_menu(wasm::Caller&);
void host_quit(wasm::Caller&);
void guest_log(wasm::Caller&, int32_t level, int32_t ptr, int32_t len);
int64_t time_now_micros(wasm::Caller&);
int32_t local_datetime(wasm::Caller&, int32_t out_ptr);
int32_t local_datetime_epoch_ms(wasm::Caller&, int32_t year, int32_t month, int32_t day, int32_t hour,
                                int32_t minute, int32_t second, int32_t millisecond, int32_t out_ptr);
int32_t input_snapshot(wasm::Caller&, int32_t out_ptr, int32_t out_cap);
void xr_haptic(wasm::Caller&, int32_t hand, float intensity, int32_t millis);
int32_t clipboard_write_text(wasm::Caller&, int32_t ptr, int32_t len);
int32_t share_text(wasm::Caller&, int32_t ptr, int32_t len);

}  // namespace quorvane::host
