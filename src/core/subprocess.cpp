#include "core/fd.h"
#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/owned.h"
#include "core/thread.h"

extern char** environ;

namespace quorvane::core {

bool process_has_ended(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t read_chunk_bytes = 64 * 1024;
// How long stderr_text waits, once, for the reader to take in what a reaped child left in the
// pipe; it is there already, so this only bounds a reader that is slow to wake.
constexpr int stderr_sync_wait_ms = 5000;
constexpr std::string_view fallback_path = "/usr/local/bin:/usr/bin:/bin";

// Keeps a descriptor clear of 0..2, where a child's dup2 onto itself would leave close-on-exec set.
Result<Fd> above_standard_streams(Fd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return Error::msg("duplicating a pipe descriptor: {}", errno_text(errno));
    return Fd(moved);
}

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::msg("creating a pipe: {}", errno_text(errno));
    Pipe pipe{Fd(fds[0]), Fd(fds[1])};
    pipe.read = TRY(above_standard_streams(std::move(pipe.read)));
    pipe.write = TRY(above_standard_streams(std::move(pipe.write)));
    return pipe;
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the whole program.
// Block it on this thread for the write and swallow the one the write raised.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t n = ::write(fd, data, size);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
        const timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<std::vector<std::string>> child_environment(const Command& command) {
    std::vector<std::string> entries;
    if (command.env_base == EnvBase::Inherit) {
        for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    }
    for (const auto& [name, value] : command.env_changes) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
            return Error::msg("invalid environment variable name '{}'", name);
        if (value && has_nul(*value)) return Error::msg("environment variable {} holds a NUL byte", name);
        const std::string prefix = name + "=";
        std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
        if (value) entries.push_back(prefix + *value);
    }
    return entries;
}

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The search path the child would use: one the command sets itself, else ours.
std::string search_path(const Command& command) {
    std::optional<std::string> path;
    for (const auto& [name, value] : command.env_changes) {
        if (name == "PATH") path = value;
    }
    if (path) return *path;
    if (const char* ours = std::getenv("PATH")) return ours;
    return std::string(fallback_path);
}

Result<fs::path> resolve_program(const Command& command) {
    const std::string& program = command.program;
    if (program.empty()) return Error::msg("no program given");
    if (has_nul(program)) return Error::msg("program name holds a NUL byte");
    if (program.find('/') != std::string::npos) {
        // A relative path means relative to our directory, not to the child's.
        std::error_code ec;
        fs::path path = fs::absolute(program, ec);
        if (ec) path = program;
        if (!fs::exists(path, ec)) return Error::msg("program not found: {}", program);
        return path;
    }
    const std::string dirs = search_path(command);
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string_view dir = std::string_view(dirs).substr(start, colon - start);
        start = colon + 1;
        // An empty entry would mean the working directory; never run what happens to lie there.
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / program;
        if (is_executable_file(candidate)) return candidate;
    }
    return Error::msg("program not found: '{}' is not on PATH", program);
}

ExitStatus decode_status(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
    return status;
}

// Blocks until the child is reaped. A status nobody can know (SIGCHLD ignored) reads as neither.
ExitStatus reap(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return ExitStatus{};
    }
    return decode_status(raw);
}

void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it left its group
}

struct Spawned {
    pid_t pid = -1;
    Fd pidfd;  // readable once the child has exited; empty when the kernel offers none
    Fd in;
    Fd out;
    Fd err;
};

