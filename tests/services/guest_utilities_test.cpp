/*
 * Checks the logging, abort, random, clock and fixture calls offered to a guest, made directly on
 * a GuestState. Guest log text goes two ways: to lines held with the state, read through
 * g.lines(), and to the process log, read through LogCapture. The log filter outlives a test, so
 * the one that lowers it to trace sets it back to info at its end. Pointers that cannot be read
 * make log_str write nothing, while service_abort still writes its line with the text left empty.
 */
#include "services/guest_utilities.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/log.h"
#include "service_test_memory.h"

namespace quorvane::services {
namespace {

using test_memory::GuestState;

constexpr int32_t page = 65536;

// An AssemblyScript string: its byte length at ptr - 4, then UTF-16LE units.
int32_t put_as_string(GuestState& g, int32_t ptr, std::u16string_view text, int32_t extra_bytes = 0) {
    // The prefix counts bytes, not units: the 8 units of "src/a.ts" give 16, and one extra byte
    // makes it 17. The prefix sits in front of the text, so ptr must be at least 4.
    uint32_t bytes = uint32_t(text.size() * 2 + size_t(extra_bytes));
    std::memcpy(g.state.memory->data() + ptr - 4, &bytes, 4);
    std::memcpy(g.state.memory->data() + ptr, text.data(), text.size() * 2);
    return ptr;
}

TEST(LogStr, WritesTheLevelNameAndARecord) {
    GuestState g;
    test::LogCapture capture;
    // At trace the lowest level is captured too, so the number of records can be compared with the
    // number of lines.
    log::set_filter("trace");
    int32_t text = g.put(0, "hello");
    const std::pair<int32_t, std::string_view> levels[] = {{0, "TRACE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARN"},
                                                          {4, "ERROR"}, {7, "LOG"},   {-1, "LOG"}};
    for (auto [level, name] : levels) log_str(g.state, level, text, 5);
    // An empty text is still a message and gives "[INFO] " with its trailing space.
    log_str(g.state, 2, text, 0);
    log_str(g.state, 2, g.put(16, "\xFF"), 1);      // not UTF-8: nothing at all
    log_str(g.state, 2, page - 2, 5);               // out of memory: nothing
    std::vector<std::string> want;
    for (auto [level, name] : levels) want.push_back(fmt::format("[{}] hello", name));
    want.push_back("[INFO] ");
    EXPECT_EQ(g.lines(), want);
    auto records = capture.messages({.target = "quorsvc::guest"});
    EXPECT_EQ(records.size(), want.size());
    // One call has level 4. The other two records come from the unknown levels 7 and -1, which are
    // named LOG but recorded as errors.
    EXPECT_EQ(capture.messages({.level = log::Level::Error, .target = "quorsvc::guest"}).size(), 3u);
    log::set_filter("info");
}

TEST(LogStr, EscapesGuestTextInTheProcessLog) {
    GuestState g;
    test::LogCapture capture;
    log_str(g.state, 4, g.put(0, "a\nb"), 3);
    EXPECT_EQ(g.lines().back(), "[ERROR] a\nb");
    // The guest's own line keeps the raw line feed. The process log shows it as \x0a, so guest
    // text cannot begin a new line there.
    EXPECT_EQ(capture.count("a\nb"), 0u);
    EXPECT_EQ(capture.count("a\\x0ab"), 1u) << capture.all();
}

TEST(LogI32, ReachesTheRingUnderAnInfoFilter) {
    GuestState g;
    // The line is marked debug, yet a filter that stops at info does not keep it from the guest's
    // lines.
    log::set_filter("info");
    service_log_i32(g.state, -3);
    EXPECT_EQ(g.lines(), std::vector<std::string>{"[debug] log_i32 -3"});
}

TEST(ServiceAbort, ReadsAssemblyScriptStringsOrLeavesThemEmpty) {
    GuestState g;
    // The lone surrogate D800 has no UTF-8 form and comes out as U+FFFD, bytes EF BF BD, instead
    // of spoiling the whole message.
    int32_t msg = put_as_string(g, 100, u"boom \xD800!");
    int32_t file = put_as_string(g, 200, u"src/a.ts", 1);  // an odd length loses its last byte
    service_abort(g.state, msg, file, 7, -2);
    // The length is read from ptr - 4, so pointers 1 and -8 would both start before memory.
    service_abort(g.state, 1, -8, 12, 3);
    service_abort(g.state, 4, page + 10, 12, 3);
    put_as_string(g, page - 8, u"ab");
    // This overwrites the prefix of the string just put at page - 8 with FFFFFFFF. The text itself
    // is in memory, so only the length can make it unreadable.
    std::memset(g.state.memory->data() + page - 12, 0xff, 4);  // a length past memory
    service_abort(g.state, page - 8, 0, 1, 1);
    std::vector<std::string> want = {"AS abort: boom \xEF\xBF\xBD! (src/a.ts:7:-2)", "AS abort:  (:12:3)",
                                     "AS abort:  (:12:3)", "AS abort:  (:1:1)"};
    EXPECT_EQ(g.lines(), want);
    log_str(g.state, 2, g.put(0, "after"), 5);
    EXPECT_EQ(g.lines().back(), "[INFO] after");
}

TEST(RandomBytes, FillsAtMostSixtyFourKibibytes) {
    // With two pages, 65537 bytes would fit in memory, so the -1 below comes from the size limit
    // and not from the range check.
    GuestState g(2);
    auto* base = g.state.memory->data();
    EXPECT_EQ(service_random_bytes(g.state, 0, 65536), 65536);
    size_t nonzero = 0;
    for (int i = 0; i < 65536; ++i) nonzero += base[i] != 0;
    // About one random byte in 256 is zero, so some 65280 nonzero bytes are expected and 60000
    // leaves ample room for chance.
    EXPECT_GT(nonzero, 60000u);
    // Zeroed so that the loop at the end can tell whether a refused call wrote here.
    std::memset(base + page, 0, 16);
    EXPECT_EQ(service_random_bytes(g.state, page, 65537), -1);
    EXPECT_EQ(service_random_bytes(g.state, 0, 0), 0);
    EXPECT_EQ(service_random_bytes(g.state, -1, 4), -1);
    EXPECT_EQ(service_random_bytes(g.state, 2 * page - 2, 4), -1);
    EXPECT_EQ(service_random_bytes(g.state, 0, -1), -1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(base[page + i], 0) << i;
    g.state.memory.reset();
    // Asking for no bytes gives 0 when there is memory but -1 when there is none.
    EXPECT_EQ(service_random_bytes(g.state, 0, 0), -1);
}

TEST(Utilities, FixtureFlagAndClock) {
    GuestState g;
    EXPECT_EQ(is_fixture(g.state), 0);
    g.state.fixture = true;
    EXPECT_EQ(is_fixture(g.state), 1);
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    int64_t now = time_now_ms(g.state);
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The bounds are inclusive because all three readings are in whole milliseconds and may well
    // be equal.
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace quorvane::services
