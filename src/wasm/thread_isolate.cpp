#include "wasm/thread_isolate.h"

#include <cassert>

#include "wasm/store_private.h"

namespace quorvane::wasm {

Result<std::unique_ptr<ThreadIsolate>> ThreadIsolate::create() {
    std::unique_ptr<ThreadIsolate> thread(new ThreadIsolate());
    thread->m_core = TRY(detail::make_isolate_core());
    return thread;
}

namespace {
std::unique_ptr<ThreadIsolate>& own_of_this_thread() {
    thread_local std::unique_ptr<ThreadIsolate> own;
    return own;
}
}  // namespace

Result<ThreadIsolate*> ThreadIsolate::of_this_thread() {
    auto& own = own_of_this_thread();
    if (!own) own = TRY(create());
    return own.get();
}

ThreadIsolate* ThreadIsolate::of_this_thread_if_made() { return own_of_this_thread().get(); }

ThreadIsolate::~ThreadIsolate() {
    // A store still alive would keep objects of an isolate that is about to go.
    assert(!m_core || detail::live_stores(*m_core) == 0);
}

size_t ThreadIsolate::loaded_modules() { return detail::loaded_modules(*m_core); }

bool ThreadIsolate::has_spare_memory() const { return detail::has_spare_memory(*m_core); }

uint32_t ThreadIsolate::released_memories() const { return detail::released_memories(*m_core); }

void ThreadIsolate::collect_released_memories() { detail::collect_released_memories(*m_core); }

uint64_t ThreadIsolate::full_collections() const { return detail::full_collections(*m_core); }

uint64_t ThreadIsolate::forced_collections() const { return detail::forced_collections(*m_core); }

}  // namespace quorvane::wasm
