#include "core/log.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <system_error>
#include <utility>
#include <vector>

namespace quorvane::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "quorvane";
constexpr int level_off = 0;
constexpr int level_max = static_cast<int>(Level::Trace);
// The most QUORVANE_GUEST_LOG_LINES may ask for; 0 is no bound at all.
constexpr int max_guest_lines_per_second = 1'000'000;

// A compiled message filter. POSIX regular expressions rather than std::regex: glibc matches
// without recursion, so a long message cannot exhaust the logging thread's stack.
class MessageRegex {
public:
    static std::unique_ptr<MessageRegex> compile(const std::string& pattern, std::string& problem) {
        auto re = std::unique_ptr<MessageRegex>(new MessageRegex);
        int rc = regcomp(&re->m_regex, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char text[256];
            regerror(rc, &re->m_regex, text, sizeof text);
            problem = fmt::format("invalid regex filter '{}' ({})", pattern, text);
            return nullptr;
        }
        re->m_compiled = true;
        return re;
    }
    ~MessageRegex() {
        if (m_compiled) regfree(&m_regex);
    }
    bool matches(std::string_view message) const {
        const std::string text(message);  // regexec wants a terminated string
        return regexec(&m_regex, text.c_str(), 0, nullptr, 0) == 0;
    }

private:
    MessageRegex() = default;
    regex_t m_regex{};
    bool m_compiled = false;
};

struct Directive {
    std::string prefix;  // empty: the default for every target
    int level;
};

struct Filter {
    std::vector<Directive> directives;  // longest prefix first, so the most specific one decides
    int max_level = level_off;
    std::unique_ptr<MessageRegex> regex;
};

struct SinkEntry {
    SinkEntry(int id, Sink sink) : id(id), sink(std::move(sink)) {}
    const int id;
    const Sink sink;
    int active = 0;                  // calls in progress, guarded by State::sinks_mutex
    std::atomic<bool> removed{false};
};

// The lines of one kind a guest may still cause: a bucket of guest_line_burst that refills at
// guest_lines_per_second.
struct GuestKind {
    std::chrono::steady_clock::time_point filled;
    double lines = 0;
    uint64_t held_back = 0;  // since the last one written
};

struct State {
    // The filter in force. Every filter ever installed stays alive in `filters`, so `enabled`
    // reads the current one without a lock or a reference count; set-up runs a handful of
    // times per process, so the kept filters cost nothing worth reclaiming.
    std::atomic<const Filter*> filter{nullptr};
    std::atomic<int> max_level{static_cast<int>(Level::Info)};
    std::mutex filters_mutex;
    std::vector<std::unique_ptr<Filter>> filters;  // guarded by filters_mutex

    std::atomic<bool> to_stderr{true};
    std::atomic<bool> colour{false};
    std::mutex stderr_mutex;  // one line at a time on stderr

    std::mutex file_mutex;
    int file_fd = -1;                 // guarded by file_mutex
    std::optional<fs::path> file_path;  // guarded by file_mutex
    uint64_t file_bytes = 0;            // guarded by file_mutex: what the file holds
    bool file_owned = false;            // guarded by file_mutex: we hold its lock, so we may cut it

    std::atomic<int> guest_rate{guest_lines_per_second};     // 0: no bound
    std::mutex guest_mutex;
    std::unordered_map<const void*, GuestKind> guest_kinds;  // guarded by guest_mutex

    std::mutex sinks_mutex;
    std::condition_variable sinks_idle;
    std::vector<std::shared_ptr<SinkEntry>> sinks;  // guarded by sinks_mutex
    int next_sink_id = 1;                           // guarded by sinks_mutex
};

// Never destroyed: threads may still log while static destructors run at exit.
State& state() {
    static State* s = [] {
        auto* fresh = new State;
        auto filter = std::make_unique<Filter>();
        filter->directives.push_back({"", static_cast<int>(Level::Info)});
        filter->max_level = static_cast<int>(Level::Info);
        fresh->filter.store(filter.get());
        fresh->filters.push_back(std::move(filter));
        return fresh;
    }();
    return *s;
}

// The sinks this thread is calling right now; a sink that logs does not feed the sinks again,
// and a sink that removes a sink does not wait for its own call to end.
thread_local const std::vector<std::shared_ptr<SinkEntry>>* t_calling_sinks = nullptr;

// Where this thread's records go instead of being written, while a HoldRecords lives.
thread_local std::vector<HeldRecord>* t_held = nullptr;

