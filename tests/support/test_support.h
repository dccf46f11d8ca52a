#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"

#include "core/result.h"

namespace quorvane::test {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards. Tests run in parallel: never use a fixed path.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Where the WAT fixtures were assembled: fixture("wasm/add.wasm").
fs::path fixture(std::string_view relative);
// A fixture's source file: fixture_source("wasm/add.wat").
fs::path fixture_source(std::string_view relative);
// The build tree (the executable and its companions).
fs::path build_dir();
// The source tree this build was configured from.
fs::path source_dir();
// The node the compiler launchers run, for the scripts that check our files against node's own code.
std::string node_program();
// The Python interpreter whose modules Debian installs (python3-websockets and the like). Not the
// first python3 on PATH: a version manager's shim there costs a dozen programs a start.
std::string system_python();

std::string read_text(const fs::path& file);
// The permission bits of `file` itself (a link is not followed), 0 when it cannot be read.
unsigned mode_of(const fs::path& file);
std::vector<uint8_t> read_bytes(const fs::path& file);
void write_text(const fs::path& file, std::string_view text);
// `from` copied to `to`, over what is there, its folders made first.
void copy_into(const fs::path& from, const fs::path& to);

// The resident set of process `pid` (0: this one) in bytes, as VmRSS in /proc/<pid>/status
// gives it; nothing when it cannot be read.
std::optional<uint64_t> resident_bytes(int pid = 0);
// Its peak resident set so far (VmHWM), likewise.
std::optional<uint64_t> peak_resident_bytes(int pid = 0);
// Starts this process's peak resident set afresh from what it holds now, so a test's peak is its
// own and not that of the tests the same program ran before it. False when Linux refuses.
bool reset_peak_resident();

// Waits until `condition` holds, looking every millisecond or so, for at most `limit`: a safety
// net for an event that is sure to come, never a claim about speed. When it never held, the test
// fails with a message naming `what` was pending, and the result is false.
bool wait_until(const std::function<bool()>& condition, std::string_view what,
                std::chrono::milliseconds limit = std::chrono::milliseconds(60'000));

// Sets environment variables for one test and puts the old values back when it goes.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();
    void set(const char* name, const std::string& value);
    void unset(const char* name);

private:
    void remember(const char* name);
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Captures the messages of every record logged while it lives (after the filter).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Messages containing `fragment`.
    size_t count(std::string_view fragment) const;
    // Messages equal to `text`.
    size_t count_exact(std::string_view text) const;
    // Every message, one per line.
    std::string all() const;
    // Every record as "LEVEL target message".
    std::vector<std::string> lines() const;
    // The lines of `lines()` containing `fragment`.
    std::vector<std::string> matching(std::string_view fragment) const;

    // Which records `messages` keeps; an unset field keeps every record.
    struct Filter {
        std::optional<log::Level> level;
        std::optional<std::string_view> target;
    };
    // The messages of the records that pass `filter`, in order: messages({.target = "runtime"}).
    std::vector<std::string> messages(const Filter& filter = {}) const;

private:
    struct Entry {
        log::Level level;
        std::string target;
        std::string message;
    };
    int m_id = 0;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;  // guarded by m_mutex
};

}  // namespace quorvane::test

// The value of a Result, or a test failure that prints the whole error chain.
#define TRY_OR_FAIL(expr)                                                                    \
    ({                                                                                       \
        auto _tof = (expr);                                                                  \
        if (!_tof.ok()) {                                                                    \
            ADD_FAILURE() << #expr << " failed: " << _tof.error().to_string();               \
            throw std::runtime_error("TRY_OR_FAIL");                                         \
        }                                                                                    \
        ::quorvane::detail::unwrap_value(std::move(_tof));                                   \
    })

#define EXPECT_OK(expr)                                                                      \
    do {                                                                                     \
        auto _eo = (expr);                                                                   \
        EXPECT_TRUE(_eo.ok()) << #expr << " failed: " << (_eo.ok() ? "" : _eo.error().to_string()); \
    } while (0)

#define ASSERT_OK(expr)                                                                      \
    do {                                                                                     \
        auto _eo = (expr);                                                                   \
        ASSERT_TRUE(_eo.ok()) << #expr << " failed: " << (_eo.ok() ? "" : _eo.error().to_string()); \
    } while (0)
