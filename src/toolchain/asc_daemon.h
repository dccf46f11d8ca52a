#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/subprocess.h"
#include "toolchain/asc_cache.h"   // CompilerInput

// The resident compiler: one `asc-daemon` process for the whole program, fed one compile request
// at a time over a JSON line protocol, so a rebuild skips the compiler's start-up.
namespace quorvane::toolchain {

// The longest one compile may take: the build cache's reading, the daemon's run and a child's
// after it, together; then the compiler is killed with its group.
constexpr std::chrono::seconds compile_time_limit_s{120};

// What one compiler run returned.
struct CompileOutput {
    std::string out;   // the compiler's standard output
    bool ok = false;   // the compile succeeded: exit code 0, or the daemon's "ok"
    std::string err;   // the compiler's standard error
    std::vector<CompilerInput> inputs;  // the files it read, when it reported them
};

// The compiler's environment: only PATH, HOME, LANG, LC_ALL and TMPDIR pass from ours, so no
// provider key reaches a compiler run or what it loads.
void confine_compiler_environment(core::Command&);

// One request to `asc-daemon` beside `asc`. Nothing ("unavailable") when there is no daemon
// file, it cannot be started, or the slot stays busy past `time_limit`; the caller then runs the
// child without a warning. An error when the exchange failed: a daemon that closed its output,
// sent a line that is not JSON, or gave no reply within `time_limit` is killed and reaped and the
// slot emptied, so the next build starts a fresh one; replies to older requests are skipped.
// The compile reads only inside `read_folders` (`cwd` when empty) and the compiler's own
// library. Once `stop` reads true, a wait for the slot or the reply ends within
// core::stop_check_interval_ms with an error ("the compile was stopped"); a daemon left
// mid-request is killed the same way. Any thread; requests are serialised.
Result<std::optional<CompileOutput>> run_asc_daemon(const std::filesystem::path& asc,
                                                    const std::vector<std::string>& args,
                                                    const std::filesystem::path& cwd,
                                                    std::chrono::milliseconds time_limit,
                                                    const std::vector<std::filesystem::path>& read_folders = {},
                                                    const std::atomic<bool>* stop = nullptr);

}  // namespace quorvane::toolchain
