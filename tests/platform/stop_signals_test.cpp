/*
 * Checks that stop signals are counted, not merged: SIGTERM, SIGINT and SIGHUP raised before any
 * wait give three successful waits, and then none is left.
 */
#include "platform/stop_signals.h"

#include <csignal>

#include "support/test_support.h"

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(StopSignals, EachSignalIsCountedOnce) {
    ASSERT_OK(install_stop_signal_handlers());
    ASSERT_OK(install_stop_signal_handlers());  // a second install changes nothing
    // Running out of time gives false, not an error.
    EXPECT_FALSE(TRY_OR_FAIL(wait_for_stop_signal(10ms)));
    std::raise(SIGTERM);
    std::raise(SIGINT);
    std::raise(SIGHUP);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(TRY_OR_FAIL(wait_for_stop_signal(1s)));
    EXPECT_FALSE(TRY_OR_FAIL(wait_for_stop_signal(10ms)));
}

}  // namespace
}  // namespace quorvane::platform