class FileActions {
public:
    FileActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~FileActions() {
        if (m_ok) posix_spawn_file_actions_destroy(&m_actions);
    }
    posix_spawn_file_actions_t* get() { return &m_actions; }
    bool ok() const { return m_ok; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok = false;
};

class SpawnAttr {
public:
    SpawnAttr() { m_ok = posix_spawnattr_init(&m_attr) == 0; }
    ~SpawnAttr() {
        if (m_ok) posix_spawnattr_destroy(&m_attr);
    }
    posix_spawnattr_t* get() { return &m_attr; }
    bool ok() const { return m_ok; }

private:
    posix_spawnattr_t m_attr;
    bool m_ok = false;
};

// Sets *os_error, when given, to the system's error number of a failure that has one: what the
// operating system said about starting this program (a missing file, a file that is no program).
Result<Spawned> spawn_child(const Command& command, StdinMode stdin_mode, OutputMode outputs = OutputMode::Pipe,
                            int* os_error = nullptr) {
    auto failed = [&](int err, Error error) {
        if (os_error) *os_error = err;
        return error;
    };
    Result<fs::path> resolved = resolve_program(command);
    if (!resolved) return failed(has_nul(command.program) ? EINVAL : ENOENT, std::move(resolved).error());
    const fs::path program = std::move(resolved).value();
    for (const auto& a : command.args) {
        if (has_nul(a)) return failed(EINVAL, Error::msg("an argument of {} holds a NUL byte", command.program));
    }
    if (command.cwd) {
        std::error_code ec;
        if (!fs::is_directory(*command.cwd, ec))
            return failed(fs::exists(*command.cwd, ec) ? ENOTDIR : ENOENT,
                          Error::msg("working directory {} of {} is not a directory", command.cwd->string(),
                                     command.program));
    }
    const std::vector<std::string> env = TRY(child_environment(command));

    std::optional<Pipe> in;
    if (stdin_mode == StdinMode::Pipe) in = TRY(make_pipe());
    std::optional<Pipe> out;
    std::optional<Pipe> err;
    if (outputs == OutputMode::Pipe) {
        out = TRY(make_pipe());
        err = TRY(make_pipe());
    }

    FileActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) return Error::msg("preparing to start {}: out of memory", command.program);
    auto* fa = actions.get();
    bool ok = true;
    if (in) ok &= posix_spawn_file_actions_adddup2(fa, in->read.get(), STDIN_FILENO) == 0;
    else ok &= posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
    if (out && err) {
        ok &= posix_spawn_file_actions_adddup2(fa, out->write.get(), STDOUT_FILENO) == 0;
        ok &= posix_spawn_file_actions_adddup2(fa, err->write.get(), STDERR_FILENO) == 0;
    } else {
        ok &= posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0;
        ok &= posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    }
    if (command.cwd) ok &= posix_spawn_file_actions_addchdir_np(fa, command.cwd->c_str()) == 0;
    // Descriptors other code opened without close-on-exec must not leak into the child either.
    ok &= posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1) == 0;

    // Its own process group, so a kill reaches its children too; default signal handling and
    // an empty mask, whatever this process ignores or blocks.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ok &= posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                   POSIX_SPAWN_SETSIGDEF) == 0;
    ok &= posix_spawnattr_setpgroup(attr.get(), 0) == 0;
    ok &= posix_spawnattr_setsigmask(attr.get(), &none) == 0;
    ok &= posix_spawnattr_setsigdefault(attr.get(), &all) == 0;
    if (!ok) return Error::msg("preparing to start {}: out of memory", command.program);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), fa, attr.get(), argv.data(), envp.data());
    if (rc != 0) {
        if (rc == ENOENT && !command.cwd) return failed(rc, Error::msg("program not found: {}", program.string()));
        return failed(rc, Error::msg("starting {}: {}", program.string(), errno_text(rc)));
    }

    Spawned child;
    child.pid = pid;
    child.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (in) child.in = std::move(in->write);
    if (out) child.out = std::move(out->read);
    if (err) child.err = std::move(err->read);
    return child;
}

int remaining_ms(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool passed(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() >= *deadline; }

enum class ReadState { Open, Closed };

// Reads what is there without blocking; appends to `into`.
ReadState read_available(Fd& fd, std::string& into, size_t limit) {
    std::array<char, read_chunk_bytes> buffer;
    while (fd && into.size() <= limit) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            into.append(buffer.data(), static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadState::Open;
        fd.reset();
        return ReadState::Closed;
    }
    return fd ? ReadState::Open : ReadState::Closed;
}

}  // namespace

Command& Command::arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
}

Command& Command::set_env(std::string name, std::string value) {
    env_changes.emplace_back(std::move(name), std::move(value));
    return *this;
}

Command& Command::remove_env(std::string name) {
    env_changes.emplace_back(std::move(name), std::nullopt);
    return *this;
}

std::string ExitStatus::to_string() const {
    if (code) return fmt::format("exit code {}", *code);
    if (signal) {
        const char* what = sigdescr_np(*signal);
        return what ? fmt::format("signal {} ({})", *signal, what) : fmt::format("signal {}", *signal);
    }
    return "unknown exit status";
}

