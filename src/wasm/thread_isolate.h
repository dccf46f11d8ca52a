#pragma once
#include <cstddef>
#include <memory>

#include "core/result.h"

namespace quorvane::wasm {

namespace detail {
struct IsolateCore;
struct IsolateCoreRelease {
    void operator()(IsolateCore*) const;
};
}  // namespace detail

// The long-lived half of a store, for a thread that runs many short ones (a service worker
// makes one store per request): the isolate and its context, each compiled module loaded into
// the isolate once, and one spare memory. Stores made on it with `Store::create(ThreadIsolate&,
// engine)` cost microseconds. It belongs to the thread that made it; drop its stores first.
class ThreadIsolate {
public:
    static Result<std::unique_ptr<ThreadIsolate>> create();
    // The calling thread's own, made on first use and kept until the thread ends.
    static Result<ThreadIsolate*> of_this_thread();
    // The same, or null when the thread has not made one.
    static ThreadIsolate* of_this_thread_if_made();
    ~ThreadIsolate();
    ThreadIsolate(const ThreadIsolate&) = delete;
    ThreadIsolate& operator=(const ThreadIsolate&) = delete;

    // Modules loaded into the isolate that someone still holds; a module released everywhere
    // else (a reloaded service's old one) is no longer counted nor kept.
    size_t loaded_modules();
    // Whether a zeroed memory waits for the next store.
    bool has_spare_memory() const;

    // Memories released stores left that only a full collection frees: an instance's own, a
    // pooled one a guest grew. A collection costs far more than a request, so a worker makes it
    // when no request waits; a store's release makes it only when far too many have piled up.
    uint32_t released_memories() const;
    void collect_released_memories();
    // Full (mark-compact) collections of the isolate so far, V8's own among them, and those a
    // store's release forced.
    uint64_t full_collections() const;
    uint64_t forced_collections() const;

    detail::IsolateCore& core() { return *m_core; }

private:
    ThreadIsolate() = default;
    std::unique_ptr<detail::IsolateCore, detail::IsolateCoreRelease> m_core;
};

}  // namespace quorvane::wasm