// How many GuestCause scopes this thread is in.
thread_local int t_guest_depth = 0;

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // logging never fails its caller
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void warn_on_stderr(std::string_view problem) {
    auto& s = state();
    std::lock_guard lock(s.stderr_mutex);
    write_all(STDERR_FILENO, fmt::format("warning: {}, ignoring it\n", problem));
}

std::string trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::optional<int> parse_level(std::string_view name) {
    static constexpr std::pair<std::string_view, int> names[] = {
        {"off", level_off}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5}};
    for (const auto& [candidate, level] : names) {
        if (candidate.size() == name.size() &&
            std::equal(name.begin(), name.end(), candidate.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return level;
    }
    return std::nullopt;
}

void add_directive(std::vector<Directive>& directives, std::string prefix, int level) {
    // A later directive for the same prefix replaces the earlier one.
    for (auto& d : directives) {
        if (d.prefix == prefix) {
            d.level = level;
            return;
        }
    }
    directives.push_back({std::move(prefix), level});
}

std::unique_ptr<Filter> parse_filter(std::string_view filter_text) {
    auto filter = std::make_unique<Filter>();
    std::string_view list = filter_text;
    std::optional<std::string_view> pattern;
    if (auto slash = filter_text.find('/'); slash != std::string_view::npos) {
        list = filter_text.substr(0, slash);
        pattern = filter_text.substr(slash + 1);
    }

    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        const std::string item = trimmed(list.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;

        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            if (auto level = parse_level(item)) add_directive(filter->directives, "", *level);
            else add_directive(filter->directives, item, level_max);
            continue;
        }
        const std::string prefix = trimmed(std::string_view(item).substr(0, eq));
        const std::string level_text = trimmed(std::string_view(item).substr(eq + 1));
        if (prefix.empty() || level_text.find('=') != std::string::npos) {
            warn_on_stderr(fmt::format("invalid log directive '{}'", item));
            continue;
        }
        if (level_text.empty()) {
            add_directive(filter->directives, prefix, level_max);
            continue;
        }
        auto level = parse_level(level_text);
        if (!level) {
            warn_on_stderr(fmt::format("invalid log directive '{}'", level_text));
            continue;
        }
        add_directive(filter->directives, prefix, *level);
    }
    // A filter that names nothing still lets errors through.
    if (filter->directives.empty()) filter->directives.push_back({"", static_cast<int>(Level::Error)});

    std::stable_sort(filter->directives.begin(), filter->directives.end(),
                     [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
    for (const auto& d : filter->directives) filter->max_level = std::max(filter->max_level, d.level);

    if (pattern) {
        std::string problem;
        filter->regex = MessageRegex::compile(std::string(*pattern), problem);
        if (!filter->regex) warn_on_stderr(problem);
    }
    return filter;
}

void install_filter(std::unique_ptr<Filter> filter) {
    auto& s = state();
    std::lock_guard lock(s.filters_mutex);
    s.max_level.store(filter->max_level, std::memory_order_relaxed);
    s.filter.store(filter.get(), std::memory_order_release);
    s.filters.push_back(std::move(filter));
}

bool passes(const Filter& filter, Level level, std::string_view target) {
    const int wanted = static_cast<int>(level);
    for (const auto& d : filter.directives) {
        if (target.starts_with(d.prefix)) return wanted <= d.level;
    }
    return false;
}

std::string_view colour_of(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[36m";
    }
    return "";
}

std::string time_text(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch.count() < 0) return "?";
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void call_sinks(const Record& record) {
    if (t_calling_sinks) return;
    auto& s = state();
    std::vector<std::shared_ptr<SinkEntry>> entries;
    {
        std::lock_guard lock(s.sinks_mutex);
        if (s.sinks.empty()) return;
        entries = s.sinks;
        for (auto& e : entries) ++e->active;
    }
    t_calling_sinks = &entries;
    for (auto& e : entries) {
        if (e->removed.load()) continue;
        try {
            e->sink(record);
        } catch (...) {
            // A failing receiver must not take the logging thread down with it.
        }
    }
    t_calling_sinks = nullptr;
    {
        std::lock_guard lock(s.sinks_mutex);
        for (auto& e : entries) --e->active;
    }
    s.sinks_idle.notify_all();
}

bool colour_allowed(const std::optional<std::string>& style) {
    const std::string value = style ? *style : "auto";
    if (value == "never") return false;
    if (value == "always") return true;
    return ::isatty(STDERR_FILENO) == 1;  // "auto" and anything unrecognised
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// Swaps the open log file for `fd` (-1: none), closing the old one.
void set_file(int fd, std::optional<fs::path> path, bool owned = false) {
    auto& s = state();
    int old = -1;
    {
        std::lock_guard lock(s.file_mutex);
        old = s.file_fd;
        s.file_fd = fd;
        s.file_path = std::move(path);
        s.file_owned = owned;
        struct stat st {};
        s.file_bytes = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    if (old >= 0) ::close(old);
}

int open_log_file(const fs::path& path, int extra_flags) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | extra_flags, 0600);
}

// The file is full: it becomes "<name>.1" and a new one takes its place. A copy that only
// appends to another's file (it does not hold the lock) writes no more to it instead.
void cut_file_locked(State& s) {
    if (!s.file_owned || !s.file_path) {
        ::close(s.file_fd);
        s.file_fd = -1;
        return;
    }
    fs::path previous = *s.file_path;
    previous += ".1";
    int fresh = -1;
    if (::rename(s.file_path->c_str(), previous.c_str()) == 0) fresh = open_log_file(*s.file_path, O_TRUNC);
    if (fresh >= 0 && ::flock(fresh, LOCK_EX | LOCK_NB) == 0) {
        ::fchmod(fresh, 0600);
        ::close(s.file_fd);
        s.file_fd = fresh;
    } else {
        // The name could not be moved or taken anew: the one file starts again from empty.
        if (fresh >= 0) ::close(fresh);
        (void)::ftruncate(s.file_fd, 0);
    }
    s.file_bytes = 0;
    const std::string note = log_line(
        Record{Level::Info, log_target,
               fmt::format("the log file reached {} bytes; the lines before are in {}", max_log_file_bytes,
                           previous.filename().string())},
        std::chrono::system_clock::now());
    write_all(s.file_fd, note);
    s.file_bytes += note.size();
}

}  // namespace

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

std::string log_line(const Record& record, std::chrono::system_clock::time_point now) {
    return fmt::format("[{} {} {}] {}\n", time_text(now), level_name(record.level), record.target, record.message);
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
    return passes(*s.filter.load(std::memory_order_acquire), level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    const detail::Admission admission = detail::admit(target.data());
    if (admission.allowed) detail::write_admitted(level, target, message, admission.held_back);
}

GuestCause::GuestCause() { ++t_guest_depth; }
GuestCause::~GuestCause() { --t_guest_depth; }

detail::Admission detail::admit(const void* kind) {
    if (t_guest_depth == 0) return {};
    auto& s = state();
    const int rate = s.guest_rate.load(std::memory_order_relaxed);
    if (rate <= 0) return {};
    const double burst = double(guest_line_burst) / guest_lines_per_second * rate;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(s.guest_mutex);
    auto [at, added] = s.guest_kinds.try_emplace(kind);
    GuestKind& seen = at->second;
    if (added) {
        seen.filled = now;
        seen.lines = burst;
    }
    if (now > seen.filled) {
        const double refill = std::chrono::duration<double>(now - seen.filled).count() * rate;
        seen.lines = std::min(burst, seen.lines + refill);
    }
    seen.filled = now;
    if (seen.lines < 1) {
        ++seen.held_back;
        return {false, 0};
    }
    seen.lines -= 1;
    return {true, std::exchange(seen.held_back, 0)};
}

void detail::write_admitted(Level level, std::string_view target, std::string_view text, uint64_t held_back) {
    std::string noted;
    if (held_back > 0) noted = fmt::format("{} ({} more like it held back)", text, held_back);
    const std::string_view message = held_back > 0 ? std::string_view(noted) : text;
    if (t_held) {
        t_held->push_back(HeldRecord{level, std::string(target), std::string(message)});
        return;
    }
    auto& s = state();
    const Filter& filter = *s.filter.load(std::memory_order_acquire);
    if (!passes(filter, level, target)) return;
    if (filter.regex && !filter.regex->matches(message)) return;

    const Record record{level, target, message};
    const auto now = std::chrono::system_clock::now();
    // Formatted before any lock, so the file lock covers one write of one whole line.
    const std::string line = log_line(record, now);
    {
        std::lock_guard lock(s.file_mutex);
        if (s.file_fd >= 0 && s.file_bytes + line.size() > max_log_file_bytes) cut_file_locked(s);
        if (s.file_fd >= 0) {
            write_all(s.file_fd, line);
            s.file_bytes += line.size();
        }
    }
    if (s.to_stderr.load(std::memory_order_relaxed)) {
        std::string out = line;
        if (s.colour.load(std::memory_order_relaxed)) {
            out = fmt::format("[{} {}{}\x1b[0m {}] {}\n", time_text(now), colour_of(level), level_name(level), target,
                              message);
        }
        std::lock_guard lock(s.stderr_mutex);
        write_all(STDERR_FILENO, out);
    }
    call_sinks(record);
}

HoldRecords::HoldRecords() : m_outer(t_held) { t_held = &m_records; }

HoldRecords::~HoldRecords() { t_held = m_outer; }

std::vector<HeldRecord> HoldRecords::take() { return std::exchange(m_records, {}); }

void write_held(std::span<const HeldRecord> records) {
    for (const HeldRecord& r : records)
        if (enabled(r.level, r.target)) write(r.level, r.target, r.message);
}

void set_filter(std::string_view filter_text) { install_filter(parse_filter(filter_text)); }

Settings settings_from_env() {
    return Settings{env("RUST_LOG"), env("RUST_LOG_STYLE"), env("LOCALAPPDATA"), env("HOME"),
                    env("QUORVANE_GUEST_LOG_LINES")};
}

std::optional<fs::path> init(const Settings& settings) {
    auto& s = state();
    set_filter(settings.filter ? std::string_view(*settings.filter) : std::string_view("info"));
    s.colour.store(colour_allowed(settings.style), std::memory_order_relaxed);
    int rate = guest_lines_per_second;
    if (is_set(settings.guest_lines)) {
        const std::string& text = *settings.guest_lines;
        int parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (ec == std::errc() && end == text.data() + text.size() && parsed >= 0 && parsed <= max_guest_lines_per_second)
            rate = parsed;
        else
            warn_on_stderr(fmt::format("QUORVANE_GUEST_LOG_LINES '{}' is not a number of lines from 0 to {}", text,
                                       max_guest_lines_per_second));
    }
    s.guest_rate.store(rate, std::memory_order_relaxed);
    {
        std::lock_guard lock(s.guest_mutex);
        s.guest_kinds.clear();
    }

    if (!is_set(settings.home)) {
        set_file(-1, std::nullopt);
        return std::nullopt;
    }
    const fs::path base = is_set(settings.local_app_data) ? fs::path(*settings.local_app_data) : fs::path(*settings.home);
    const fs::path path = base / "quorvane" / "logs" / "quorvane.log";
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);

    // Each start begins an empty log, unless another instance still writes to it (a second
    // start that hands its request to the running one): that instance holds a lock on the file,
    // and its lines must not be lost, so this start appends. Our own earlier file goes first, so
    // it does not count as another instance. O_NOFOLLOW: a planted symlink must not make us
    // empty some other file; fchmod: an existing file keeps its old mode through O_CREAT.
    set_file(-1, std::nullopt);
    int fd = open_log_file(path, 0);
    if (fd < 0) {
        const std::string problem = std::strerror(errno);
        warn(log_target, "Could not open {} for logging: {}", path.string(), problem);
        return std::nullopt;
    }
    const bool owned = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (owned) (void)::ftruncate(fd, 0);
    ::fchmod(fd, 0600);
    set_file(fd, path, owned);
    info(log_target, "Logging to {}", path.string());
    return path;
}

std::optional<fs::path> init_from_env() { return init(settings_from_env()); }

std::optional<fs::path> log_path() {
    auto& s = state();
    std::lock_guard lock(s.file_mutex);
    return s.file_path;
}

void set_stderr_enabled(bool on) { state().to_stderr.store(on, std::memory_order_relaxed); }

int add_sink(Sink sink) {
    auto& s = state();
    std::lock_guard lock(s.sinks_mutex);
    const int id = s.next_sink_id++;
    s.sinks.push_back(std::make_shared<SinkEntry>(id, std::move(sink)));
    return id;
}

void remove_sink(int id) {
    auto& s = state();
    std::unique_lock lock(s.sinks_mutex);
    auto it = std::find_if(s.sinks.begin(), s.sinks.end(), [&](const auto& e) { return e->id == id; });
    if (it == s.sinks.end()) return;
    std::shared_ptr<SinkEntry> entry = *it;
    s.sinks.erase(it);
    entry->removed.store(true);
    // Once this returns the sink is never called again, so whatever it captured may go.
    // A call this thread is making itself cannot end before we return; it is not waited for.
    int own = 0;
    if (t_calling_sinks) own = static_cast<int>(std::count(t_calling_sinks->begin(), t_calling_sinks->end(), entry));
    s.sinks_idle.wait(lock, [&] { return entry->active <= own; });
}

}  // namespace quorvane::log
