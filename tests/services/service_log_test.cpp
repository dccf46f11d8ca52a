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

TEST(ServiceLog, CutsLongLinesOnACharacterBoundary) {
    ServiceLog log;
    std::string line = "a" + std::string(ServiceLog::max_line_bytes, 'x');
    line.replace(ServiceLog::max_line_bytes - 1, 2, "\xC3\xA9");  // straddles the cut
    log.append(line);
    std::string kept = log.last(1).front();
    EXPECT_EQ(kept.size(), ServiceLog::max_line_bytes - 1);
    EXPECT_EQ(kept, line.substr(0, ServiceLog::max_line_bytes - 1));
}

TEST(ServiceLogFunction, RecordsDebugLinesWhateverTheFilter) {
    ServiceLog log;
    test::LogCapture capture;
    log::set_filter("info");
    service_log(ServiceLogLevel::Debug, log, "recv err: reset");
    service_log(ServiceLogLevel::Warn, log, "listening on 127.0.0.1:1 (2 workers)");
    EXPECT_EQ(log.last(5), (std::vector<std::string>{"recv err: reset", "listening on 127.0.0.1:1 (2 workers)"}));
    EXPECT_EQ(capture.messages({.target = "quorsvc"}), std::vector<std::string>{"listening on 127.0.0.1:1 (2 workers)"});
}

TEST(ServiceLogPush, AppendsToTheRequestsLog) {
    ServiceState state;
    ServiceLog::push(state, "no log: dropped");
    state.log = std::make_shared<ServiceLog>();
    ServiceLog::push(state, "one");
    ServiceLog::push_owned(state, std::string("two"));
    EXPECT_EQ(state.log->last(5), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace quorvane::services
