#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorvane::core {

// A named thread that its owner joins: the destructor joins when still joinable, so declare a
// Thread after everything its body reads.
class Thread {
public:
    Thread();
    ~Thread();
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool joinable() const;
    // True once the body has returned (or ended by an exception), joined or not; false for a
    // Thread that never started. A supervisor reaps finished threads without blocking on the rest.
    bool finished() const;
    void join();
    void detach();
    const std::string& name() const;   // the full name, as logs show it

private:
    friend Result<Thread> spawn_thread(std::string name, std::function<void()> body);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Starts `body` on a new thread. The OS name is `name` cut to 15 bytes; the stack is
// RUST_MIN_STACK bytes when that is set to a number, else 2 MiB.
Result<Thread> spawn_thread(std::string name, std::function<void()> body);

// The stack size spawn_thread uses, read from the environment once.
size_t thread_stack_bytes();

// The full name of the calling thread as given to spawn_thread ("main" for the main thread once
// set_current_thread_name has been called there); empty when unnamed.
std::string_view current_thread_name();
void set_current_thread_name(std::string name);

}  // namespace quorvane::core
