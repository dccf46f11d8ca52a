#pragma once
// Guest WGSL checked by Dawn itself, on a Null-backend device of its own: what does not compile
// is refused when the guest compiles it, with Dawn's own words, instead of failing at draw time.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "gpu/wgsl_guard.h"

namespace quorvane::gpu {

// What a shader is for decides the trial pipeline it must fit.
enum class ShaderUse {
    Quad,     // vs_main and fs_main over the quad vertex layout, uniforms and texture
    Compute,  // main over the compute bindings
};

struct WgslVerdict {
    // Each compilation error as "{line}:{pos}: {message}"; empty when the module compiles.
    std::vector<std::string> errors;
    // The trial pipeline's validation error (entry points, bindings, vertex layout), when it
    // compiled but does not fit its use.
    std::optional<std::string> pipeline_error;
    // A queued check only: the guard's refusal, said for the guest; or, when it passed, the
    // guarded source (which Dawn checked) and what the frame's budgets weigh it by. When only
    // the guarded form fails, `errors` are those of the guest's own source, or when that
    // compiles, say that the guarding failed.
    std::optional<std::string> refusal;
    GuardedWgsl guarded;
    // Why Dawn gave no verdict (no checker, no answer in time); the guard's still holds.
    std::optional<std::string> unchecked;
};

// Owns its instance and Null device; one thread at a time (the thread that runs the guests).
class WgslChecker {
public:
    // Fails when Dawn offers no Null adapter or its device cannot be made.
    static Result<std::unique_ptr<WgslChecker>> create();
    ~WgslChecker();
    WgslChecker(const WgslChecker&) = delete;
    WgslChecker& operator=(const WgslChecker&) = delete;

    // Compiles `source` and, when it compiles, tries a pipeline for `use`. Fails only when Dawn
    // does not answer within its bounded waits.
    Result<WgslVerdict> check(std::string_view source, ShaderUse use);

private:
    struct Impl;
    explicit WgslChecker(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

class BackgroundWorker;

// One check posted to a WgslCheckQueue. Any thread may look at it.
class ShaderCheck {
public:
    ShaderCheck();
    ~ShaderCheck();
    // The verdict once the check has run (never an error: see WgslVerdict::unchecked). None
    // while the check waits or runs.
    std::optional<Result<WgslVerdict>> verdict() const;
    // Waits at most `timeout` for the verdict.
    std::optional<Result<WgslVerdict>> wait(std::chrono::nanoseconds timeout) const;
    std::chrono::steady_clock::time_point posted() const { return m_posted; }

    struct State;  // shared with the worker

private:
    friend class WgslCheckQueue;
    std::shared_ptr<State> m_state;
    std::chrono::steady_clock::time_point m_posted;
};

// Guest shaders guarded (wgsl_guard.h) and checked on a worker thread of their own, in the order
// posted, so that a large source never holds the thread that runs the guests: the caller waits a
// bounded time and goes on without the verdict when the check takes longer. The checker itself
// is made on the worker, at the first check. Thread that runs the guests.
class WgslCheckQueue {
public:
    static Result<std::unique_ptr<WgslCheckQueue>> start();
    ~WgslCheckQueue();
    std::shared_ptr<const ShaderCheck> check(std::string source, ShaderUse use);

private:
    WgslCheckQueue() = default;
    struct Checker;  // the WgslChecker, made and used on the worker only
    std::shared_ptr<Checker> m_checker;
    std::unique_ptr<BackgroundWorker> m_worker;  // last: stopped before the checker it uses goes
};

// Debug copies of guest WGSL go to the folder "shaders" beside the log file, private to the user;
// none without a log file. Returns the file written, or none when no copy was made (a link or
// a foreign folder in the way is no failure of the caller's).
std::optional<std::filesystem::path> write_shader_debug_copy(std::string_view file_name, std::string_view source);

}  // namespace quorvane::gpu
