#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

// Minimal logger until the full filter and file sink land: info and above to stderr.
namespace quorvane::log {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void write(Level level, std::string_view target, std::string_view message) {
    static std::mutex mutex;
    auto line = fmt::format("[{} {} {}] {}\n", std::time(nullptr), level_name(level), target, message);
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<std::filesystem::path> init_from_env() { return std::nullopt; }
void set_filter(std::string_view) {}
int add_sink(Sink) { return 0; }
void remove_sink(int) {}

}  // namespace quorvane::log
