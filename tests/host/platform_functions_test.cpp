/*
 * Runs the functions a host offers to its guest, with a plain byte vector as the guest's memory.
 * Pointers and lengths arrive as signed 32-bit numbers, so the tests try values on both sides of
 * the bounds and then read the memory back to see what was written. Clock, window metrics, paste
 * queue and clipboard are passed in as arguments, which lets a test set them directly. The TZ
 * variable, the log filter and one haptic queue are shared by the whole process, so the tests that
 * change them also reset them.
 */
#include "host/platform_functions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "test_support.h"
#include "host/guest_memory_map.h"

namespace quorvane::host {
namespace {

using namespace env_body;

constexpr int32_t out_at = 0x2000;

// One page of guest memory.
struct Memory {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(65536, 0);
    std::span<uint8_t> span() { return bytes; }
    // Copying with memcpy allows any offset, aligned or not. There is no bounds check, so the
    // caller must keep offset + sizeof(T) within the page.
    template <typename T>
    T at(size_t offset) const {
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    // Returns the length in the type the guest calls take, ready to pass on. A literal given as
    // text ends at its first NUL unless it is written with the sv suffix.
    int32_t put(int32_t offset, std::string_view text) {
        std::memcpy(bytes.data() + offset, text.data(), text.size());
        return int32_t(text.size());
    }
};

// Lets records of every level through while it lives; "info" again afterwards.
struct TraceLogging {
    TraceLogging() { log::set_filter("trace"); }
    ~TraceLogging() { log::set_filter("info"); }
    // A copy would reset the filter when it is destroyed, while the first object still relies on
    // it.
    TraceLogging(const TraceLogging&) = delete;
    TraceLogging& operator=(const TraceLogging&) = delete;
};

// Builds the expected values. timegm reads the fields as UTC whatever TZ says, so the results do
// not depend on the zone the fixture sets. struct tm counts years from 1900 and months from 0,
// hence the two subtractions.
int64_t utc_ms(int year, int month, int day, int hour, int minute) {
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    return int64_t(timegm(&fields)) * 1000;
}

// Local-time tests run in Berlin: one-hour jumps at 02:00 on the last Sundays of March and
// October.
class BerlinTime : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value is copied into a string because setenv may invalidate the pointer getenv
        // returned. An empty optional records that TZ was not set at all, which TearDown restores
        // with unsetenv.
        if (const char* tz = getenv("TZ")) m_old_tz = tz;
        setenv("TZ", "Europe/Berlin", 1);
        // The C library keeps its own zone data, so it has to be told to read TZ again after each
        // change.
        tzset();
    }
    void TearDown() override {
        if (m_old_tz)
            setenv("TZ", m_old_tz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<int64_t> epoch_ms(const GuestClock& clock, int32_t y, int32_t mo, int32_t d, int32_t h = 0,
                                    int32_t mi = 0, int32_t s = 0, int32_t ms = 0) {
        // The record is read only after a result of 1. On a refusal out_at may still hold the
        // instant of an earlier call, which must not pass for a new one.
        if (local_datetime_epoch_ms(clock, m_memory.span(), y, mo, d, h, mi, s, ms, out_at) != 1) return std::nullopt;
        return m_memory.at<int64_t>(out_at);
    }
    std::optional<std::string> m_old_tz;
    Memory m_memory;
    // The default clock follows the wall clock and the local zone; the pinned one stands at a
    // fixed microsecond count and works in UTC.
    GuestClock m_local{};
    GuestClock m_pinned{true, 0};
};

TEST_F(BerlinTime, LocalFieldsBecomeInstants) {
    struct Case {
        const char* name;
        int32_t y, mo, d, h, mi;
        int64_t want;
    };
    // Berlin is one hour ahead of UTC in winter and two in summer. In the spring gap 02:30 does
    // not exist and counts as 03:30 summer time, which is 01:30 UTC. In autumn 02:30 happens at
    // 00:30 and again at 01:30 UTC, and the first is taken. Fields out of range carry over: day 0
    // of March 2024 is 29 February, whose local midnight is 23:00 UTC on the 28th.
    const Case cases[] = {
        {"winter", 2024, 1, 15, 12, 0, utc_ms(2024, 1, 15, 11, 0)},
        {"summer", 2024, 7, 1, 12, 0, utc_ms(2024, 7, 1, 10, 0)},
        {"spring gap moves on by the jump", 2024, 3, 31, 2, 30, utc_ms(2024, 3, 31, 1, 30)},
        {"gap start", 2024, 3, 31, 2, 0, utc_ms(2024, 3, 31, 1, 0)},
        {"autumn overlap takes the earlier", 2024, 10, 27, 2, 30, utc_ms(2024, 10, 27, 0, 30)},
        {"month 13 is next January", 2024, 13, 1, 0, 0, utc_ms(2024, 12, 31, 23, 0)},
        {"month 0 is last December", 2024, 0, 1, 0, 0, utc_ms(2023, 11, 30, 23, 0)},
        {"two-digit year", 99, 1, 1, 0, 0, utc_ms(1998, 12, 31, 23, 0)},
        {"day 0 is the end of February", 2024, 3, 0, 0, 0, utc_ms(2024, 2, 28, 23, 0)},
        {"hour 25 is the next day", 2024, 1, 1, 25, 0, utc_ms(2024, 1, 2, 0, 0)},
        {"negative minutes", 2024, 1, 1, 0, -30, utc_ms(2023, 12, 31, 22, 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(epoch_ms(m_local, c.y, c.mo, c.d, c.h, c.mi), c.want);
    }
    // One second and 250 milliseconds add 1,250 to the instant.
    EXPECT_EQ(epoch_ms(m_local, 2024, 7, 1, 12, 0, 1, 250), utc_ms(2024, 7, 1, 10, 0) + 1250);
}

TEST_F(BerlinTime, PinnedClockReadsFieldsAsUtc) {
    EXPECT_EQ(epoch_ms(m_pinned, 1970, 1, 1), 0);
    EXPECT_EQ(epoch_ms(m_pinned, 1970, 1, 1, 0, 0, 0, 1500), 1500);
    // This local time falls in Berlin's spring gap, yet it stays 02:30 because a pinned clock
    // ignores the zone.
    EXPECT_EQ(epoch_ms(m_pinned, 2024, 3, 31, 2, 30), utc_ms(2024, 3, 31, 2, 30));
    // One millisecond before the epoch is a valid result of -1, so success has to be read from the
    // return value and not from the sign of the instant.
    EXPECT_EQ(epoch_ms(m_pinned, 1969, 12, 31, 23, 59, 59, 999), -1);
}

TEST_F(BerlinTime, YearsOutsideTheCalendarGiveZero) {
    struct Case {
        const char* name;
        int32_t y, mo, d, h;
        bool ok;
    };
    // The year limit applies after the carry: month 13 of 9999 is January 10000, and hour 24 on
    // its last day crosses over too, while hour 23 still fits. The INT32_MAX rows need arithmetic
    // wide enough not to wrap back into the valid years.
    const Case cases[] = {
        {"year 10000", 10000, 1, 1, 0, false},
        {"month 13 of 9999", 9999, 13, 1, 0, false},
        {"last hour of 9999", 9999, 12, 31, 23, true},
        {"day past 9999", 9999, 12, 31, 24, false},
        {"year -9999", -9999, 1, 1, 0, true},
        {"year -10000", -10000, 1, 1, 0, false},
        {"huge month", 2024, INT32_MAX, 1, 0, false},
        {"huge day", 2024, 1, INT32_MAX, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(epoch_ms(m_pinned, c.y, c.mo, c.d, c.h).has_value(), c.ok);
    }
}

TEST_F(BerlinTime, RecordsOutsideMemoryAreNotWritten) {
    const int32_t size = int32_t(m_memory.bytes.size());
    // At size - 7 one byte of the eight-byte instant would fall outside, so the whole write is
    // refused.
    for (int32_t ptr : {-1, size - 7, size}) {
        SCOPED_TRACE(ptr);
        EXPECT_EQ(local_datetime_epoch_ms(m_local, m_memory.span(), 2024, 1, 1, 0, 0, 0, 0, ptr), 0);
        EXPECT_EQ(local_datetime(m_local, m_memory.span(), ptr), 0);
    }
    EXPECT_EQ(local_datetime_epoch_ms(m_local, m_memory.span(), 2024, 1, 1, 0, 0, 0, 0, size - 8), 1);
    // Six 32-bit fields take 24 bytes, so this is the last position that fits. It also covers the
    // eight bytes written just before.
    EXPECT_EQ(local_datetime(m_pinned, m_memory.span(), size - 24), 1);
    // Outside those last 24 bytes the page must still be zero, which shows that the refused calls
    // wrote nothing there.
    EXPECT_EQ(std::count(m_memory.bytes.begin(), m_memory.bytes.end() - 24, 0), size - 24);
}

TEST_F(BerlinTime, LocalDatetimeFields) {
    // The record is six 32-bit integers in a row: year, month, day, hour, minute, second.
    auto fields = [&](const GuestClock& clock) {
        EXPECT_EQ(local_datetime(clock, m_memory.span(), out_at), 1);
        std::vector<int32_t> out;
        for (int i = 0; i < 6; ++i) out.push_back(m_memory.at<int32_t>(out_at + i * 4));
        return out;
    };
    struct Case {
        const char* name;
        int64_t virtual_us;
        std::vector<int32_t> want;
    };
    // Time is in microseconds and rounds down, so -1 belongs to 23:59:59 of the day before, not to
    // second 0. The extra 999,999 stay within second 0 for the same reason. A time past the
    // calendar gives the epoch's fields, and the call still returns 1.
    const Case cases[] = {
        {"epoch", 0, {1970, 1, 1, 0, 0, 0}},
        {"before the epoch", -1, {1969, 12, 31, 23, 59, 59}},
        {"spring gap instant, as UTC", utc_ms(2024, 3, 31, 2, 30) * 1000 + 999'999, {2024, 3, 31, 2, 30, 0}},
        {"beyond the calendar", std::numeric_limits<int64_t>::max(), {1970, 1, 1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fields(GuestClock{true, c.virtual_us}), c.want);
    }
    auto now = fields(m_local);
    EXPECT_GE(now[0], 2024);
    EXPECT_TRUE(now[1] >= 1 && now[1] <= 12 && now[2] >= 1 && now[2] <= 31 && now[3] <= 23);
}

TEST(TimeNowMicros, PinnedOrWallClock) {
    EXPECT_EQ(time_now_micros(GuestClock{true, 0}), 0);
    EXPECT_EQ(time_now_micros(GuestClock{true, -5}), -5);
    // A default clock gives real time in microseconds; the bound lies in November 2023, so the
    // machine's clock must be set later than that.
    EXPECT_GT(time_now_micros(GuestClock{}), int64_t{1'700'000'000} * 1'000'000);
}

TEST(GuestLog, LevelsTextAndEscaping) {
    Memory memory;
    // Without this the trace and debug records could be filtered out before the capture sees them.
    TraceLogging trace;
    struct Case {
        int32_t level;
        log::Level want;
    };
    // Levels 0 to 4 run from trace to error. Numbers outside that range, such as 7 and -1, are
    // logged as errors and not dropped.
    const Case cases[] = {{0, log::Level::Trace}, {1, log::Level::Debug}, {2, log::Level::Info},
                          {3, log::Level::Warn},  {4, log::Level::Error}, {7, log::Level::Error},
                          {-1, log::Level::Error}};
    int32_t len = memory.put(0x100, "hello");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        test::LogCapture capture;
        guest_log(memory.span(), c.level, 0x100, len);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{
                                       fmt::format("{} runtime::wasm_imports [guest] hello", log::level_name(c.want))});
    }
    {
        test::LogCapture capture;
        // Each of these logs nothing: a length of zero, a negative pointer, two bytes starting at
        // the last one of the page, and a memory of no size.
        guest_log(memory.span(), 2, 0x100, 0);
        guest_log(memory.span(), 2, -1, 5);
        guest_log(memory.span(), 2, 0xFFFF, 2);
        guest_log({}, 2, 0, 1);
        EXPECT_TRUE(capture.lines().empty());
    }

    // A mod cannot start a forged line of its own.
    test::LogCapture capture;
    len = memory.put(0x200, "a\n[0 ERROR runtime] forged\xff");
    guest_log(memory.span(), 2, 0x200, len);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].find('\n'), std::string::npos);
    // The newline appears as the four visible characters \x0a, so the text after it stays on the
    // same log line.
    EXPECT_NE(messages[0].find("a\\x0a[0 ERROR"), std::string::npos);
}

TEST(GuestRequests, QuitAndReturnToMenuSetTheirFlags) {
    TraceLogging trace;
    test::LogCapture capture;
    bool quit = false, menu = false;
    host_quit(quit);
    // Asking twice leaves the flag set but logs again, which makes three messages with the menu
    // request.
    host_quit(quit);
    host_return_to_menu(menu);
    EXPECT_TRUE(quit);
    EXPECT_TRUE(menu);
    const auto lines = capture.lines();
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 3u);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(messages[0], "guest requested quit");
    EXPECT_EQ(messages[2], "guest requested return to games menu");
    EXPECT_TRUE(lines[2].starts_with("INFO ")) << lines[2];
}

TEST(WindowSize, WritesTheRecordWhenItFits) {
    Memory memory;
    window_size(WindowMetrics{1920, 1080, 1.5f}, memory.span(), out_at);
    EXPECT_EQ(memory.at<uint32_t>(out_at), 1920u);
    EXPECT_EQ(memory.at<uint32_t>(out_at + 4), 1080u);
    EXPECT_EQ(memory.at<float>(out_at + 8), 1.5f);
    Memory untouched;
    window_size(WindowMetrics{}, untouched.span(), -4);
    // The record is two 32-bit sizes and a float, 12 bytes in all. Only 11 remain here, and
    // nothing may be written, not even the part that fits.
    window_size(WindowMetrics{}, untouched.span(), 65536 - 11);
    EXPECT_EQ(std::count(untouched.bytes.begin(), untouched.bytes.end(), 0), 65536);
}

TEST(HostPlatform, DesktopUnlessForced) {
    EXPECT_EQ(host_platform(std::nullopt), 0);
    EXPECT_EQ(host_platform(3u), 3);
}

TEST(HostActivity, TransitionsAndForeground) {
    // The result is the counter doubled, plus 1 when all three flags are true: 2 gives 5, or 4 if
    // any flag is false. The doubling wraps at 32 bits, so 0x7FFFFFFF gives 0xFFFFFFFF, which
    // reads as -1 when signed.
    EXPECT_EQ(host_activity(ActivityState{2, true, true, true}), 5);
    EXPECT_EQ(host_activity(ActivityState{2, false, true, true}), 4);
    EXPECT_EQ(host_activity(ActivityState{2, true, false, true}), 4);
    EXPECT_EQ(host_activity(ActivityState{2, true, true, false}), 4);
    EXPECT_EQ(host_activity(ActivityState{0x7FFF'FFFF, true, true, true}), -1);
    EXPECT_EQ(host_activity(ActivityState{0xFFFF'FFFF, false, true, true}), -2);
}

struct TestPaste {
    std::string mod_name;
    std::string text;
};

TEST(HostPasteRead, TakesAPasteWholeOrKeepsIt) {
    Memory memory;
    std::deque<TestPaste> queue{{"a", "0123456789"}};
    // Too small a buffer returns the needed size as a negative number, so the guest can try again
    // with 10 bytes. A destination outside the memory returns INT32_MIN instead. Both leave the
    // paste queued; an empty queue returns 0.
    EXPECT_EQ(host_paste_read(queue, "a", memory.span(), out_at, 4), -10);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(host_paste_read(queue, "a", memory.span(), -1, 10), INT32_MIN);
    EXPECT_EQ(host_paste_read(queue, "a", memory.span(), 65536 - 9, 10), INT32_MIN);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(host_paste_read(queue, "a", memory.span(), out_at, 10), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&memory.bytes[out_at]), 10), "0123456789");
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(host_paste_read(queue, "a", memory.span(), out_at, 10), 0);
}

TEST(HostPasteRead, PastesOfAnotherModAreDiscarded) {
    Memory memory;
    std::deque<TestPaste> queue{{"a", "for a"}, {"a", "again a"}, {"b", "for b"}};
    // The two pastes for "a" are removed on the way to the one for "b", even though this read
    // fails for lack of room. The paste for "b" stays and is delivered by the next call.
    EXPECT_EQ(host_paste_read(queue, "b", memory.span(), out_at, 2), -5);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front().text, "for b");
    EXPECT_EQ(host_paste_read(queue, "b", memory.span(), out_at, 64), 5);
    // The oldest paste comes first.
    std::deque<TestPaste> two{{"a", "first"}, {"a", "second"}};
    EXPECT_EQ(host_paste_read(two, "a", memory.span(), out_at, 64), 5);
    EXPECT_EQ(host_paste_read(two, "a", memory.span(), out_at, 64), 6);
}

TEST(HostPasteRead, RecordsWithoutAModNameGoToTheActiveMod) {
    // This record has no mod_name member, so host_paste_read must compile without one and then
    // hand the paste to whichever mod asks.
    struct Untagged {
        std::string text;
    };
    Memory memory;
    std::deque<Untagged> queue{{"xy"}};
    EXPECT_EQ(host_paste_read(queue, "any", memory.span(), out_at, 2), 2);
}

TEST(InputSnapshot, CopiesTheInputBlock) {
    Memory memory;
    const float x = 12.5f, y = -3.0f, wheel = 2.0f;
    std::memcpy(&memory.bytes[0x00], &x, 4);
    std::memcpy(&memory.bytes[0x04], &y, 4);
    for (int i = 0; i < 32; ++i) memory.bytes[0x08 + i] = uint8_t(i + 1);
    std::memcpy(&memory.bytes[guest_memory::wheel_address], &wheel, 4);
    // A filler other than zero shows two things: that a refused call leaves the record alone, and
    // that the zero word at offset 40 is really written.
    std::memset(&memory.bytes[out_at], 0xEE, 48);

    EXPECT_EQ(input_snapshot(memory.span(), out_at, 47), 0);
    EXPECT_EQ(memory.bytes[out_at], 0xEE);
    // The 48 bytes hold the 32 input bytes first, then x, y, a zero word and the wheel, so the
    // order differs from the source, where x and y lead.
    EXPECT_EQ(input_snapshot(memory.span(), out_at, 48), 48);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(memory.bytes[out_at + i], uint8_t(i + 1));
    EXPECT_EQ(memory.at<float>(out_at + 32), x);
    EXPECT_EQ(memory.at<float>(out_at + 36), y);
    EXPECT_EQ(memory.at<uint32_t>(out_at + 40), 0u);
    EXPECT_EQ(memory.at<float>(out_at + 44), wheel);

    EXPECT_EQ(input_snapshot(memory.span(), 65536 - 47, 48), 48);  // reported, not written
    // The first input byte is 1, so a zero here proves that no part of the record was copied.
    EXPECT_EQ(memory.bytes[65536 - 47], 0);
    EXPECT_EQ(input_snapshot(memory.span(), -1, 48), 48);  // 4 GiB - 1: past the memory too
    EXPECT_EQ(input_snapshot(memory.span(), out_at, -1), 0);
    // A full page reports 48 even for a record past its end, but a memory of just 43 bytes gives
    // 0.
    std::vector<uint8_t> small(43, 0);
    EXPECT_EQ(input_snapshot(small, 0, 48), 0);
}

TEST(XrHapticPulse, ClampsAndCapsTheQueue) {
    HapticPulses pulses;
    bool session = false;
    const std::function<bool()> active = [&] { return session; };
    xr_haptic_pulse(active, pulses, 0, 0.5f, 100);
    EXPECT_TRUE(pulses.snapshot().empty());  // no session

    session = true;
    // Intensity is held to 0 to 1 and duration to 0 to 2,000 ms, with NaN becoming 0. Hands other
    // than 0 and 1 are ignored, so three of these five calls are queued.
    xr_haptic_pulse(active, pulses, 0, 3.0f, 5000);
    xr_haptic_pulse(active, pulses, 1, -1.0f, -5);
    xr_haptic_pulse(active, pulses, 1, std::nanf(""), 0);
    xr_haptic_pulse(active, pulses, 2, 0.5f, 100);
    xr_haptic_pulse(active, pulses, -1, 0.5f, 100);
    auto queued = pulses.snapshot();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].hand, 0u);
    EXPECT_EQ(queued[0].intensity, 1.0f);
    EXPECT_EQ(queued[0].millis, 2000);
    EXPECT_EQ(queued[1].intensity, 0.0f);
    EXPECT_EQ(queued[1].millis, 0);
    EXPECT_EQ(queued[2].intensity, 0.0f);

    // A full queue refuses new pulses and keeps the old ones. The duration doubles as an index
    // that shows which calls got in.
    for (int i = 0; i < 20; ++i) xr_haptic_pulse(active, pulses, 0, 0.25f, i);
    queued = pulses.take();
    ASSERT_EQ(queued.size(), max_haptic_pulses);
    EXPECT_EQ(queued.back().millis, 12);  // 3 earlier + 13 of the 20; the rest were dropped
    EXPECT_TRUE(pulses.snapshot().empty());
}

TEST(XrHapticPulse, ProcessWideQueueFollowsTheSessionQuery) {
    // This queue outlives the test, so it is cleared before and after, and the query is removed
    // again for the tests that follow.
    haptic_pulses().clear();
    xr_haptic_pulse(0, 1.0f, 10);
    EXPECT_TRUE(haptic_pulses().snapshot().empty());  // no XR state installed
    set_xr_session_query([] { return true; });
    xr_haptic_pulse(1, 0.5f, 10);
    set_xr_session_query(nullptr);
    // Removing the query does not discard a pulse that is already queued.
    ASSERT_EQ(haptic_pulses().snapshot().size(), 1u);
    EXPECT_EQ(haptic_pulses().snapshot()[0].hand, 1u);
    haptic_pulses().clear();
}

class ClipboardFunctions : public ::testing::Test {
protected:
    Memory m_memory;
    platform::MemoryClipboard m_clipboard;
    std::string clipboard() { return TRY_OR_FAIL(m_clipboard.text()); }
};

TEST_F(ClipboardFunctions, ShareTextLimitsAndRefusals) {
    // Text of exactly the limit is accepted. It then serves as the known content that the refused
    // calls below must not replace.
    std::string full(max_share_text_bytes, 'a');
    int32_t len = m_memory.put(0x100, full);
    EXPECT_EQ(share_text(m_clipboard, m_memory.span(), 0x100, len), 1);
    EXPECT_EQ(clipboard(), full);

    using namespace std::string_view_literals;
    struct Case {
        const char* name;
        int32_t ptr, len;
        std::string_view bytes;
    };
    const Case cases[] = {
        {"16,385 bytes", 0x100, int32_t(max_share_text_bytes) + 1, ""},
        {"empty", 0x100, 0, ""},
        {"negative length", 0x100, -1, ""},
        {"negative pointer", -1, 1, ""},
        {"past the end", 65536 - 1, 2, ""},
        {"NUL byte", 0x8000, 3, "a\0b"sv},
        {"invalid UTF-8", 0x8000, 2, "\xff\x41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows without bytes reuse what is in memory. The others write at 0x8000, beyond the end
        // of the long text, which stops at 0x4100.
        if (!c.bytes.empty()) m_memory.put(c.ptr, c.bytes);
        EXPECT_EQ(share_text(m_clipboard, m_memory.span(), c.ptr, c.len), 0);
        EXPECT_EQ(clipboard(), full);
    }
    len = m_memory.put(0x9000, "h\xc3\xa9");
    EXPECT_EQ(share_text(m_clipboard, m_memory.span(), 0x9000, len), 1);
    EXPECT_EQ(clipboard(), "h\xc3\xa9");
}

TEST_F(ClipboardFunctions, ClipboardWriteTextReplacesInvalidUtf8) {
    // The literal is split because a hex escape takes in every hex digit after it, and A is one.
    // Where share_text refuses invalid UTF-8, this call replaces the bad byte with U+FFFD, the
    // three bytes EF BF BD.
    int32_t len = m_memory.put(0x100, "\xff" "A");
    EXPECT_EQ(clipboard_write_text(m_clipboard, m_memory.span(), 0x100, len), 1);
    EXPECT_EQ(clipboard(), "\xef\xbf\xbd" "A");
    EXPECT_EQ(clipboard_write_text(m_clipboard, m_memory.span(), 0x100, 0), 0);
    EXPECT_EQ(clipboard_write_text(m_clipboard, m_memory.span(), -1, 2), 0);
    EXPECT_EQ(clipboard_write_text(m_clipboard, m_memory.span(), 0x100, -1), 0);
    EXPECT_EQ(clipboard(), "\xef\xbf\xbd" "A");
}

TEST_F(ClipboardFunctions, UnavailableClipboardWarns) {
    TraceLogging trace;
    test::LogCapture capture;
    m_clipboard.set_unavailable("clipboard held by another program");
    // The text itself is valid, so both zeros below come from the clipboard's failure, and each
    // call logs one warning with the clipboard's own reason.
    int32_t len = m_memory.put(0x100, "text");
    EXPECT_EQ(share_text(m_clipboard, m_memory.span(), 0x100, len), 0);
    EXPECT_EQ(clipboard_write_text(m_clipboard, m_memory.span(), 0x100, len), 0);
    const auto lines = capture.lines();
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("WARN ")) << lines[0];
    EXPECT_EQ(messages[0], "share_text clipboard fallback: clipboard held by another program");
    EXPECT_EQ(messages[1], "clipboard_write_text: clipboard held by another program");
}

}  // namespace
}  // namespace quorvane::host