Result<Output> Subprocess::run(const Command& command, const RunOptions& options) {
    std::optional<Clock::time_point> deadline;
    if (options.time_limit) deadline = Clock::now() + *options.time_limit;
    auto stopped = [&] { return options.stop && options.stop->load(); };
    if (stopped()) return Error::msg("{} was not started: stopped", command.program);
    // A wait wakes in time to see the stop flag.
    auto wait_ms = [&] {
        const int left = remaining_ms(deadline);
        if (!options.stop) return left;
        const int slice = static_cast<int>(stop_check_interval_ms.count());
        return left < 0 ? slice : std::min(left, slice);
    };
    Spawned child = TRY(spawn_child(command, options.input ? StdinMode::Pipe : StdinMode::Null));

    Output output;
    auto fail = [&](Error error) -> Result<Output> {
        kill_group(child.pid);
        reap(child.pid);
        return error;
    };
    auto too_much = [&](std::string_view stream) {
        return Error::msg("{} wrote more than {} bytes on {}", command.program, options.max_output_bytes, stream);
    };
    auto timed_out = [&] {
        return Error::of(ErrorKind::TimedOut, "{} timed out after {} ms and was killed", command.program,
                         options.time_limit->count());
    };
    auto interrupted = [&] { return Error::msg("{} was stopped and killed", command.program); };

    const std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
    size_t fed = 0;
    if (child.in && input.empty()) child.in.reset();
    for (Fd* fd : {&child.in, &child.out, &child.err}) {
        if (*fd) set_nonblocking(fd->get());
    }

    bool exited = false;
    while (child.out || child.err) {
        if (passed(deadline)) return fail(timed_out());
        if (stopped()) return fail(interrupted());
        pollfd fds[4];
        int count = 0;
        int in_i = -1, out_i = -1, err_i = -1, pid_i = -1;
        if (child.in) fds[in_i = count++] = {child.in.get(), POLLOUT, 0};
        if (child.out) fds[out_i = count++] = {child.out.get(), POLLIN, 0};
        if (child.err) fds[err_i = count++] = {child.err.get(), POLLIN, 0};
        if (child.pidfd) fds[pid_i = count++] = {child.pidfd.get(), POLLIN, 0};
        int rc = ::poll(fds, static_cast<nfds_t>(count), wait_ms());
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fail(Error::msg("waiting for {}: {}", command.program, errno_text(errno)));
        }
        if (rc == 0) continue;

        if (in_i >= 0 && fds[in_i].revents != 0) {
            ssize_t n = write_no_sigpipe(child.in.get(), input.data() + fed, input.size() - fed);
            if (n > 0) fed += static_cast<size_t>(n);
            // A child that stops reading its input is its own business; keep collecting its output.
            bool retry = n < 0 && (errno == EAGAIN || errno == EINTR);
            if (fed == input.size() || (n <= 0 && !retry)) child.in.reset();
        }
        if (out_i >= 0 && fds[out_i].revents != 0) {
            read_available(child.out, output.out, options.max_output_bytes);
            if (output.out.size() > options.max_output_bytes) return fail(too_much("stdout"));
        }
        if (err_i >= 0 && fds[err_i].revents != 0) {
            read_available(child.err, output.err, options.max_output_bytes);
            if (output.err.size() > options.max_output_bytes) return fail(too_much("stderr"));
        }
        if (pid_i >= 0 && fds[pid_i].revents != 0) {
            // The child is gone. What it wrote is in the pipes now; a process it left behind
            // holding them open must not keep us waiting.
            exited = true;
            read_available(child.out, output.out, options.max_output_bytes);
            read_available(child.err, output.err, options.max_output_bytes);
            if (output.out.size() > options.max_output_bytes) return fail(too_much("stdout"));
            if (output.err.size() > options.max_output_bytes) return fail(too_much("stderr"));
            break;
        }
    }
    child.in.reset();

    // Both outputs are closed; the child may still be running.
    if (!exited && (deadline || options.stop)) {
        if (child.pidfd) {
            while (true) {
                pollfd fd{child.pidfd.get(), POLLIN, 0};
                int rc = ::poll(&fd, 1, wait_ms());
                if (rc < 0 && errno == EINTR) continue;
                if (rc == 0) {
                    if (passed(deadline)) return fail(timed_out());
                    if (stopped()) return fail(interrupted());
                    continue;
                }
                break;
            }
        } else {
            int raw = 0;
            while (true) {
                pid_t r = ::waitpid(child.pid, &raw, WNOHANG);
                if (r == child.pid) {
                    output.status = decode_status(raw);
                    return output;
                }
                if (r < 0 && errno != EINTR) break;
                if (passed(deadline)) return fail(timed_out());
                if (stopped()) return fail(interrupted());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    output.status = reap(child.pid);
    return output;
}

struct Subprocess::Impl {
    std::string program;
    pid_t pid = -1;
    Fd pidfd;
    Fd in;
    Fd out;   // read by the reader thread only
    Fd err;   // read by the reader thread only
    Fd wake;  // an eventfd: tells the reader to stop, or that stdout has room again
    std::optional<ExitStatus> status;  // set once reaped; the pid is never signalled after that

    mutable std::mutex mutex;
    std::condition_variable changed;
    // Unread stdout is pending_out from pending_start on; no line feed lies before pending_scan.
    // Lines are taken by moving pending_start, and the buffer is compacted now and then, so
    // many short lines and one long line both cost linear time.
    std::string pending_out;   // guarded by mutex
    size_t pending_start = 0;  // guarded by mutex
    size_t pending_scan = 0;   // guarded by mutex

    size_t pending_bytes_locked() const { return pending_out.size() - pending_start; }
    std::string err_tail;  // guarded by mutex
    // Each stream ended (or the reader stopped): stdout has nothing more after pending_out, and
    // err_tail is complete. The two end apart: a process the child started may hold stderr
    // open long after stdout closed, and must not hold up the end of the output.
    bool out_ended = false;  // guarded by mutex
    bool err_ended = false;  // guarded by mutex
    // collect_stderr asks for the stderr pipe to be read empty; the reader answers each request.
    uint64_t err_sync_wanted = 0;  // guarded by mutex
    uint64_t err_sync_done = 0;    // guarded by mutex
    bool err_synced_after_reap = false;  // guarded by mutex
    bool stopping = false;         // guarded by mutex

    // Last: joined before the buffers it fills go away. Optional because Thread's inline default
    // constructor needs its private parts complete.
    std::optional<Thread> reader;

    ~Impl() {
        if (!status) {
            kill_group(pid);
            status = reap(pid);
        }
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        poke();
        if (reader && reader->joinable()) reader->join();
    }

    void poke() {
        const uint64_t one = 1;
        if (!wake) return;
        ssize_t n = ::write(wake.get(), &one, sizeof one);
        (void)n;  // a full counter already wakes the reader
    }

    // Waits, at most `limit`, until the reader has read the stderr pipe empty (or it ended).
    void sync_stderr(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        if (err_ended) return;
        const uint64_t request = ++err_sync_wanted;
        lock.unlock();
        poke();
        lock.lock();
        changed.wait_for(lock, limit, [&] { return err_ended || err_sync_done >= request; });
    }

    void keep_stderr(const char* data, size_t size) {
        std::lock_guard lock(mutex);
        err_tail.append(data, size);
        if (err_tail.size() > max_kept_stderr_bytes) err_tail.erase(0, err_tail.size() - max_kept_stderr_bytes);
    }

    void end_stderr() {
        err.reset();
        std::lock_guard lock(mutex);
        err_ended = true;
    }

    // One read of stderr (non-blocking); false once it would block.
    bool read_stderr_once(std::array<char, read_chunk_bytes>& buffer) {
        ssize_t n = ::read(err.get(), buffer.data(), buffer.size());
        if (n > 0) {
            keep_stderr(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) return true;
        if (n < 0 && errno == EAGAIN) return false;
        end_stderr();
        return false;
    }

    void read_loop() {
        std::array<char, read_chunk_bytes> buffer;
        while (out || err) {
            bool want_out = false;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                want_out = out && pending_bytes_locked() < max_pending_stdout_bytes;
            }
            pollfd fds[3];
            int count = 0;
            int out_i = -1, err_i = -1;
            fds[count++] = {wake.get(), POLLIN, 0};
            if (want_out) fds[out_i = count++] = {out.get(), POLLIN, 0};
            if (err) fds[err_i = count++] = {err.get(), POLLIN, 0};
            // Unbounded on purpose: the owner wakes us through the eventfd to stop.
            int rc = ::poll(fds, static_cast<nfds_t>(count), -1);
            if (rc < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) {
                uint64_t ignored;
                ssize_t n = ::read(wake.get(), &ignored, sizeof ignored);
                (void)n;
            }
            if (out_i >= 0 && fds[out_i].revents != 0) {
                ssize_t n = ::read(out.get(), buffer.data(), buffer.size());
                if (n > 0) {
                    std::lock_guard lock(mutex);
                    pending_out.append(buffer.data(), static_cast<size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    out.reset();
                    std::lock_guard lock(mutex);
                    out_ended = true;
                }
                changed.notify_all();
            }
            if (err_i >= 0 && fds[err_i].revents != 0) read_stderr_once(buffer);

            uint64_t sync = 0;
            {
                std::lock_guard lock(mutex);
                if (err_sync_wanted > err_sync_done) sync = err_sync_wanted;
            }
            if (sync != 0) {
                while (err && read_stderr_once(buffer)) {
                }
                {
                    std::lock_guard lock(mutex);
                    err_sync_done = sync;
                }
                changed.notify_all();
            }
        }
        std::lock_guard lock(mutex);
        out_ended = true;
        err_ended = true;
        err_sync_done = err_sync_wanted;
        changed.notify_all();
    }
};

Subprocess::Subprocess() : m_impl(std::make_unique<Impl>()) {}
Subprocess::Subprocess(Subprocess&&) noexcept = default;
Subprocess& Subprocess::operator=(Subprocess&&) noexcept = default;
Subprocess::~Subprocess() = default;

Result<Subprocess> Subprocess::start(const Command& command, StdinMode stdin_mode, OutputMode outputs) {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Error::msg("starting {}: {}", command.program, errno_text(errno));
    Fd wake_fd(wake);
    int os_error = 0;
    Result<Spawned> spawned = spawn_child(command, stdin_mode, outputs, &os_error);
    if (!spawned) {
        // The system's own words for why, under what we were doing.
        if (os_error == 0) return std::move(spawned).error();
        return Error::from_errno(os_error).context(spawned.error().message());
    }
    Spawned child = std::move(spawned).value();

    Subprocess process;
    Impl& impl = *process.m_impl;
    impl.program = command.program;
    impl.pid = child.pid;
    impl.pidfd = std::move(child.pidfd);
    impl.in = std::move(child.in);
    impl.out = std::move(child.out);
    impl.err = std::move(child.err);
    impl.wake = std::move(wake_fd);
    if (impl.in) set_nonblocking(impl.in.get());
    // Read empty on request (collect_stderr) without blocking the reader.
    if (impl.err) set_nonblocking(impl.err.get());
    if (!impl.out && !impl.err) {
        // Both outputs go to the null device: there is nothing to read.
        impl.out_ended = impl.err_ended = true;
        return process;
    }

    const std::string name = fs::path(command.program).filename().string();
    auto reader = spawn_thread("proc:" + name, [p = &impl] { p->read_loop(); });
    if (!reader.ok()) return std::move(reader).error().context(fmt::format("starting {}", command.program));
    impl.reader.emplace(std::move(reader).value());
    return process;
}

int Subprocess::pid() const { return m_impl->pid; }

Result<void> Subprocess::write_stdin(std::string_view bytes, std::chrono::milliseconds limit) {
    Impl& impl = *m_impl;
    if (!impl.in) return Error::msg("the input of {} is closed", impl.program);
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
        ssize_t n = write_no_sigpipe(impl.in.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd fd{impl.in.get(), POLLOUT, 0};
            int rc = ::poll(&fd, 1, remaining_ms(deadline));
            if (rc == 0)
                return Error::of(ErrorKind::TimedOut, "{} took no input for {} ms", impl.program, limit.count());
            continue;
        }
        const int err = errno;
        impl.in.reset();
        if (err == EPIPE) return Error::msg("{} closed its input", impl.program);
        return Error::msg("writing to {}: {}", impl.program, errno_text(err));
    }
    return ok();
}

void Subprocess::close_stdin() { m_impl->in.reset(); }

Result<std::optional<std::string>> Subprocess::read_line(std::chrono::milliseconds wait) {
    Impl& impl = *m_impl;
    const auto deadline = Clock::now() + wait;
    std::unique_lock lock(impl.mutex);
    while (true) {
        const size_t newline = impl.pending_out.find('\n', impl.pending_scan);
        if (newline != std::string::npos) {
            const bool was_full = impl.pending_bytes_locked() >= max_pending_stdout_bytes;
            std::string line = impl.pending_out.substr(impl.pending_start, newline - impl.pending_start);
            impl.pending_start = impl.pending_scan = newline + 1;
            if (impl.pending_start >= read_chunk_bytes && impl.pending_start * 2 >= impl.pending_out.size()) {
                impl.pending_out.erase(0, impl.pending_start);
                impl.pending_start = impl.pending_scan = 0;
            }
            lock.unlock();
            if (was_full) impl.poke();
            return std::optional<std::string>(std::move(line));
        }
        impl.pending_scan = impl.pending_out.size();
        if (impl.out_ended) {
            if (impl.pending_bytes_locked() == 0) return Error::msg("{} closed its output", impl.program);
            std::string rest = impl.pending_out.substr(impl.pending_start);
            impl.pending_out.clear();
            impl.pending_start = impl.pending_scan = 0;
            return std::optional<std::string>(std::move(rest));
        }
        if (impl.pending_bytes_locked() >= max_pending_stdout_bytes)
            return Error::of(ErrorKind::InvalidData, "{} wrote a line longer than {} bytes", impl.program,
                             max_pending_stdout_bytes);
        if (impl.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (impl.pending_out.find('\n', impl.pending_scan) == std::string::npos && !impl.out_ended)
                return std::optional<std::string>();
        }
    }
}

Result<void> Subprocess::read_bytes(size_t count, std::string& out, std::chrono::milliseconds wait) {
    Impl& impl = *m_impl;
    const auto deadline = Clock::now() + wait;
    std::unique_lock lock(impl.mutex);
    while (count > 0) {
        const size_t take = std::min(count, impl.pending_bytes_locked());
        if (take > 0) {
            const bool was_full = impl.pending_bytes_locked() >= max_pending_stdout_bytes;
            out.append(impl.pending_out, impl.pending_start, take);
            count -= take;
            impl.pending_start += take;
            impl.pending_scan = std::max(impl.pending_scan, impl.pending_start);
            if (impl.pending_start == impl.pending_out.size()) {
                impl.pending_out.clear();
                impl.pending_start = impl.pending_scan = 0;
            }
            if (was_full) {
                lock.unlock();
                impl.poke();
                lock.lock();
            }
            continue;
        }
        if (impl.out_ended) return Error::msg("{} closed its output", impl.program);
        if (impl.changed.wait_until(lock, deadline) == std::cv_status::timeout && impl.pending_bytes_locked() == 0 &&
            !impl.out_ended)
            return Error::of(ErrorKind::TimedOut, "{} did not write {} more bytes within {} ms", impl.program, count,
                             wait.count());
    }
    return ok();
}

std::string Subprocess::stderr_text() const {
    Impl& impl = *m_impl;
    bool sync = false;
    if (impl.status) {
        std::lock_guard lock(impl.mutex);
        sync = !impl.err_synced_after_reap;
        impl.err_synced_after_reap = true;
    }
    // Once the child is reaped, all it wrote lies in the pipe: take it in once.
    if (sync) impl.sync_stderr(std::chrono::milliseconds(stderr_sync_wait_ms));
    std::lock_guard lock(impl.mutex);
    return impl.err_tail;
}

std::string Subprocess::collect_stderr(std::chrono::milliseconds limit) {
    m_impl->sync_stderr(limit);
    std::lock_guard lock(m_impl->mutex);
    return m_impl->err_tail;
}

void Subprocess::kill() {
    if (!m_impl->status) kill_group(m_impl->pid);
}

std::optional<ExitStatus> Subprocess::try_wait() {
    Impl& impl = *m_impl;
    if (impl.status) return impl.status;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(impl.pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == impl.pid) impl.status = decode_status(raw);
    else if (r < 0) impl.status = ExitStatus{};  // not ours to reap any more
    return impl.status;
}

Result<ExitStatus> Subprocess::wait(std::chrono::milliseconds limit) {
    Impl& impl = *m_impl;
    const auto deadline = Clock::now() + limit;
    while (true) {
        if (auto status = try_wait()) return *status;
        if (passed(deadline)) return Error::msg("{} still runs after {} ms", impl.program, limit.count());
        if (impl.pidfd) {
            pollfd fd{impl.pidfd.get(), POLLIN, 0};
            ::poll(&fd, 1, remaining_ms(deadline));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

Result<ExitStatus> Subprocess::wait_and_end_group(std::chrono::milliseconds limit) {
    Impl& impl = *m_impl;
    if (impl.status) return *impl.status;
    const auto deadline = Clock::now() + limit;
    while (true) {
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(impl.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            impl.status = ExitStatus{};  // not ours to reap any more
            return *impl.status;
        }
        if (info.si_pid == impl.pid) {
            // Exited but not reaped: the group's id is still held, so this reaches only its own.
            ::kill(-impl.pid, SIGKILL);
            impl.status = reap(impl.pid);
            return *impl.status;
        }
        if (passed(deadline)) return Error::msg("{} still runs after {} ms", impl.program, limit.count());
        if (impl.pidfd) {
            pollfd fd{impl.pidfd.get(), POLLIN, 0};
            ::poll(&fd, 1, remaining_ms(deadline));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

}  // namespace quorvane::core
