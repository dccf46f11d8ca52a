/*
 * Helpers shared by the tests: files and temporary folders, environment changes, captured log
 * records, polling, and memory figures from /proc. TempDir, ScopedEnv and LogCapture each tie an
 * effect to an object's life and undo it in the destructor. The file readers give an empty result
 * when a file cannot be opened, so a caller cannot tell a missing file from an empty one.
 */
#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::test {

TempDir::TempDir() {
    std::random_device rd;
    auto base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / fmt::format("quorvane-test-{}-{:08x}", getpid(), rd());
        std::error_code ec;
        // create_directory returns false when the folder already exists, so a name in use leads to
        // another random one and two tests never share a folder.
        if (fs::create_directory(candidate, ec)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary directory");
}

TempDir::~TempDir() {
    // The error code keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

fs::path fixture(std::string_view relative) { return fs::path(QUORVANE_FIXTURES_BIN) / relative; }
fs::path fixture_source(std::string_view relative) { return fs::path(QUORVANE_FIXTURES_SRC) / relative; }
fs::path build_dir() { return fs::path(QUORVANE_BINARY_DIR); }
fs::path source_dir() { return fs::path(QUORVANE_SOURCE_DIR); }
std::string node_program() { return QUORVANE_NODE; }

std::string system_python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<uint8_t> read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

LogCapture::LogCapture() {
    // The sink holds `this`, so it must be removed before the object goes. Records may come from
    // several threads, so each entry is built first and the lock is held just for the append.
    m_id = log::add_sink([this](const log::Record& r) {
        Entry entry{r.level, std::string(r.target), std::string(r.message)};
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
    });
}

LogCapture::~LogCapture() { log::remove_sink(m_id); }

size_t LogCapture::count(std::string_view fragment) const {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    // Adds one per matching entry, however often the fragment occurs in it.
    for (const auto& entry : m_entries) n += entry.message.find(fragment) != std::string::npos;
    return n;
}

size_t LogCapture::count_exact(std::string_view text) const {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& entry : m_entries) n += entry.message == text;
    return n;
}

std::string LogCapture::all() const {
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const auto& entry : m_entries) out += entry.message + "\n";
    return out;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    out.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        out.push_back(fmt::format("{} {} {}", log::level_name(entry.level), entry.target, entry.message));
    return out;
}

std::vector<std::string> LogCapture::matching(std::string_view fragment) const {
    std::vector<std::string> out;
    // lines() takes the lock itself and returns a copy; locking here as well would deadlock, since
    // std::mutex is not recursive. The fragment may also match the level or the target, unlike in
    // count().
    for (const auto& line : lines())
        if (line.find(fragment) != std::string::npos) out.push_back(line);
    return out;
}

std::vector<std::string> LogCapture::messages(const Filter& filter) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& entry : m_entries) {
        if (filter.level && entry.level != *filter.level) continue;
        if (filter.target && entry.target != *filter.target) continue;
        out.push_back(entry.message);
    }
    return out;
}

void write_text(const fs::path& file, std::string_view text) {
    // A bare file name has no parent folder to make.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void copy_into(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

ScopedEnv::~ScopedEnv() {
    // Undone newest first: if a variable was "a" and was set to "b" and then "c", the saved values
    // are "a" and "b", and going backwards ends on "a".
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

void ScopedEnv::set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
}

void ScopedEnv::unset(const char* name) {
    remember(name);
    ::unsetenv(name);
}

void ScopedEnv::remember(const char* name) {
    const char* value = std::getenv(name);
    // The value is copied because a later setenv may invalidate getenv's pointer. An empty
    // optional marks a variable that was not set, which differs from one set to an empty string.
    m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

unsigned mode_of(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return 0;
    // Keeps the setuid, setgid and sticky bits along with the nine permission bits. A file with
    // none of them set gives 0 too, the same as a failure.
    return st.st_mode & 07777;
}

bool wait_until(const std::function<bool()>& condition, std::string_view what, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock is read, so it is checked at least once even with a
    // limit of zero, and once more after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "still waiting for " << what << " after " << limit.count() << " ms";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {

// A "Name:   123 kB" line of /proc/<pid>/status, in bytes.
std::optional<uint64_t> status_bytes(int pid, std::string_view field) {
    std::ifstream status(pid == 0 ? fs::path("/proc/self/status") : fs::path("/proc") / std::to_string(pid) / "status");
    for (std::string line; std::getline(status, line);) {
        // The colon must follow the name directly, so a longer field that starts with the same
        // letters does not match. The size test comes first to keep the index in range.
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        std::istringstream fields(line.substr(field.size() + 1));
        uint64_t kib = 0;
        // The kernel's kB here are units of 1024 bytes, so 123 kB gives 125952.
        if (fields >> kib) return kib * 1024;
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> resident_bytes(int pid) { return status_bytes(pid, "VmRSS"); }

std::optional<uint64_t> peak_resident_bytes(int pid) { return status_bytes(pid, "VmHWM"); }

bool reset_peak_resident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // resets the peak resident set (VmHWM)
    // Without the flush the write would wait for the destructor, and a refusal would come too late
    // to show in the result.
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace quorvane::test
