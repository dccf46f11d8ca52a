/*
 * Drives the basic env functions (random bytes, seed, frame timing, logging, abort and the desktop
 * stubs) through a fixture wasm module, so that arguments and results cross the real guest
 * boundary. The fixture builds state, store and instance in start(), which a test may call again
 * for a fresh set. Tests then look at guest memory, the host state or captured log lines for the
 * effect.
 */
#include "host/basic_functions.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "core/log.h"
#include "host/env_imports.h"
#include "host/host_state.h"
#include "support/test_support.h"
#include "wasm/linker.h"

namespace quorvane::host {
namespace {

using test::LogCapture;

// A mod that calls the basic functions, alone in a store whose data is a host state.
class BasicFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    // Can be called repeatedly. The instance and store are dropped before m_state is replaced,
    // because the store holds a plain pointer to the old state.
    void start() {
        m_instance.reset();
        m_store.reset();
        m_state = TRY_OR_FAIL(HostState::create(m_dir.path() / "mods", "k", std::nullopt));
        auto engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
        m_store = TRY_OR_FAIL(wasm::Store::create(engine));
        m_store->set_data(m_state.get());
        std::ifstream in(test::fixture("host/mod_basic.wasm"), std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto module = TRY_OR_FAIL(wasm::module_from_bytes(engine, bytes, "mod wasm"));
        wasm::Linker linker(engine);
        ASSERT_OK(link_env_imports(linker));
        m_instance = TRY_OR_FAIL(linker.instantiate(*m_store, *module));
        m_memory = TRY_OR_FAIL(m_instance->get_memory("memory"));
    }
    // The caller spells out the wasm signature as Sig; a missing export or a trap fails the test
    // through TRY_OR_FAIL.
    template <typename Sig, typename... A>
    auto call(std::string_view name, A... args) {
        auto f = TRY_OR_FAIL(m_instance->get_typed_func<Sig>(name));
        return TRY_OR_FAIL(f.call(args...));
    }
    // Fetched anew at each use, since start() replaces the memory and a wasm memory that grows may
    // move.
    uint8_t* mem() { return m_memory->data(); }

    test::TempDir m_dir;
    std::unique_ptr<HostState> m_state;
    std::unique_ptr<wasm::Store> m_store;
    std::optional<wasm::Instance> m_instance;
    std::optional<wasm::Memory> m_memory;
};

TEST_F(BasicFunctionsTest, RandomBytesChecksLengthAndRange) {
    constexpr int32_t size = 2 * 65536;
    struct Case {
        int32_t ptr, len, result;
    };
    // A call may ask for at most 65536 bytes. The range may end exactly at the end of memory, so
    // zero bytes at size succeed, but a start of size + 1 or -4 fails even with length zero.
    const Case cases[] = {
        {0, 65536, 0}, {100, 65537, -1}, {size, 0, 0},       {-4, 0, -1},  {16, -1, -1},
        {size - 16, 16, 0}, {size - 16, 17, -1}, {size + 1, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ptr << "+" << c.len);
        std::memset(mem(), 0xAB, size);
        // The extra parentheses keep the commas in the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ((call<int32_t(int32_t, int32_t)>("call_random_bytes", c.ptr, c.len)), c.result);
        size_t changed = 0;
        for (int32_t i = 0; i < size; ++i) changed += mem()[i] != 0xAB;
        // A refused call must leave the whole memory as it was, with no partial fill.
        if (c.result != 0 || c.len == 0) {
            EXPECT_EQ(changed, 0u);
        } else {
            // Random bytes equal to 0xAB by chance: about one in 256.
            EXPECT_GT(changed, static_cast<size_t>(c.len) / 2);
        }
    }
}

TEST_F(BasicFunctionsTest, SeedFollowsThePinnedClockAndRandomBytesDoNot) {
    setenv("QUORVANE_VIRTUAL_CLOCK", "16667:1500000", 1);
    // The clock setting is read during start(), so the variable can be unset straight after. The
    // seed is then 1500000 microseconds given as seconds, 1.5.
    start();
    unsetenv("QUORVANE_VIRTUAL_CLOCK");
    EXPECT_EQ(call<double()>("call_seed"), 1.5);
    ASSERT_EQ((call<int32_t(int32_t, int32_t)>("call_random_bytes", 0, 32)), 0);
    // Copied out because the next start() replaces the memory that mem() points into.
    std::vector<uint8_t> first(mem(), mem() + 32);
    start();
    ASSERT_EQ((call<int32_t(int32_t, int32_t)>("call_random_bytes", 0, 32)), 0);
    EXPECT_FALSE(std::equal(first.begin(), first.end(), mem()));
}

TEST_F(BasicFunctionsTest, SeedIsWallClockSecondsWhenNotPinned) {
    double s = call<double()>("call_seed");
    // Read after the seed, so the seed can't be later than now. A seed in milliseconds would fail
    // this upper bound.
    auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(s, 1.7e9);
    EXPECT_LE(s, now);
}

TEST_F(BasicFunctionsTest, FrameBeginAndFrameReuse) {
    m_state->frame_delta_us = 12345;
    EXPECT_EQ(call<int64_t()>("call_frame_begin"), 12345);
    // Asking again in the same frame gives the same delta; reading does not use it up.
    EXPECT_EQ(call<int64_t()>("call_frame_begin"), 12345);
    EXPECT_FALSE(m_state->frame_reuse_requested);
    call<void()>("call_frame_reuse");
    EXPECT_TRUE(m_state->frame_reuse_requested);
}

TEST_F(BasicFunctionsTest, LogI32KeepsTheSign) {
    LogCapture logs;
    call<void(int32_t)>("call_log_i32", -5);
    EXPECT_EQ(logs.count_exact("[wasm] -5"), 1u);
    log::set_filter("warn");
    call<void(int32_t)>("call_log_i32", 6);
    // The filter outlives the test, so it is put back to info before the check.
    log::set_filter("info");
    EXPECT_EQ(logs.count_exact("[wasm] 6"), 0u);
}

TEST_F(BasicFunctionsTest, AbortLogsPlaceholdersAndReturns) {
    LogCapture logs;
    // "hi" as an AssemblyScript string: u32 byte length at ptr - 4, then UTF-16LE.
    const uint8_t as_string[] = {4, 0, 0, 0, 'h', 0, 'i', 0};
    // Placed at 96 so that the length fills bytes 96 to 99 and the text starts at 100, the pointer
    // passed to abort. The message pointer 0 has no string and is logged as <null:0>.
    std::memcpy(mem() + 96, as_string, sizeof as_string);
    call<void(int32_t, int32_t, int32_t, int32_t)>("call_abort", 0, 100, 3, -7);
    EXPECT_EQ(logs.count_exact("wasm abort: <null:0> (hi:3:-7)"), 1u);
}

TEST_F(BasicFunctionsTest, DesktopStubsGiveTheirFixedAnswers) {
    std::memset(mem() + 200, 0x5A, 16);
    EXPECT_EQ((call<int32_t(int32_t, int32_t, int32_t, int32_t)>("call_url_param", 0, 4, 200, 16)), -1);
    // On -1 the output buffer must stay untouched.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(mem()[200 + i], 0x5A);
    EXPECT_EQ(call<int32_t()>("call_poll_focus"), -1);
    EXPECT_EQ(call<int32_t()>("call_is_web"), 0);
}

TEST(RandomBytes, WithoutMemoryFails) {
    // Without a memory even a request for zero bytes fails, though with one it would succeed.
    EXPECT_EQ(random_bytes(std::nullopt, 0, 0), -1);
    EXPECT_EQ(random_bytes(std::nullopt, 0, 70000), -1);
}

}  // namespace
}  // namespace quorvane::host
