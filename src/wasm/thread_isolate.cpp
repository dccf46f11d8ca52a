#include "wasm/thread_isolate.h"

#include <cassert>

#include "wasm/store_private.h"

namespace quorvane::wasm {

Result<std::unique_ptr<ThreadIsolate>> ThreadIsolate::create() {
    std::unique_ptr<ThreadIsolate> thread(new ThreadIsolate());
    thread->m_core = TRY(detail::make_isolate_core());
    return thread;
}

Result<ThreadIsolate*> ThreadIsolate::of_this_thread() {
    thread_local std::unique_ptr<ThreadIsolate> own;
    if (!own) own = TRY(create());
    return own.get();
}

ThreadIsolate::~ThreadIsolate() {
    // A store still alive would keep objects of an isolate that is about to go.
    assert(!m_core || detail::live_stores(*m_core) == 0);
}

size_t ThreadIsolate::loaded_modules() { return detail::loaded_modules(*m_core); }

bool ThreadIsolate::has_spare_memory() const { return detail::has_spare_memory(*m_core); }

}  // namespace quorvane::wasm
