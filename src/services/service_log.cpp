#include "services/service_log.h"

#include <algorithm>

#include "core/log.h"
#include "core/utf8.h"
#include "services/service_runtime.h"

namespace quorvane::services {

namespace {

constexpr std::string_view log_target = "quorsvc";

// Cuts before a continuation byte never splits a character. The kept part is copied out, so
// the line holds no more memory than its text: a guest that logs 16 MiB lines would otherwise
// leave each one's whole buffer behind.
void cut_line(std::string& line) {
    if (line.size() <= ServiceLog::max_line_bytes) return;
    const std::string_view kept = core::utf8_prefix(line, ServiceLog::max_line_bytes);
    line = fmt::format("{} [cut: {} more bytes]", kept, line.size() - kept.size());
}

log::Level process_level(ServiceLogLevel level) {
    switch (level) {
        case ServiceLogLevel::Debug: return log::Level::Debug;
        case ServiceLogLevel::Info: return log::Level::Info;
        case ServiceLogLevel::Warn: return log::Level::Warn;
        case ServiceLogLevel::Error: return log::Level::Error;
    }
    return log::Level::Error;
}

}  // namespace

void ServiceLog::append(std::string line) {
    cut_line(line);
    if (line.capacity() > line.size() * 2) line.shrink_to_fit();
    std::lock_guard lock(m_mutex);
    m_bytes += line.size();
    m_lines.push_back(std::move(line));
    // The newest line always stays: a cut line is far below the byte limit.
    while (m_lines.size() > max_lines || (m_bytes > max_held_bytes && m_lines.size() > 1)) {
        m_bytes -= m_lines.front().size();
        m_lines.pop_front();
    }
}

void ServiceLog::push(ServiceState& state, std::string_view line) {
    if (state.log) state.log->append(std::string(line));
}

void ServiceLog::push_owned(ServiceState& state, std::string&& line) {
    if (state.log) state.log->append(std::move(line));
}

std::vector<std::string> ServiceLog::last(size_t n) const {
    std::lock_guard lock(m_mutex);
    n = std::min(n, m_lines.size());
    return {m_lines.end() - static_cast<std::ptrdiff_t>(n), m_lines.end()};
}

std::vector<std::string> ServiceLog::newest(size_t n) const {
    std::lock_guard lock(m_mutex);
    n = std::min(n, m_lines.size());
    return {m_lines.rbegin(), m_lines.rbegin() + static_cast<std::ptrdiff_t>(n)};
}

size_t ServiceLog::size() const {
    std::lock_guard lock(m_mutex);
    return m_lines.size();
}

size_t ServiceLog::held_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

void service_log(ServiceLogLevel level, ServiceLog& log, std::string_view message) {
    log::Level l = process_level(level);
    if (log::enabled(l, log_target)) log::write(l, log_target, message);
    log.append(std::string(message));
}

}  // namespace quorvane::services
