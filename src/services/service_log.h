#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// A service's own record of recent log lines, so that its owner (serve mode, the agent's
// service tools) can read what it did without the process log, and a worker can attach the
// telling line to a trap reply.
namespace quorvane::services {

struct ServiceState;

// The levels of host lines; callers that pass a number use these values.
enum class ServiceLogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// The newest lines of one service, shared by its registry entry, workers, supervisor,
// transport and every request's ServiceState. Any thread. Lines are kept as given, without
// time or level, except that a line over `max_line_bytes` is cut on a UTF-8 boundary and ends
// in a mark saying so. The log lives as long as its service: it keeps the newest `max_lines`
// lines within `max_held_bytes`, the oldest going first.
class ServiceLog {
public:
    static constexpr size_t max_lines = 1000;
    static constexpr size_t max_line_bytes = 64 * 1024;
    static constexpr size_t max_held_bytes = 4 * 1024 * 1024;  // of line text, marks included

    void append(std::string line);
    // Append to the log the request's state holds; nothing when it holds none.
    static void push(ServiceState& state, std::string_view line);
    static void push_owned(ServiceState& state, std::string&& line);

    // The last min(n, size) lines, oldest first.
    std::vector<std::string> last(size_t n) const;
    // Up to n lines, newest first.
    std::vector<std::string> newest(size_t n) const;
    size_t size() const;
    // The bytes of the lines held.
    size_t held_bytes() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_lines;  // guarded by m_mutex; oldest first
    size_t m_bytes = 0;               // guarded by m_mutex: the sizes of m_lines together
};

// A host line of a service: a process log record under the target "quorsvc" when the filter
// lets the level through, and, whatever the filter, a line in the service's log.
void service_log(ServiceLogLevel level, ServiceLog& log, std::string_view message);

}  // namespace quorvane::services
