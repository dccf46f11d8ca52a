/*
 * Runs a function on a named POSIX thread and lets its owner join, detach or poll it. spawn_thread
 * packs the name, the body and a shared completion flag into a heap-allocated Start, which
 * thread_entry takes over on the new thread. The handle stays in the owner's Impl, so the flag is
 * the only object both sides share, and it outlives whichever side goes first.
 */
#include "core/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace quorvane::core {
namespace {

constexpr std::string_view log_target = "runtime::thread";
constexpr size_t default_stack_bytes = 2 * 1024 * 1024;
constexpr size_t os_thread_name_max_bytes = 15;  // Linux limit, without the terminator

thread_local std::string t_name;

struct Start {
    std::string name;
    std::function<void()> body;
    std::shared_ptr<std::atomic<bool>> finished;  // shared with the Thread's Impl
};

void* thread_entry(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    t_name = start->name;
    // The kernel refuses a longer name instead of cutting it: "runtime-supervisor" (18 bytes)
    // becomes "runtime-supervi".
    std::string os_name = start->name.substr(0, os_thread_name_max_bytes);
    // A name cut inside a UTF-8 sequence is still accepted by the kernel; it is only a label.
    pthread_setname_np(pthread_self(), os_name.c_str());
    // An exception leaving a thread's entry function would terminate the whole process, so it ends
    // here as a log line.
    try {
        start->body();
    } catch (const std::exception& e) {
        log::error(log_target, "thread {} ended by an exception: {}", start->name, e.what());
    } catch (...) {
        log::error(log_target, "thread {} ended by an unknown exception", start->name);
    }
    // Pairs with the acquire load in finished(): whoever reads true also sees everything the body
    // wrote.
    start->finished->store(true, std::memory_order_release);
    return nullptr;
}

}  // namespace

struct Thread::Impl {
    pthread_t handle{};
    std::string name;
    bool joinable = false;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

Thread::Thread() = default;

Thread::~Thread() {
    if (joinable()) join();
}
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // The thread held so far is joined first, since replacing m_impl discards its handle; this
        // blocks until that body ends.
        if (joinable()) join();
        m_impl = std::move(other.m_impl);
    }
    return *this;
}

bool Thread::joinable() const { return m_impl && m_impl->joinable; }

bool Thread::finished() const { return m_impl && m_impl->finished->load(std::memory_order_acquire); }

void Thread::join() {
    if (!joinable()) return;
    pthread_join(m_impl->handle, nullptr);
    m_impl->joinable = false;
}

void Thread::detach() {
    if (!joinable()) return;
    pthread_detach(m_impl->handle);
    m_impl->joinable = false;
}

const std::string& Thread::name() const {
    static const std::string empty;
    return m_impl ? m_impl->name : empty;
}

size_t thread_stack_bytes() {
    static const size_t bytes = [] {
        const char* value = std::getenv("RUST_MIN_STACK");
        if (!value || !*value) return default_stack_bytes;
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(value, &end, 10);
        // The whole value must be a positive decimal number: "4194304" gives 4 MiB, while "4M"
        // stops at the M and falls back to the default.
        if (errno != 0 || *end != '\0' || n == 0) return default_stack_bytes;
        return static_cast<size_t>(n);
    }();
    return bytes;
}

Result<Thread> spawn_thread(std::string name, std::function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A tiny setting such as 1 is raised to the smallest stack the system accepts.
    size_t stack = std::max<size_t>(thread_stack_bytes(), PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, stack);
    Thread thread;
    thread.m_impl = std::make_unique<Thread::Impl>();
    thread.m_impl->name = name;
    auto start = std::make_unique<Start>(Start{name, std::move(body), thread.m_impl->finished});
    int rc = pthread_create(&thread.m_impl->handle, &attr, thread_entry, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return Error::msg("spawning thread {}: {}", name, std::strerror(rc));
    // On failure above, `start` still owned the block and freed it. Here the new thread may
    // already have deleted it, so the pointer is only let go, never read.
    start.release();  // the thread owns it now
    thread.m_impl->joinable = true;
    return thread;
}

std::string_view current_thread_name() { return t_name; }
void set_current_thread_name(std::string name) {
    pthread_setname_np(pthread_self(), name.substr(0, os_thread_name_max_bytes).c_str());
    t_name = std::move(name);
}

}  // namespace quorvane::core
