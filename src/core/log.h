#pragma once
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One process-wide logger: levels, a target per record, the filter from RUST_LOG, whole lines on
// stderr and in the log file. Any thread may log.
namespace quorvane::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level);  // "ERROR" … "TRACE"

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

// True when a record of this level and target passes the filter (the message regex aside).
bool enabled(Level, std::string_view target);
// Writes one record that passed `enabled`; applies the message regex, if any. In a guest's call
// its kind is its target (see GuestCause).
void write(Level, std::string_view target, std::string_view message);

// Lines a guest causes, of one kind (one call site), are written this many at once at most, and
// after that at most guest_lines_per_second a second.
// QUORVANE_GUEST_LOG_LINES sets the rate (the burst is four seconds of it); 0 lifts the bound.
constexpr int guest_lines_per_second = 5;
constexpr int guest_line_burst = 4 * guest_lines_per_second;
// The log file is cut here: it moves to "<name>.1" (the one before goes) and a new one begins,
// so a run keeps at most twice this on disk.
constexpr uint64_t max_log_file_bytes = 16ull * 1024 * 1024;

// While alive, what its thread logs is caused by a guest (the body of a host function a mod or a
// service called): each kind of line is written guest_line_burst times at once at most and then
// guest_lines_per_second a second, and the next one written after some were held back says how
// many. A mod must not fill the log file,
// nor the disk, by calling a host function in a loop. Nests; construct and destroy on one thread.
class GuestCause {
public:
    GuestCause();
    ~GuestCause();
    GuestCause(const GuestCause&) = delete;
    GuestCause& operator=(const GuestCause&) = delete;
};

namespace detail {
struct Admission {
    bool allowed = true;
    uint64_t held_back = 0;  // lines of this kind not written before this one
};
// Whether a line of `kind` may be written now; always outside a guest's call.
Admission admit(const void* kind);
// `write` for a line `admit` let through.
void write_admitted(Level, std::string_view target, std::string_view message, uint64_t held_back);
}  // namespace detail

// The logger set-up of the desktop start: filter and style from the environment, then the log
// file (recreated, mode 0600). Returns the log file path when one is open. Calling it again
// replaces the earlier set-up.
std::optional<std::filesystem::path> init_from_env();

// Replaces the filter (the RUST_LOG syntax); malformed directives are reported on stderr and skipped.
void set_filter(std::string_view spec);

// What the set-up reads from the environment. `init_from_env` reads it afresh on every call;
// tests pass their own to `init`. Unset and empty values are alike.
struct Settings {
    std::optional<std::string> filter;          // RUST_LOG; "info" when unset
    std::optional<std::string> style;           // RUST_LOG_STYLE: auto (default), always, never
    std::optional<std::string> local_app_data;  // LOCALAPPDATA: the log folder's base when set
    std::optional<std::string> home;            // HOME: the fallback base; no log file without it
    std::optional<std::string> guest_lines;     // QUORVANE_GUEST_LOG_LINES: a number, 0 for no bound
};
Settings settings_from_env();
// As `init_from_env`, with the given settings.
std::optional<std::filesystem::path> init(const Settings&);
// The open log file, if any.
std::optional<std::filesystem::path> log_path();

// Whether records also go to stderr (the default). Lets a test log thousands of lines quietly.
void set_stderr_enabled(bool);

// One line of the log file and of stderr, line feed included:
// "[<seconds since 1970, or ? before it> <LEVEL> <target>] <message>".
std::string log_line(const Record&, std::chrono::system_clock::time_point now);

// Extra receivers of every written record, for tests and the in-game log views. A sink is
// called on the logging thread, after the filter, without the logger's locks held.
using Sink = std::function<void(const Record&)>;
int add_sink(Sink);
void remove_sink(int id);

// A record kept back by HoldRecords, owning its text.
struct HeldRecord {
    Level level;
    std::string target;
    std::string message;
};

// While alive, the records its thread writes are kept instead of written (neither file, stderr
// nor sinks see them). Start-up work moved to a worker uses it so that its lines still appear
// where the work used to run: whoever takes the records writes them with `write_held`.
// Construct and destroy it on the same thread; records not taken are dropped.
class HoldRecords {
public:
    HoldRecords();
    ~HoldRecords();
    HoldRecords(const HoldRecords&) = delete;
    HoldRecords& operator=(const HoldRecords&) = delete;
    // The records held so far, in the order written; holding goes on.
    std::vector<HeldRecord> take();

private:
    std::vector<HeldRecord> m_records;
    std::vector<HeldRecord>* m_outer;  // an enclosing hold on the same thread, restored after
};

// Writes held records now, on the calling thread, through the filter as it stands.
void write_held(std::span<const HeldRecord>);

// A line's kind is its format string: one call site, whatever it fills in.
template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    const detail::Admission admission = detail::admit(static_cast<fmt::string_view>(format).data());
    if (!admission.allowed) return;
    detail::write_admitted(level, target, fmt::format(format, std::forward<Args>(args)...), admission.held_back);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace quorvane::log
