/*
 * Tests one isolate that serves several stores in turn or side by side, and what it keeps between
 * them: host functions, a spare memory and loaded modules. The fixture builds an isolate, an
 * engine, a module compiled on that engine and a linker with one host function. Tests then create
 * stores on the isolate, often in an inner block, because the end of the block destroys the store
 * and hands its memory back. What the isolate reports after that is what gets checked.
 */
#include "wasm/thread_isolate.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "wasm/linker.h"

namespace quorvane::wasm {
namespace {

class ThreadIsolateTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_thread = TRY_OR_FAIL(ThreadIsolate::create());
        m_engine = TRY_OR_FAIL(make_engine(FuelMetering::Off));
        m_module = TRY_OR_FAIL(module_from_bytes(m_engine, test::read_bytes(test::fixture("wasm/engine_host_calls.wasm")),
                                                 "host calls"));
        m_linker = std::make_unique<Linker>(m_engine);
        // Each call adds the calling store's factor times the instance number plus one.
        ASSERT_OK(m_linker->func_wrap("env", "nop", [](Caller& c, int32_t acc, int32_t) {
            return acc + *c.data<int32_t>() * int32_t(c.instance().id() + 1);
        }));
    }
    // Declared first and so destroyed last, after the linker, module and engine.
    std::unique_ptr<ThreadIsolate> m_thread;
    std::shared_ptr<Engine> m_engine;
    std::shared_ptr<Module> m_module;
    std::unique_ptr<Linker> m_linker;
};

// Host functions made once for the isolate still answer to the store whose guest calls them.
TEST_F(ThreadIsolateTest, SharedHostFunctionsKnowTheirCaller) {
    // The stores hold only pointers to these, so they are declared before the stores and outlive
    // them.
    int32_t a_factor = 10, b_factor = 1000;
    auto a = TRY_OR_FAIL(Store::create(*m_thread, m_engine));
    auto b = TRY_OR_FAIL(Store::create(*m_thread, m_engine));
    a->set_data(&a_factor);
    b->set_data(&b_factor);
    auto in_a = TRY_OR_FAIL(m_linker->instantiate(*a, *m_module));
    auto in_b = TRY_OR_FAIL(m_linker->instantiate(*b, *m_module));
    // Instance numbers count per store: in_a and in_b are both 0, this one is 1. With factor 10 it
    // adds 20 on each of the three host calls, hence 60.
    auto second_in_a = TRY_OR_FAIL(m_linker->instantiate(*a, *m_module));
    auto call = [](const Instance& i) { return TRY_OR_FAIL(TRY_OR_FAIL(i.get_typed_func<int32_t(int32_t)>("call_host")).call(3)); };
    // The second round calls each store again after the others have run, so a caller remembered
    // from an earlier call would give a wrong sum.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(call(in_a), 30);
        EXPECT_EQ(call(in_b), 3000);
        EXPECT_EQ(call(second_in_a), 60);
    }
}

TEST_F(ThreadIsolateTest, PooledMemoryComesBackZeroedUnlessGrown) {
    {
        auto store = TRY_OR_FAIL(Store::create(*m_thread, m_engine));
        Memory m = TRY_OR_FAIL(store->pooled_memory(2, 8));
        EXPECT_EQ(m.pages(), 2u);
        m.data()[100] = 7;
    }
    EXPECT_TRUE(m_thread->has_spare_memory());
    {
        auto store = TRY_OR_FAIL(Store::create(*m_thread, m_engine));
        Memory m = TRY_OR_FAIL(store->pooled_memory(2, 8));
        EXPECT_FALSE(m_thread->has_spare_memory());
        EXPECT_EQ(m.data()[100], 0);
        // Growing takes the memory from 2 to 3 pages, and the isolate does not keep a grown memory
        // as its spare.
        ASSERT_OK(m.grow(1));
    }
    EXPECT_FALSE(m_thread->has_spare_memory());
    {
        auto store = TRY_OR_FAIL(Store::create(*m_thread, m_engine));
        static_cast<void>(TRY_OR_FAIL(store->pooled_memory(2, 8)));
    }
    ASSERT_TRUE(m_thread->has_spare_memory());
    {
        // A spare of another size is no use to this store and is dropped.
        auto store = TRY_OR_FAIL(Store::create(*m_thread, m_engine));
        Memory m = TRY_OR_FAIL(store->pooled_memory(3, std::nullopt));
        EXPECT_EQ(m.pages(), 3u);
        EXPECT_FALSE(m.maximum_pages());
    }
    EXPECT_TRUE(m_thread->has_spare_memory());
}

// A service's memory is megabytes of which a request touches a few pages; whatever it wrote,
// wherever, the next store finds zeros.
TEST_F(ThreadIsolateTest, LargePooledMemoryComesBackZeroedWhereverWritten) {
    constexpr uint64_t pages = 40;
    const uint64_t bytes = pages * wasm_page_bytes;
    // Includes both ends, the middle and both sides of a 4096-byte boundary. Each offset is also
    // mirrored from the end, so 0 pairs with the last byte.
    const uint64_t offsets[] = {0, 1, 4095, 4096, wasm_page_bytes * 7 + 13, bytes / 2, bytes - 4097, bytes - 1};
    for (uint64_t offset : offsets) {
        SCOPED_TRACE(offset);
        {
            auto store = TRY_OR_FAIL(Store::create(*m_thread, m_engine));
            Memory m = TRY_OR_FAIL(store->pooled_memory(pages, pages));
            m.data()[offset] = 0x5A;
            m.data()[bytes - 1 - offset] = 0xA5;
        }
        ASSERT_TRUE(m_thread->has_spare_memory());
        auto store = TRY_OR_FAIL(Store::create(*m_thread, m_engine));
        Memory m = TRY_OR_FAIL(store->pooled_memory(pages, pages));
        std::span<const uint8_t> all = m.span();
        // Counts zeros over the whole memory, so one leftover byte anywhere fails.
        EXPECT_EQ(std::count(all.begin(), all.end(), 0), static_cast<std::ptrdiff_t>(bytes));
    }
}

TEST_F(ThreadIsolateTest, OwnsEachModuleObjectOnce) {
    int32_t factor = 1;
    for (int i = 0; i < 3; ++i) {
        auto store = TRY_OR_FAIL(Store::create(*m_thread, m_engine));
        store->set_data(&factor);
        static_cast<void>(TRY_OR_FAIL(m_linker->instantiate(*store, *m_module)));
    }
    EXPECT_EQ(m_thread->loaded_modules(), 1u);
    // The stores are gone by now, so dropping this handle must empty the isolate's count even
    // though the engine and linker still live.
    m_module.reset();
    EXPECT_EQ(m_thread->loaded_modules(), 0u);
}

}  // namespace
}  // namespace quorvane::wasm
