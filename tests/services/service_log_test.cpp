/*
 * Checks how the log bounds what it keeps: by line count, by bytes per line and by total bytes,
 * with the oldest lines going first. Lines are appended directly, through service_log or through
 * the push functions, and read back with last, oldest first, or newest, newest first. The limits
 * work together: a long line is cut before it counts towards the total, and its cut mark counts
 * too.
 */
#include "services/service_log.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "services/service_runtime.h"
#include "support/test_support.h"

namespace quorvane::services {
namespace {

TEST(ServiceLog, KeepsTheNewestThousandLines) {
    ServiceLog log;
    for (int i = 1; i <= 1001; ++i) log.append(fmt::format("line {}", i));
    EXPECT_EQ(log.size(), 1000u);
    EXPECT_EQ(log.last(1000).front(), "line 2");
    EXPECT_EQ(log.newest(2), (std::vector<std::string>{"line 1001", "line 1000"}));
}

TEST(ServiceLog, ReadsAtMostWhatItHolds) {
    ServiceLog log;
    for (std::string_view line : {"a", "", "c"}) log.append(std::string(line));
    EXPECT_EQ(log.last(50), (std::vector<std::string>{"a", "", "c"}));
    EXPECT_TRUE(log.last(0).empty());
    EXPECT_EQ(log.newest(50), (std::vector<std::string>{"c", "", "a"}));
}

TEST(ServiceLog, CutsLongLinesOnACharacterBoundaryWithAMark) {
    ServiceLog log;
    std::string line = "a" + std::string(ServiceLog::max_line_bytes, 'x');
    // The line is one byte over the limit, and the two-byte character fills its last two places.
    // Cutting at the limit would keep half of it, so the cut moves back one byte and the mark
    // reports 2 bytes dropped, not 1.
    line.replace(ServiceLog::max_line_bytes - 1, 2, "\xC3\xA9");  // straddles the cut
    log.append(line);
    const std::string just_fits(ServiceLog::max_line_bytes, 'y');
    log.append(just_fits);
    const std::vector<std::string> kept = log.last(2);
    EXPECT_EQ(kept[0], line.substr(0, ServiceLog::max_line_bytes - 1) + " [cut: 2 more bytes]");
    EXPECT_EQ(kept[1], just_fits);
}

TEST(ServiceLog, KeepsAtMostFourMebibytesOfTheNewestLines) {
    ServiceLog log;
    EXPECT_EQ(ServiceLog::max_held_bytes, 4u << 20);
    // Long lines, as a service that logs whole buffers writes them: each is cut, and the log
    // holds the newest that fit.
    const std::string huge(1u << 20, 'z');
    for (int i = 100; i < 200; ++i) log.append(fmt::format("{} {}", i, huge));
    EXPECT_LE(log.held_bytes(), ServiceLog::max_held_bytes);
    // Each line is "100 " and its like plus 1048576 bytes, 1048580 in all; 65536 are kept and
    // 983044 reported. With the 25-byte mark a line holds 65561 bytes, so 63 fit in 4194304;
    // without counting the mark it would be 64.
    const size_t per_line = ServiceLog::max_line_bytes + std::string_view(" [cut: 983044 more bytes]").size();
    EXPECT_EQ(log.size(), ServiceLog::max_held_bytes / per_line);
    EXPECT_TRUE(log.newest(1).front().starts_with("199 zzz"));
    for (int i = 0; i < 3; ++i) log.append("short");
    EXPECT_EQ(log.newest(4).back().substr(0, 4), "199 ") << "small lines push out only what they need";
}

TEST(ServiceLogFunction, RecordsDebugLinesWhateverTheFilter) {
    ServiceLog log;
    test::LogCapture capture;
    log::set_filter("info");
    service_log(ServiceLogLevel::Debug, log, "recv err: reset");
    service_log(ServiceLogLevel::Warn, log, "listening on 127.0.0.1:1 (2 workers)");
    EXPECT_EQ(log.last(5), (std::vector<std::string>{"recv err: reset", "listening on 127.0.0.1:1 (2 workers)"}));
    // The debug line is below the "info" filter, so it is absent here although the service's own
    // log above holds both.
    EXPECT_EQ(capture.messages({.target = "quorsvc"}), std::vector<std::string>{"listening on 127.0.0.1:1 (2 workers)"});
}

TEST(ServiceLogPush, AppendsToTheRequestsLog) {
    ServiceState state;
    // A state starts without a log, and pushing to it must do nothing rather than fail; the final
    // check shows the line is not kept for later either.
    ServiceLog::push(state, "no log: dropped");
    state.log = std::make_shared<ServiceLog>();
    ServiceLog::push(state, "one");
    ServiceLog::push_owned(state, std::string("two"));
    EXPECT_EQ(state.log->last(5), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace quorvane::services
