/*
 * Pins the default service options and the helpers that turn raw option values into usable ones.
 * Out-of-range numbers are raised or clamped instead of refused, whereas a bad service name gives
 * an error that quotes it. The tables put cases on both sides of each limit, so moving a limit by
 * one shows up here.
 */
#include "services/service_options.h"

#include "support/test_support.h"

namespace quorvane::services {
namespace {

TEST(ServiceOptions, DefaultsRestartFiveTimesWithAThirtySecondCap) {
    ServiceOptions options;
    EXPECT_EQ(options.port, 8787);
    EXPECT_EQ(options.workers, 4u);
    EXPECT_EQ(options.request_timeout_secs, 30u);
    EXPECT_EQ(options.request_fuel, 250'000'000u);
    EXPECT_EQ(options.max_request_body_bytes, 4'194'304u);
    EXPECT_EQ(options.max_outbound_body_bytes, 4'194'304u);
    EXPECT_EQ(options.max_response_body_bytes, 67'108'864u);
    EXPECT_TRUE(options.env.empty());
    EXPECT_EQ(options.restart, RestartPolicy::restart(5, 30));
}

TEST(ServiceOptions, ZeroWorkersAndZeroTimeoutCountAsOne) {
    ServiceOptions options;
    options.workers = 0;
    options.request_timeout_secs = 0;
    EXPECT_EQ(worker_count(options), 1u);
    EXPECT_EQ(request_timeout(options), std::chrono::seconds(1));
    // The largest count must not wrap round to a short or negative duration when it becomes a
    // chrono value; more than a hundred years is enough to show that.
    options.request_timeout_secs = UINT64_MAX;
    EXPECT_GT(request_timeout(options), std::chrono::hours(24 * 365 * 100));
}

TEST(JobQueueCapacity, IsTwiceTheWorkersBetweenEightAndTenTwentyFour) {
    struct Case { uint32_t workers; size_t capacity; };
    // Doubling 4 gives exactly the floor of 8, 5 is the first count above it with 10, 512 reaches
    // the ceiling of 1024 and 600 would give 1200 but is held there.
    const Case cases[] = {{0, 8}, {1, 8}, {4, 8}, {5, 10}, {512, 1024}, {600, 1024}, {UINT32_MAX, 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workers);
        EXPECT_EQ(job_queue_capacity(c.workers), c.capacity);
    }
}

TEST(CheckServiceName, AcceptsOnlyPlainFolderNames) {
    struct Case { std::string name; bool ok; };
    // Length is accepted up to 64 bytes and refused at 65. Only "." and ".." are refused as dot
    // names, so "..." passes, while a separator, a space or a byte outside ASCII fails.
    const Case cases[] = {{"notes", true},      {"a.b-c_D9", true}, {std::string(64, 'x'), true},
                          {"", false},          {".", false},       {"..", false},
                          {"../x", false},      {"a/b", false},     {"a b", false},
                          {"caf\xc3\xa9", false}, {std::string(65, 'x'), false}, {"...", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = check_service_name(c.name);
        EXPECT_EQ(result.ok(), c.ok);
        if (!result.ok()) {
            EXPECT_EQ(result.error().message().rfind("invalid service name '", 0), 0u);
        }
    }
    EXPECT_EQ(check_service_name("../x").error().message(), "invalid service name '../x'");
}

}  // namespace
}  // namespace quorvane::services
