/*
 * Starts a program in a session of its own with posix_spawn, cut off from our streams, descriptors
 * and signal settings. spawn_detached returns as soon as the start has succeeded or failed; with
 * Reap::Background a detached thread then waits for the child.
 */
#include "platform/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/thread.h"

extern char** environ;

namespace quorvane::platform {
namespace {

void reap_in_background(pid_t pid) {
    auto thread = core::spawn_thread("quorvane-reaper", [pid] {
        int status = 0;
        // A signal can interrupt the wait before the child has ended, so EINTR tries again.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    // Without a thread the child stays a zombie until we exit; nothing else goes wrong.
    if (thread) thread->detach();
}

}  // namespace

Result<void> spawn_detached(const std::vector<std::string>& argv, Reap reap) {
    if (argv.empty() || argv[0].empty()) return Error("starting a program: no program given");
    std::vector<char*> args;
    // These pointers lead into argv's strings, which must stay unchanged until the spawn returns.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // File actions run in the order they were added: 0 to 2 are on /dev/null by now, and
    // everything from 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // We ignore SIGPIPE, and ignored signals survive exec; the child gets the defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    // The child would otherwise inherit the signals blocked in the calling thread.
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // The error comes back as the return value, not through errno.
    const int error = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return Error::msg("starting {}: {}", argv[0], std::strerror(error));
    if (reap == Reap::Background) reap_in_background(pid);
    return ok();
}

}  // namespace quorvane::platform
