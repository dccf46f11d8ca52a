#pragma once
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// Writes one record that passed `enabled`; applies the message regex, if any.
void write(Level, std::string_view target, std::string_view message);

// The logger set-up of the desktop start: filter and style from the environment, then the log
// file (recreated, mode 0600). Returns the log file path when one is open. Calling it again
// replaces the earlier set-up.
std::optional<std::filesystem::path> init_from_env();

// Replaces the filter (the RUST_LOG syntax); malformed directives are reported on stderr and skipped.
void set_filter(std::string_view spec);

// Extra receivers of every written record, for tests and the in-game log views. A sink is
// called on the logging thread, after the filter, without the logger's locks held.
using Sink = std::function<void(const Record&)>;
int add_sink(Sink);
void remove_sink(int id);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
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
