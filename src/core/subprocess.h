#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

// Child processes started by argv, never through a shell. Every descriptor we create is
// close-on-exec, the child gets only its three standard streams, and it runs in a process group
// of its own so a kill reaches whatever it started.
namespace quorvane::core {

enum class EnvBase { Inherit, Empty };

// True when no process of that id runs any more, so what it left (a staging file, a folder
// named after it) is nobody's; false while it runs or when we cannot tell.
bool process_has_ended(int pid);

struct Command {
    std::string program;                       // a path, or a bare name looked up on PATH
    std::vector<std::string> args;             // after argv[0], which is `program`
    std::optional<std::filesystem::path> cwd;  // the child's working directory; ours when unset
    EnvBase env_base = EnvBase::Inherit;
    // Applied in order on top of the base: a value sets the variable, nothing removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;

    Command& arg(std::string value);
    Command& set_env(std::string name, std::string value);
    Command& remove_env(std::string name);
};

struct ExitStatus {
    std::optional<int> code;    // when the child exited
    std::optional<int> signal;  // when a signal ended it
    bool success() const { return code == 0; }
    std::string to_string() const;  // "exit code 3", "signal 9 (Killed)"
};

struct Output {
    ExitStatus status;
    std::string out;  // all of stdout
    std::string err;  // all of stderr
};

// Output a child may produce on one stream before `run` kills it; a runaway child must not
// exhaust our memory.
constexpr size_t default_max_output_bytes = size_t{64} << 20;
// What a started child may leave unread on stdout before we stop reading (it then blocks).
constexpr size_t max_pending_stdout_bytes = size_t{16} << 20;
// The tail of a started child's stderr that is kept.
constexpr size_t max_kept_stderr_bytes = size_t{1} << 20;

// How soon a run sees its stop flag turn true.
constexpr std::chrono::milliseconds stop_check_interval_ms{50};

struct RunOptions {
    std::optional<std::string> input;                      // stdin bytes; /dev/null when unset
    std::optional<std::chrono::milliseconds> time_limit;   // killed and an error after it
    size_t max_output_bytes = default_max_output_bytes;    // per stream
    // Once it reads true the child is killed with its group and the run fails ("… was stopped
    // and killed"), whatever time is left; the caller knows why from its flag. Unset: only the
    // time limit ends a run early.
    const std::atomic<bool>* stop = nullptr;
};

enum class StdinMode { Null, Pipe };
// Where a started child's stdout and stderr go: pipes we read, or both to the null device.
enum class OutputMode { Pipe, Null };

class Subprocess {
public:
    // Runs to completion, feeding stdin while both outputs are drained. A non-zero exit is not an
    // error; the status says how it ended. Errors: not startable, time limit, stop, too much output.
    static Result<Output> run(const Command&, const RunOptions& = {});

    // Starts a long-running child whose stdout is read line by line; its stderr is drained in
    // the background, apart from stdout. Any one thread may use the child at a time. When the
    // program cannot be started, the error's root cause is the system's own text for why ("No
    // such file or directory", "Permission denied") under what we were doing.
    static Result<Subprocess> start(const Command&, StdinMode = StdinMode::Pipe, OutputMode = OutputMode::Pipe);

    Subprocess(Subprocess&&) noexcept;
    Subprocess& operator=(Subprocess&&) noexcept;
    ~Subprocess();  // kills a child still running, and reaps it

    int pid() const;

    // Writes all of `bytes`, waiting at most `limit` for the child to make room.
    Result<void> write_stdin(std::string_view bytes, std::chrono::milliseconds limit);
    void close_stdin();

    // The next stdout line without its line feed (a last line without one counts once stdout
    // ends). Nothing when no line came within `wait`; an error once stdout ended and is drained
    // (whoever still holds stderr open), or of kind InvalidData when a line passes
    // max_pending_stdout_bytes.
    Result<std::optional<std::string>> read_line(std::chrono::milliseconds wait);
    // Exactly `count` bytes of stdout, appended to `out` as they come, so a reply longer than
    // max_pending_stdout_bytes streams through. An error of kind TimedOut when they did not all
    // come within `wait`, and an error when stdout ended first; what came is in `out` either way.
    Result<void> read_bytes(size_t count, std::string& out, std::chrono::milliseconds wait);
    // The last `max_kept_stderr_bytes` the child wrote on stderr so far; once the child has been
    // reaped (try_wait, wait), all it wrote.
    std::string stderr_text() const;
    // The same once what lies in the stderr pipe now has been read: after the child exited,
    // everything it wrote, even while a process it left behind holds stderr open. Waits at most
    // `limit` for the reader.
    std::string collect_stderr(std::chrono::milliseconds limit);

    void kill();  // SIGKILL to the child's process group; reap with wait
    std::optional<ExitStatus> try_wait();
    // An error when the child still runs after `limit` (it is left running).
    Result<ExitStatus> wait(std::chrono::milliseconds limit);
    // As wait, but once the child has exited, whatever it left running in its process group is
    // killed before the child is reaped: until then its pid, which is the group's id, names
    // nobody else. An error when the child still runs after `limit` (it is left running).
    Result<ExitStatus> wait_and_end_group(std::chrono::milliseconds limit);

private:
    Subprocess();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvane::core
