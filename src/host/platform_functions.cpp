/*
 * Answers the guest's calls for time, input, window state, clipboard, logging and haptics. Most
 * calls come in two layers: an outer function takes the host state and guest memory from the
 * caller, and a body in env_body does the work on plain arguments. Guest pointers and lengths are
 * checked against the memory span before data is copied. Calendar work uses a pinned virtual
 * clock, read as UTC, or the system clock with its zone rules. Haptic pulses and the XR session
 * query are shared by the whole process, each behind its own lock.
 */
#include "host/platform_functions.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "core/bytes.h"
#include "core/log.h"
#include "core/utf8.h"
#include "host/guest_paths.h"
#include "host/host_state.h"
#include "wasm/guest_memory.h"

namespace quorvane::host {
namespace {

constexpr std::string_view log_target = "runtime::wasm_imports";

constexpr int64_t ms_per_day = 86'400'000;
constexpr int64_t seconds_per_day = 86'400;
constexpr int64_t us_per_second = 1'000'000;
// The years a pinned clock's instant may fall in to be split into calendar fields; anything
// beyond reads as the epoch.
constexpr int64_t max_split_year = 262'143;
constexpr int32_t max_haptic_millis = 2'000;

// C++ division rounds toward zero, which would put instants before 1970 in the wrong day. Here -1
// / 86400 gives -1, and floor_mod gives 86399, the last second of the day before.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    // Day of the March-based year, from zero. The 153 / 5 term gives the days in the months
    // already past: 1 March is 0, and 1 January is (153 * 10 + 2) / 5 = 306.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146'097 + doe - 719'468;
}

struct CivilDate {
    int64_t year;
    int32_t month;
    int32_t day;
};

// Inverse of days_from_civil through the same March-based eras. Day 0 gives era 4, doe 135080, yoe
// 369 and doy 306, which is mp 10 and day 1: 1 January 1970.
CivilDate civil_from_days(int64_t z) {
    z += 719'468;
    const int64_t era = floor_div(z, 146'097);
    const int64_t doe = z - era * 146'097;
    // Leap days are taken out before dividing by 365; without that, the last days of a year would
    // spill into the next one.
    const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int32_t d = int32_t(doy - (153 * mp + 2) / 5 + 1);
    const int32_t m = int32_t(mp < 10 ? mp + 3 : mp - 9);
    // January and February were counted with the year before, so the civil year is one higher for
    // them.
    return {yoe + era * 400 + (m <= 2), m, d};
}

// A record of plain fields, written whole or not at all; none for a negative pointer.
template <typename Record>
bool put_record(std::span<uint8_t> memory, int32_t out_ptr, const Record& record) {
    return wasm::GuestView(memory).write_record(uint32_t(out_ptr), record);
}

// The UTC offset in seconds of local time at a UTC instant, by the system's zone rules.
std::optional<int64_t> utc_offset_at(int64_t utc_seconds) {
    const time_t t = time_t(utc_seconds);
    struct tm fields {};
    // Fails when the year does not fit the fields; callers treat that as an offset they cannot
    // use.
    if (!localtime_r(&t, &fields)) return std::nullopt;
    return int64_t(fields.tm_gmtoff);
}

// Every UTC instant whose local wall time is `local_seconds`, earliest first: none in a gap,
// two in a repeated hour. The candidate offsets are those in force a day either side.
std::vector<int64_t> instants_of_local(int64_t local_seconds) {
    // A set, so an ordinary day, where the probes agree on one offset, yields one instant and not
    // several copies.
    std::set<int64_t> offsets;
    // The wall time is used as if it were UTC, which is wrong by the offset itself. Probing a day
    // to each side makes up for that and catches the offsets before and after a nearby change.
    for (int64_t probe : {local_seconds - seconds_per_day, local_seconds, local_seconds + seconds_per_day}) {
        auto offset = utc_offset_at(probe);
        if (!offset) continue;
        offsets.insert(*offset);
        if (auto again = utc_offset_at(local_seconds - *offset)) offsets.insert(*again);
    }
    std::vector<int64_t> instants;
    for (int64_t offset : offsets) {
        int64_t utc = local_seconds - offset;
        // An offset counts only if it is in force at the very instant it produces. With clocks
        // going from +1 to +2 at 02:00, 02:30 gives 01:30 UTC, where +2 holds, or 00:30 UTC, where
        // +1 holds; neither agrees, so the time is in a gap.
        if (utc_offset_at(utc) == offset) instants.push_back(utc);
    }
    std::sort(instants.begin(), instants.end());
    return instants;
}

// A wall time skipped when the clocks went forward moves on by the size of the jump, so 02:30
// in a 02:00 -> 03:00 gap becomes 03:30.
std::optional<int64_t> resolve_local(int64_t local_seconds) {
    auto instants = instants_of_local(local_seconds);
    // In a repeated hour the first pass is taken.
    if (!instants.empty()) return instants.front();

    // These hold the UTC offsets in seconds on the two sides of the gap. Each is found by stepping
    // a minute at a time to the nearest wall time that exists, within probe_gap_minutes.
    std::optional<int64_t> before, after;
    for (int k = 1; k <= probe_gap_minutes && !before; ++k) {
        int64_t wall = local_seconds - int64_t(k) * 60;
        auto found = instants_of_local(wall);
        if (!found.empty()) before = wall - found.front();
    }
    for (int k = 1; k <= probe_gap_minutes && !after; ++k) {
        int64_t wall = local_seconds + int64_t(k) * 60;
        auto found = instants_of_local(wall);
        if (!found.empty()) after = wall - found.front();
    }
    if (!before || !after) return std::nullopt;
    // From +1 to +2 this is 7200 - 3600 = 3600, so 02:30 becomes 03:30, which is 01:30 UTC.
    const int64_t jump = *after - *before;
    // Clocks that did not go forward leave no gap to step over, so there is no answer to give.
    if (jump <= 0) return std::nullopt;
    auto shifted = instants_of_local(local_seconds + jump);
    if (shifted.empty()) return std::nullopt;
    return shifted.front();
}

log::Level guest_level(int32_t level) {
    switch (level) {
        case 0: return log::Level::Trace;
        case 1: return log::Level::Debug;
        case 2: return log::Level::Info;
        case 3: return log::Level::Warn;
        // Levels outside 0 to 3, negative ones included, are logged as errors and not lost.
        default: return log::Level::Error;
    }
}

std::mutex g_xr_query_mutex;
std::function<bool()> g_xr_active;  // guarded by g_xr_query_mutex

bool xr_session_active() {
    // The query is copied under the lock and called after it is released, so a query that is slow
    // or sets a new one cannot block or deadlock here. With none set the answer is false.
    std::function<bool()> query;
    {
        std::lock_guard lock(g_xr_query_mutex);
        query = g_xr_active;
    }
    return query && query();
}

std::span<uint8_t> memory_of(const wasm::Caller& caller) {
    auto memory = caller.memory();
    // Without a memory the span is empty, so the bodies need no separate case for it.
    return memory ? memory->span() : std::span<uint8_t>();
}

GuestClock clock_of(const HostState& state) { return GuestClock{state.clock_pinned, state.virtual_time_us}; }

}  // namespace

bool HapticPulses::push(HapticPulse pulse) {
    std::lock_guard lock(m_mutex);
    // When full, the new pulse is refused and those already waiting are kept.
    if (m_pulses.size() >= max_haptic_pulses) return false;
    m_pulses.push_back(pulse);
    return true;
}

std::vector<HapticPulse> HapticPulses::take() {
    std::lock_guard lock(m_mutex);
    // Reading and emptying happen under one lock, so a pulse pushed meanwhile is neither lost nor
    // handed out twice.
    return std::exchange(m_pulses, {});
}

std::vector<HapticPulse> HapticPulses::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_pulses;
}

