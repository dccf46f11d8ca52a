#pragma once
// Update work run in a child process that is killed (SIGKILL) before a chosen rename, link or
// delete of its file steps, as a power cut or a kill from outside would stop it there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "core/log.h"
#include "update/file_steps.h"

namespace quorvane::test {

// Steps past this count mean a loop that never ends.
inline constexpr int max_killed_steps = 200;

// What a child process did: killed at the step it was told, or ran to its end.
enum class Child { Killed, Ended };

// Runs `prepare`, then `body` in a child process whose `kill_at`th step of `file_steps` in
// `body` (from 1) kills it before the step is taken, and whose `fail_at`th step fails as on a
// full disk. The child sets the hook on its own copy of `file_steps`, at the same place.
inline Child run_killed_child(update::FileSteps& file_steps, const std::function<void()>& prepare,
                              const std::function<void()>& body, int kill_at, std::optional<int> fail_at = {}) {
    const pid_t child = ::fork();
    if (child == 0) {
        log::set_stderr_enabled(false);
        prepare();
        int steps = 0;
        file_steps.set_hook([&](update::FileStep, const std::filesystem::path&, const std::filesystem::path&) -> std::error_code {
            ++steps;
            if (steps == kill_at) ::raise(SIGKILL);
            if (fail_at && steps == *fail_at) return std::make_error_code(std::errc::no_space_on_device);
            return {};
        });
        body();
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Child::Killed;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return Child::Ended;
}

}  // namespace quorvane::test
