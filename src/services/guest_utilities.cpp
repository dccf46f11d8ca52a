/*
 * Carries out a service guest's calls for logging, aborting, random bytes and the time. Pointers,
 * lengths and levels come from the guest as plain 32-bit numbers, so they are checked here or by
 * the reading helpers before use, and bad ones end in -1, a dropped line or empty text.
 */
#include "services/guest_utilities.h"

#include <chrono>
#include <cstring>

#include "core/log.h"
#include "host/guest_paths.h"
#include "platform/os_random.h"
#include "services/guest_interface.h"
#include "services/service_log.h"
#include "wasm/guest_memory.h"

namespace quorvane::services {

namespace {

constexpr std::string_view guest_target = "quorsvc::guest";
// What of one guest line the process log shows; the service's own log keeps more.
constexpr size_t max_guest_record_bytes = 1024;
// An AssemblyScript string pointer below this cannot have its length word in memory.
constexpr int32_t min_as_string_ptr = 5;

struct LevelName {
    log::Level level;
    std::string_view ring;
};

LevelName guest_level(int32_t level) {
    // The cast sends negative levels to the default as well: -1 becomes 4294967295 and is logged
    // as "LOG" at error level.
    switch (uint32_t(level)) {
        case 0: return {log::Level::Trace, "TRACE"};
        case 1: return {log::Level::Debug, "DEBUG"};
        case 2: return {log::Level::Info, "INFO"};
        case 3: return {log::Level::Warn, "WARN"};
        case 4: return {log::Level::Error, "ERROR"};
        default: return {log::Level::Error, "LOG"};
    }
}

void guest_record(log::Level level, std::string_view text) {
    if (log::enabled(level, guest_target))
        log::write(level, guest_target, host::loggable_guest_text(text, max_guest_record_bytes));
}

}  // namespace

int32_t is_fixture(ServiceState& state) { return state.fixture ? 1 : 0; }

int32_t service_random_bytes(ServiceState& state, int32_t out_ptr, int32_t len) {
    // One unsigned comparison refuses both ends: a len of -1 becomes 4294967295, far above 65536.
    if (out_ptr < 0 || uint32_t(len) > uint32_t(max_random_bytes)) return -1;
    auto out = service_writable_range(state, out_ptr, len);
    if (!out) return -1;
    if (!platform::fill_os_random(*out)) {
        // Clears whatever a failed fill left behind, so the guest finds zeros beside the -1.
        std::memset(out->data(), 0, out->size());
        ServiceLog::push(state, "[random_bytes] operating-system entropy unavailable");
        return -1;
    }
    return len;
}

std::optional<std::string> read_service_as_string(const ServiceState& state, int32_t ptr) {
    // Keeps ptr - 4 from wrapping around: a ptr of 3 would give a huge unsigned address.
    if (ptr < min_as_string_ptr || !state.memory) return std::nullopt;
    wasm::GuestView view = service_memory(state);
    auto length = view.read_record<uint32_t>(uint64_t(ptr) - 4);
    if (!length) return std::nullopt;
    // The length counts bytes, not UTF-16 units: "hi" has a length of 4.
    auto units = view.bytes_at(uint64_t(ptr), *length);
    if (!units) return std::nullopt;
    return wasm::utf16le_lossy(*units);
}

void service_abort(ServiceState& state, int32_t msg, int32_t file, int32_t line, int32_t col) {
    // An unreadable message or file name becomes empty, so the abort is still recorded.
    std::string m = read_service_as_string(state, msg).value_or("");
    std::string f = read_service_as_string(state, file).value_or("");
    std::string text = fmt::format("AS abort: {} ({}:{}:{})", m, f, line, col);
    // Must come before the move below, which gives the text away.
    guest_record(log::Level::Error, text);
    ServiceLog::push_owned(state, std::move(text));
}

void log_str(ServiceState& state, int32_t level, int32_t ptr, int32_t len) {
    auto text = read_service_guest_str(state, ptr, len);
    if (!text) return;
    LevelName l = guest_level(level);
    guest_record(l.level, *text);
    ServiceLog::push_owned(state, fmt::format("[{}] {}", l.ring, *text));
}

void service_log_i32(ServiceState& state, int32_t value) {
    log::debug(guest_target, "log_i32 {}", value);
    ServiceLog::push_owned(state, fmt::format("[debug] log_i32 {}", value));
}

int64_t time_now_ms(ServiceState&) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A system clock set before 1970 counts below zero; the guest gets 0 instead.
    return ms < 0 ? 0 : ms;
}

}  // namespace quorvane::services