void HapticPulses::clear() {
    std::lock_guard lock(m_mutex);
    m_pulses.clear();
}

HapticPulses& haptic_pulses() {
    // Built on first use, which the language makes safe across threads; guest calls and host calls
    // share this one queue.
    static HapticPulses pulses;
    return pulses;
}

void set_xr_session_query(std::function<bool()> xr_active) {
    std::lock_guard lock(g_xr_query_mutex);
    g_xr_active = std::move(xr_active);
}

void xr_haptic_pulse(int32_t hand, float intensity, int32_t millis) {
    env_body::xr_haptic_pulse(xr_session_active, haptic_pulses(), hand, intensity, millis);
}

namespace env_body {

int64_t time_now_micros(const GuestClock& clock) {
    // A pinned time is returned as it stands, even a negative one; the floor of zero applies to
    // the system clock.
    if (clock.clock_pinned) return clock.virtual_time_us;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

int32_t local_datetime(const GuestClock& clock, std::span<uint8_t> memory, int32_t out_ptr) {
    // The epoch stays in place when a pinned year is out of range, so the guest still gets a valid
    // date and a result of 1.
    int32_t fields[6] = {1970, 1, 1, 0, 0, 0};
    if (clock.clock_pinned) {
        // Rounding down at each step keeps times before the epoch right: -1 microsecond is second
        // -1, day -1, and reads as 1969-12-31 23:59:59.
        const int64_t seconds = floor_div(clock.virtual_time_us, us_per_second);
        const int64_t days = floor_div(seconds, seconds_per_day);
        const int64_t of_day = floor_mod(seconds, seconds_per_day);
        const CivilDate date = civil_from_days(days);
        if (date.year >= -max_split_year && date.year <= max_split_year) {
            fields[0] = int32_t(date.year);
            fields[1] = date.month;
            fields[2] = date.day;
            fields[3] = int32_t(of_day / 3600);
            fields[4] = int32_t(of_day / 60 % 60);
            fields[5] = int32_t(of_day % 60);
        }
    } else {
        const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        struct tm local {};
        // Nothing has been written at this point, so a result of 0 leaves the guest's record
        // untouched.
        if (!localtime_r(&now, &local)) return 0;
        fields[0] = local.tm_year + 1900;
        fields[1] = local.tm_mon + 1;
        fields[2] = local.tm_mday;
        fields[3] = local.tm_hour;
        fields[4] = local.tm_min;
        fields[5] = std::min(local.tm_sec, 59);  // a leap second reads as :59
    }
    // The array is written as raw bytes, so its size is part of the agreement with the guest.
    static_assert(sizeof fields == local_datetime_record_bytes);
    return put_record(memory, out_ptr, fields) ? 1 : 0;
}

int32_t local_datetime_epoch_ms(const GuestClock& clock, std::span<uint8_t> memory, int32_t year, int32_t month,
                                int32_t day, int32_t hour, int32_t minute, int32_t second, int32_t millisecond,
                                int32_t out_ptr) {
    int64_t y = year;
    // Years 0 to 99 mean 1900 to 1999, as in JavaScript's Date: 99 is 1999, while 100 stays 100.
    if (y >= 0 && y <= 99) y += 1900;
    // Months are counted from year 0 so that an out-of-range month carries into the year. Month 13
    // of 2024 becomes January 2025, and month 0 becomes December 2023.
    const int64_t t = y * 12 + (int64_t(month) - 1);
    y = floor_div(t, 12);
    const int64_t m = floor_mod(t, 12) + 1;
    // Checked before the day arithmetic, and again on the finished sum, since large day or hour
    // values can carry the date out of range.
    if (y < -max_calendar_field_year || y > max_calendar_field_year) return 0;

    // Every field is at most 2^31 units of a day or less, so the sum stays far inside 64 bits.
    const int64_t wall_ms = days_from_civil(y, m, 1) * ms_per_day + (int64_t(day) - 1) * ms_per_day +
                            int64_t(hour) * 3'600'000 + int64_t(minute) * 60'000 + int64_t(second) * 1000 +
                            int64_t(millisecond);
    const int64_t wall_year = civil_from_days(floor_div(wall_ms, ms_per_day)).year;
    if (wall_year < -max_calendar_field_year || wall_year > max_calendar_field_year) return 0;

    int64_t epoch_ms = wall_ms;
    // A pinned clock treats wall time as UTC, matching how local_datetime splits it.
    if (!clock.clock_pinned) {
        // The zone lookup works in whole seconds. Rounding down keeps the remainder between 0 and
        // 999, so a wall time of -1 ms is second -1 plus 999 ms.
        auto utc = resolve_local(floor_div(wall_ms, 1000));
        if (!utc) return 0;
        epoch_ms = *utc * 1000 + floor_mod(wall_ms, 1000);
    }
    static_assert(sizeof epoch_ms == epoch_ms_record_bytes);
    return put_record(memory, out_ptr, epoch_ms) ? 1 : 0;
}

void guest_log(std::span<uint8_t> memory, int32_t level, int32_t ptr, int32_t len) {
    const log::Level mapped = guest_level(level);
    // Tested first, so a disabled level costs no read of guest memory.
    if (!log::enabled(mapped, log_target)) return;
    std::string text = wasm::GuestView(memory).read_text(ptr, len);
    if (text.empty()) return;
    // Escaped and capped, so a mod cannot forge or flood log lines.
    log::emit(mapped, log_target, "[guest] {}", loggable_guest_text(text, max_guest_log_bytes));
}

void host_quit(bool& quit_requested) {
    log::info(log_target, "guest requested quit");
    // Only raises the flag; the guest call then returns as usual.
    quit_requested = true;
}

void host_return_to_menu(bool& return_to_menu_requested) {
    log::info(log_target, "guest requested return to games menu");
    return_to_menu_requested = true;
}

void window_size(const WindowMetrics& window, std::span<uint8_t> memory, int32_t out_ptr) {
    // The field types follow WindowMetrics, so a change there that alters the record's size stops
    // the build at the assertion below.
    struct Record {
        decltype(window.window_width) width;
        decltype(window.window_height) height;
        decltype(window.window_scale) scale;
    };
    static_assert(sizeof(Record) == window_size_record_bytes);
    put_record(memory, out_ptr, Record{window.window_width, window.window_height, window.window_scale});
}

int32_t host_platform(std::optional<uint32_t> platform_override) {
    return int32_t(platform_override.value_or(build_platform_id));
}

int32_t host_activity(const ActivityState& activity) {
    const bool foreground = activity.window_focused && activity.window_visible && activity.window_active;
    // The lowest bit is the foreground state and the rest is the transition count: 3 transitions
    // in the foreground give 7. A guest can thus notice a loss and return of focus between two
    // polls.
    return int32_t(activity.lifecycle_transitions * 2u + (foreground ? 1u : 0u));
}

int32_t input_snapshot(std::span<uint8_t> memory, int32_t out_ptr, int32_t out_cap) {
    // The sign is tested first, because a negative capacity turned into size_t would look huge. A
    // buffer that is too small gets nothing, not a cut snapshot.
    if (out_cap < 0 || size_t(out_cap) < input_snapshot_bytes) return 0;
    const wasm::GuestView view(memory);
    // One bounds check covers the whole input block, which the copies below then read without
    // further checks.
    auto block = view.bytes_at(0, input_block_bytes);
    if (!block) return 0;
    // Zeroed so that bytes no copy fills, such as 40 to 43 between pointer and wheel, never carry
    // host stack contents to the guest.
    uint8_t snapshot[input_snapshot_bytes] = {};
    std::memcpy(snapshot, block->data() + guest_memory::key_bitmap_address, guest_memory::key_bitmap_bytes);
    std::memcpy(snapshot + 32, block->data() + guest_memory::pointer_address, 8);  // x, y
    std::memcpy(snapshot + 44, block->data() + guest_memory::wheel_address, 4);
    put_record(memory, out_ptr, snapshot);
    return int32_t(input_snapshot_bytes);
}

// Pulses outside a session are dropped, not kept for a later one. Strength is held to 0 to 1 and
// length to 0 to 2000 ms, so 5000 becomes 2000 and -5 becomes 0. A pulse refused by a full queue
// is lost silently.
void xr_haptic_pulse(const std::function<bool()>& xr_active, HapticPulses& pulses, int32_t hand, float intensity,
                     int32_t millis) {
    if (hand != 0 && hand != 1) return;
    if (!xr_active || !xr_active()) return;
    // A NaN strength would reach the controller as garbage; it means no vibration.
    const float strength = std::isnan(intensity) ? 0.0f : std::clamp(intensity, 0.0f, 1.0f);
    (void)pulses.push(HapticPulse{uint32_t(hand), strength, std::clamp(millis, 0, max_haptic_millis)});
}

int32_t share_text(platform::Clipboard& clipboard, std::span<uint8_t> memory, int32_t ptr, int32_t len) {
    if (len < 1 || size_t(len) > max_share_text_bytes) return 0;
    auto range = wasm::GuestView(memory).range(ptr, len);
    if (!range) return 0;
    std::string_view bytes = core::bytes_text(*range);
    // Text that cleaning would alter is refused, not repaired, so what is shared is exactly what
    // the guest passed.
    if (bytes.find('\0') != std::string_view::npos || core::sanitize_utf8(bytes) != bytes) return 0;
    auto copied = clipboard.set_text(bytes);
    if (!copied.ok()) {
        log::warn(log_target, "share_text clipboard fallback: {}", copied.error().to_string());
        return 0;
    }
    return 1;  // copied at once: the desktop has no share sheet, so never 2 (asynchronous)
}

int32_t clipboard_write_text(platform::Clipboard& clipboard, std::span<uint8_t> memory, int32_t ptr, int32_t len) {
    std::string text = wasm::GuestView(memory).read_text(ptr, len);
    // Empty text is refused, so a guest cannot clear the clipboard this way.
    if (text.empty()) return 0;
    auto copied = clipboard.set_text(text);
    if (!copied.ok()) {
        log::warn(log_target, "clipboard_write_text: {}", copied.error().to_string());
        return 0;
    }
    return 1;
}

}  // namespace env_body

int32_t host_activity(wasm::Caller& caller) {
    auto* state = caller.data<HostState>();
    if (!state) return 0;
    return env_body::host_activity(ActivityState{state->lifecycle_transitions, state->window_focused,
                                                 state->window_visible, state->window_active});
}

int32_t host_paste_read(wasm::Caller& caller, int32_t out_ptr, int32_t out_cap) {
    auto* state = caller.data<HostState>();
    if (!state) return 0;
    return env_body::host_paste_read(state->paste_queue, state->active_mod_name, memory_of(caller), out_ptr, out_cap);
}

int32_t host_platform(wasm::Caller& caller) {
    auto* state = caller.data<HostState>();
    // Without host state the platform the host was built for is reported.
    return env_body::host_platform(state ? state->platform_override : std::nullopt);
}

void window_size(wasm::Caller& caller, int32_t out_ptr) {
    auto* state = caller.data<HostState>();
    if (!state) return;
    env_body::window_size(WindowMetrics{state->window_width, state->window_height, state->window_scale},
                          memory_of(caller), out_ptr);
}

void host_return_to_menu(wasm::Caller& caller) {
    if (auto* state = caller.data<HostState>()) env_body::host_return_to_menu(state->return_to_menu_requested);
}

void host_quit(wasm::Caller& caller) {
    if (auto* state = caller.data<HostState>()) env_body::host_quit(state->quit_requested);
}

void guest_log(wasm::Caller& caller, int32_t level, int32_t ptr, int32_t len) {
    env_body::guest_log(memory_of(caller), level, ptr, len);
}

int64_t time_now_micros(wasm::Caller& caller) {
    auto* state = caller.data<HostState>();
    return env_body::time_now_micros(state ? clock_of(*state) : GuestClock{});
}

int32_t local_datetime(wasm::Caller& caller, int32_t out_ptr) {
    auto* state = caller.data<HostState>();
    return env_body::local_datetime(state ? clock_of(*state) : GuestClock{}, memory_of(caller), out_ptr);
}

int32_t local_datetime_epoch_ms(wasm::Caller& caller, int32_t year, int32_t month, int32_t day, int32_t hour,
                                int32_t minute, int32_t second, int32_t millisecond, int32_t out_ptr) {
    auto* state = caller.data<HostState>();
    return env_body::local_datetime_epoch_ms(state ? clock_of(*state) : GuestClock{}, memory_of(caller), year,
                                             month, day, hour, minute, second, millisecond, out_ptr);
}

int32_t input_snapshot(wasm::Caller& caller, int32_t out_ptr, int32_t out_cap) {
    // Needs no host state: the input block is read from the guest's own memory and copied back
    // into it.
    return env_body::input_snapshot(memory_of(caller), out_ptr, out_cap);
}

void xr_haptic(wasm::Caller&, int32_t hand, float intensity, int32_t millis) {
    // The caller is not needed, since the pulse goes to the queue shared by the process.
    xr_haptic_pulse(hand, intensity, millis);
}

int32_t clipboard_write_text(wasm::Caller& caller, int32_t ptr, int32_t len) {
    // The body takes the clipboard as an argument; the system's own is chosen only here and in
    // share_text.
    return env_body::clipboard_write_text(*platform::system_clipboard(), memory_of(caller), ptr, len);
}

int32_t share_text(wasm::Caller& caller, int32_t ptr, int32_t len) {
    return env_body::share_text(*platform::system_clipboard(), memory_of(caller), ptr, len);
}

}  // namespace quorvane::host
