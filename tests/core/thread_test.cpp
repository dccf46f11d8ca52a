/*
 * Checks a thread wrapper that gives each thread a full name and a set stack size, joins on
 * destruction and reports when the body has ended. The bodies write to locals captured by
 * reference, so the tests read those locals only after the join.
 */
#include "core/thread.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

namespace quorvane::core {
namespace {

TEST(SpawnThread, NamesTheThreadAndCutsTheOsName) {
    std::string os_name, full_name;
    auto thread = TRY_OR_FAIL(spawn_thread("quorvane-texture-loader-3", [&] {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        os_name = buf;
        full_name = std::string(current_thread_name());
    }));
    EXPECT_EQ(thread.name(), "quorvane-texture-loader-3");
    thread.join();
    // Linux limits a thread name to 15 characters plus the terminator, so the system sees a cut
    // name while the full one stays available inside the thread.
    EXPECT_EQ(os_name, "quorvane-textur");
    EXPECT_EQ(full_name, "quorvane-texture-loader-3");
}

TEST(SpawnThread, GivesTheConfiguredStack) {
    size_t stack = 0;
    auto thread = TRY_OR_FAIL(spawn_thread("stack", [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }));
    thread.join();
    EXPECT_GE(stack, thread_stack_bytes());
}

TEST(SpawnThread, DestructorJoins) {
    std::atomic<bool> ran{false};
    {
        auto thread = TRY_OR_FAIL(spawn_thread("joiner", [&] { ran = true; }));
    }
    // Reading the flag right after the scope is sound only because the destructor waited for the
    // body.
    EXPECT_TRUE(ran);
}

TEST(SpawnThread, FinishedTurnsTrueOnceTheBodyReturns) {
    std::atomic<bool> release{false};
    auto thread = TRY_OR_FAIL(spawn_thread("finisher", [&] {
        while (!release) std::this_thread::yield();
    }));
    // The body spins until release is set, so it cannot have ended yet.
    EXPECT_FALSE(thread.finished());
    release = true;
    while (!thread.finished()) std::this_thread::yield();
    // Finishing and joining are separate: a finished thread still has to be joined.
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_TRUE(thread.finished());
    EXPECT_FALSE(Thread().finished());
}

TEST(SpawnThread, ABodyEndedByAnExceptionCountsAsFinished) {
    // An exception that leaves a thread's function terminates the program, so the wrapper has to
    // catch it for this test to get as far as the join.
    auto thread = TRY_OR_FAIL(spawn_thread("thrower", [] { throw std::runtime_error("boom"); }));
    thread.join();
    EXPECT_TRUE(thread.finished());
}

}  // namespace
}  // namespace quorvane::core
