#include "wasm/thread_isolate.h"

#include <cassert>

#include "wasm/store_private.h"

namespace quorvane::wasm {
namespace {
// What a short store leaves in the isolate (its instance, exports, import objects) is dead by the
// next store, so a young generation of this size holds a request's objects many times over.
// V8's own limit (three semi-spaces of up to 16 MiB) is reached under a steady stream of
// requests and then kept, about 48 MiB an isolate, for the same throughput. Much smaller, and
// scavenges come so often that objects of the last few requests are promoted and the old
// generation grows between its collections by more than the young one saved.
constexpr size_t short_store_young_generation_bytes = size_t{6} << 20;
}  // namespace

Result<std::unique_ptr<ThreadIsolate>> ThreadIsolate::create() {
    std::unique_ptr<ThreadIsolate> thread(new ThreadIsolate());
    thread->m_core = TRY(detail::make_isolate_core(short_store_young_generation_bytes));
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
