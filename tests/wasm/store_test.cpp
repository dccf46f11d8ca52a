/*
 * Runs small guest modules in a store and checks what the host gets back: results, error texts,
 * trap kinds, fuel left, memory contents and counts of live instances. The usual path is that a
 * Linker is given host functions, memories or whole instances under import names, instantiate
 * binds a loaded module into a store, and typed or checked handles taken from the instance make
 * the calls. Imports have to be defined before the module that needs them is instantiated, and a
 * test that needs other engine settings calls use_engine before it builds its linker. A failure is
 * followed in many tests by a plain call with a known answer, which shows that the store or
 * instance survived it. The later tests turn to state shared between calls, stores and threads:
 * interrupts, time limits, open call scopes, isolates left entered, and instances released while
 * others still import from them.
 */
#include "wasm/store.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "core/thread.h"
#include "support/test_support.h"
#include "wasm/wasm_test_fixture.h"
#include "wasm/instance.h"
#include "wasm/linker.h"
#include "wasm/store_private.h"

namespace quorvane::wasm {
namespace {

class StoreTest : public test_fixture::WasmTest {
protected:
    // The trap fixture, whose call_host export calls env.fail: a failure for 0, else its argument.
    Result<Instance> instantiate_traps(Linker& linker) {
        // The lambda returns a Result, so the host function can fail without throwing. Zero is the
        // one argument that fails: call_host(0) comes back as this error, while call_host(9) hands
        // 9 back through the guest. TRY leaves early if the definition itself is refused.
        TRY(linker.func_wrap("env", "fail", [](Caller&, int32_t v) -> Result<int32_t> {
            if (v == 0) return Error::msg("guest asked for failure");
            return v;
        }));
        return linker.instantiate(*m_store, *load("engine_traps"));
    }
};

// Goes through the checked call, which takes a vector of Val, because the exports in the table
// differ in their parameters. A single instance serves the whole table, so a row that left damage
// behind would show up in the rows after it.
TEST_F(StoreTest, EveryTrapIsAnErrorAndTheInstanceStaysUsable) {
    Linker linker(m_engine);
    auto instance = TRY_OR_FAIL(instantiate_traps(linker));
    auto add = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t, int32_t)>("add"));
    struct Case {
        std::string_view export_name;
        std::vector<Val> args;
        std::string_view message;
        // Empty for the row where the host function returns an error: that failure stops the guest
        // too, but it is not a wasm trap and so has no kind.
        std::optional<TrapKind> kind;
    };
    // The div export appears twice because signed division has two ways to trap: 1 / 0 has no
    // result, and INT32_MIN / -1 would be 2147483648, one more than an int32_t can hold.
    const Case cases[] = {
        {"unreachable", {}, "wasm trap: unreachable", TrapKind::Unreachable},
        {"oob", {}, "wasm trap: memory access out of bounds", TrapKind::MemoryOutOfBounds},
        {"recurse", {Val(0)}, "wasm trap: Maximum call stack size exceeded", TrapKind::StackOverflow},
        {"div", {Val(1), Val(0)}, "wasm trap: divide by zero", TrapKind::DivideByZero},
        {"div", {Val(INT32_MIN), Val(-1)}, "wasm trap: divide result unrepresentable", TrapKind::IntegerOverflow},
        {"bad_indirect", {}, "wasm trap: null function or function signature mismatch", TrapKind::IndirectCallMismatch},
        {"table_oob", {}, "wasm trap: table index is out of bounds", TrapKind::TableOutOfBounds},
        {"call_host", {Val(0)}, "guest asked for failure", std::nullopt},
    };
    for (const auto& c : cases) {
        // The message is part of the trace because the export name alone would not tell the two
        // div rows apart.
        SCOPED_TRACE(fmt::format("{} {}", c.export_name, c.message));
        auto f = TRY_OR_FAIL(instance.get_func(c.export_name));
        auto r = f.call(c.args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().root_cause(), c.message);
        EXPECT_EQ(trap_kind(r.error()), c.kind);
        EXPECT_FALSE(is_out_of_fuel(r.error()));
        // Asked after each failure, on a handle taken before the first one: neither the instance
        // nor an existing handle may be spoiled by a trap, stack overflow included.
        EXPECT_EQ(TRY_OR_FAIL(add.call(2, 3)), 5);
    }
    // The same export that failed in the last row now succeeds with a non-zero argument, so the
    // earlier host error has left nothing behind on the way through the host function.
    auto f = TRY_OR_FAIL(instance.get_func("call_host"));
    EXPECT_EQ(std::get<int32_t>(TRY_OR_FAIL(f.call(std::vector<Val>{Val(9)}))[0]), 9);
}

// Typed calls take a shorter road than checked ones when nothing watches or meters them; a
// failure on it must read the same.
TEST_F(StoreTest, TypedCallsFailAsCheckedCallsDo) {
    Linker linker(m_engine);
    auto instance = TRY_OR_FAIL(instantiate_traps(linker));
    auto add = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t, int32_t)>("add"));
    // Both helpers look the export up again at each use, so a handle is also obtained from an
    // instance that has already trapped.
    auto unary = [&](std::string_view name) { return TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>(name)); };
    auto nullary = [&](std::string_view name) { return TRY_OR_FAIL(instance.get_typed_func<int32_t()>(name)); };
    auto unreachable = TRY_OR_FAIL(instance.get_typed_func<void()>("unreachable"));
    auto div = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t, int32_t)>("div"));
    struct Case {
        std::string_view what;
        // Hides the differing signatures of the typed handles behind one type, so that calls
        // returning nothing and calls returning an int32_t fit in the same table. The lambdas hold
        // the handles by reference, which works because the handles are declared earlier in this
        // scope and outlive the table.
        std::function<Result<void>()> call;
        std::string_view message;
    };
    // Throws away the value and keeps the error, turning any typed result into Result<void>. The
    // error is moved out unchanged, so the text compared below is the one the typed call produced.
    auto drop = [](auto r) -> Result<void> {
        if (!r.ok()) return std::move(r).error();
        return ok();
    };
    const Case cases[] = {
        {"unreachable", [&] { return unreachable.call(); }, "wasm trap: unreachable"},
        {"oob", [&] { return drop(nullary("oob").call()); }, "wasm trap: memory access out of bounds"},
        {"recurse", [&] { return drop(unary("recurse").call(0)); }, "wasm trap: Maximum call stack size exceeded"},
        {"div", [&] { return drop(div.call(1, 0)); }, "wasm trap: divide by zero"},
        {"bad_indirect", [&] { return drop(nullary("bad_indirect").call()); },
         "wasm trap: null function or function signature mismatch"},
        {"call_host", [&] { return drop(unary("call_host").call(0)); }, "guest asked for failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = c.call();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().root_cause(), c.message);
        EXPECT_EQ(TRY_OR_FAIL(add.call(2, 3)), 5);
        // Besides add, which stays inside the guest, this crosses into the host and back after
        // each failure. It uses 6 because the host function fails for 0.
        EXPECT_EQ(TRY_OR_FAIL(unary("call_host").call(6)), 6);
    }
}

TEST_F(StoreTest, AThrowingHostFunctionTrapsTheGuestInsteadOfCrashing) {
    Linker linker(m_engine);
    // The lambda returns a bare int32_t, so an exception is its one way to report failure. It has
    // to be caught before it unwinds through guest frames; the exception's text then follows a
    // fixed prefix in the error the caller gets.
    ASSERT_OK(linker.func_wrap("env", "fail", [](Caller&, int32_t) -> int32_t { throw std::runtime_error("boom"); }));
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_traps")));
    auto call = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("call_host"));
    auto r = call.call(1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().root_cause(), "host function failed: boom");
    // 1 + 1 = 2 from the same instance shows that the exception ended that one call and not the
    // instance.
    EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t, int32_t)>("add")).call(1, 1)), 2);
}

// Two instances of one module share their code and the host function but not their memory. The
// host function must therefore find the memory through its Caller; anything remembered per module
// or per linker would mix the two up.
TEST_F(StoreTest, EachInstanceSeesItsOwnMemoryInHostCalls) {
    auto module = load("engine_own_memory");
    Linker linker(m_engine);
    // The failure codes are negative so that they cannot be mistaken for 111, 222 or 333, the
    // values the guests are asked to report.
    ASSERT_OK(linker.func_wrap("env", "report", [](Caller& c, int32_t ptr) -> int32_t {
        auto memory = c.memory();
        // What instantiation recorded is the same memory as the look-up finds.
        auto own = c.own_memory();
        if (!own || own->data() != memory->data()) return -2;
        if (!memory || uint64_t(ptr) + 4 > memory->size()) return -1;
        int32_t v;
        // Copying the bytes out avoids reading through an int32_t pointer, which would need the
        // guest's address to be suitably aligned.
        std::memcpy(&v, memory->data() + ptr, 4);
        return v;
    }));
    auto a = TRY_OR_FAIL(linker.instantiate(*m_store, *module));
    auto b = TRY_OR_FAIL(linker.instantiate(*m_store, *module));
    auto run_a = TRY_OR_FAIL(a.get_typed_func<int32_t(int32_t)>("run"));
    auto run_b = TRY_OR_FAIL(b.get_typed_func<int32_t(int32_t)>("run"));
    EXPECT_EQ(TRY_OR_FAIL(run_a.call(111)), 111);
    EXPECT_EQ(TRY_OR_FAIL(run_b.call(222)), 222);
    // Going back to the first instance after the second has run catches a caller that is bound to
    // whichever instance was made last. Its new value, 333, also rules out an old result being
    // read again.
    EXPECT_EQ(TRY_OR_FAIL(run_a.call(333)), 333);
    auto mem_a = TRY_OR_FAIL(a.get_memory("memory"));
    auto mem_b = TRY_OR_FAIL(b.get_memory("memory"));
    EXPECT_NE(mem_a.data(), mem_b.data());
}

// One memory is made by the host and imported by three modules, so a write by one of them or by
// the host is visible to the others without copying.
TEST_F(StoreTest, ThreeInstancesShareAHostMemoryAndImportEachOther) {
    auto shared = TRY_OR_FAIL(m_store->create_memory(1, 8));
    // This is a separate step from define_memory below. Here the store learns which memory to
    // offer a host function whose caller exports none; define_memory is what lets the guests
    // import it.
    m_store->set_shared_memory(shared);
    Linker linker(m_engine);
    ASSERT_OK(linker.define_memory("env", "memory", shared));
    ASSERT_OK(linker.func_wrap("env", "peek", [](Caller& c, int32_t addr) -> int32_t {
        auto memory = c.memory();  // this module exports no memory: the shared one
        if (c.own_memory()) return -2;  // which is never its own
        // The sign is tested before the widening because a negative address becomes a huge
        // unsigned number: uint64_t(-1) + 4 wraps round to 3, which would pass the size check. For
        // a non-negative address the 64-bit sum cannot overflow, so the last four bytes of the
        // memory are still readable and one byte further is not.
        if (!memory || addr < 0 || uint64_t(addr) + 4 > memory->size()) return -1;
        int32_t v;
        std::memcpy(&v, memory->data() + addr, 4);
        return v;
    }));
    auto a = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_shared_a")));
    // Has to come before the next instantiation: it puts the exports of the first instance under
    // the name the second module imports them by.
    ASSERT_OK(linker.define_instance("moda", a));
    auto b = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_shared_b")));
    auto c = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_shared_c")));

    // The value is followed through all parties: a_set(41) leaves 41 at address 16, b_get answers
    // 42, one more than what was stored, and peek_at(16) still reads 41 through the host. Then
    // poke(16, 7) writes from the third module and a_get sees 7 in the first.
    TRY_OR_FAIL(TRY_OR_FAIL(a.get_typed_func<void(int32_t)>("a_set")).call(41));
    EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(b.get_typed_func<int32_t()>("b_get")).call()), 42);
    EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(c.get_typed_func<int32_t(int32_t)>("peek_at")).call(16)), 41);
    TRY_OR_FAIL(TRY_OR_FAIL(c.get_typed_func<void(int32_t, int32_t)>("poke")).call(16, 7));
    EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(a.get_typed_func<int32_t()>("a_get")).call()), 7);
    int32_t host_view;
    // Reads address 16 directly from the host's handle, with no guest or Caller involved, to show
    // that the handle looks at the same bytes.
    std::memcpy(&host_view, shared.data() + 16, 4);
    EXPECT_EQ(host_view, 7);
}

// Grows one memory by turns from the guest and from the host, and after each step checks the size
// from the other side. Neither side may hold on to a size or base address from before the growth.
TEST_F(StoreTest, GrowthOfTheSharedMemoryIsSeenByTheHost) {
    auto shared = TRY_OR_FAIL(m_store->create_memory(1, 4));
    Linker linker(m_engine);
    ASSERT_OK(linker.define_memory("env", "memory", shared));
    auto a = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_shared_a")));
    ASSERT_OK(linker.define_instance("moda", a));
    auto b = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_shared_b")));
    auto grow = TRY_OR_FAIL(b.get_typed_func<int32_t(int32_t)>("grow"));
    auto size = TRY_OR_FAIL(b.get_typed_func<int32_t()>("size"));

    // Growing returns the page count from before: the guest goes from 1 to 2 pages and gets 1,
    // then the host goes from 2 to 3 and gets 2.
    EXPECT_EQ(TRY_OR_FAIL(grow.call(1)), 1);
    EXPECT_EQ(shared.size(), 2 * wasm_page_bytes);
    EXPECT_EQ(TRY_OR_FAIL(shared.grow(1)), 2u);
    EXPECT_EQ(shared.pages(), 3u);
    EXPECT_EQ(TRY_OR_FAIL(size.call()), 3);
    // The base address is asked for again here instead of being kept from before the growth. With
    // 65536-byte pages the index is 3 * 65536 - 1 = 196607, which lies in the page that was added
    // last.
    shared.data()[3 * wasm_page_bytes - 1] = 0x5A;  // the last byte is writable after growth

    // Five more pages would make 8 where the maximum is 4. The guest is told with -1 and does not
    // trap, the host gets an error, and the size stays at 3 pages in both cases.
    EXPECT_EQ(TRY_OR_FAIL(grow.call(5)), -1);  // past the maximum
    auto too_far = shared.grow(5);
    ASSERT_FALSE(too_far.ok());
    EXPECT_EQ(shared.pages(), 3u);
}

// A typed handle is checked once, when it is taken, and three different refusals have their own
// text: wrong signature, no such export, and an export that is not a function.
TEST_F(StoreTest, TypedExportsCheckTheirSignature) {
    Linker linker(m_engine);
    ASSERT_OK(linker.func_wrap("env", "twice64", [](Caller&, int64_t v) { return v * 2; }));
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_values")));
    auto wrong = instance.get_typed_func<int32_t(int32_t)>("echo64");
    ASSERT_FALSE(wrong.ok());
    // The expected text is built with to_string, so the test fixes the order and meaning of the
    // two signatures without fixing how a signature is spelled.
    FuncType expected{{ValType::I32}, {ValType::I32}}, actual{{ValType::I64}, {ValType::I64}};
    EXPECT_EQ(wrong.error().message(), fmt::format("type mismatch for export 'echo64': expected {}, found {}",
                                                   expected.to_string(), actual.to_string()));
    auto missing = instance.get_typed_func<void()>("nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "export 'nope' not found");
    auto not_func = instance.get_typed_func<int32_t()>("counter");
    ASSERT_FALSE(not_func.ok());
    EXPECT_EQ(not_func.error().message(), "export 'counter' is a global, not a function");
}

TEST_F(StoreTest, PassesEveryValueTypeBothWays) {
    Linker linker(m_engine);
    ASSERT_OK(linker.func_wrap("env", "twice64", [](Caller&, int64_t v) { return v * 2; }));
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_values")));
    auto echo = TRY_OR_FAIL(instance.get_typed_func<int64_t(int64_t)>("echo64"));
    // These values expose a detour through a narrower type. 2^61 + 3 has more significant bits
    // than a double can hold, so the 3 would be lost on the way. INT64_MIN / 2 doubles to exactly
    // INT64_MIN, the lowest value reachable without overflow.
    for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1} << 52, (int64_t{1} << 61) + 3, INT64_MIN / 2}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(TRY_OR_FAIL(echo.call(v)), v * 2);
    }
    auto mixed = TRY_OR_FAIL(instance.get_typed_func<double(int32_t, int64_t, float, double)>("mixed"));
    // 1 + 2 + 0.5 + 0.25 = 3.75. The fractions are powers of two, exact in both float and double,
    // so a wrong sum means a misplaced or misread argument and not rounding.
    EXPECT_DOUBLE_EQ(TRY_OR_FAIL(mixed.call(1, 2, 0.5f, 0.25)), 3.75);

    // Eighteen parameters cycling through the four number types are more than common calling
    // conventions hold in registers, so some of them travel on the stack and must be laid out as
    // the guest expects.
    auto wide = TRY_OR_FAIL(instance.get_typed_func<double(int32_t, int64_t, float, double, int32_t, int64_t, float,
                                                          double, int32_t, int64_t, float, double, int32_t, int64_t,
                                                          float, double, int32_t, int64_t)>("wide"));
    EXPECT_DOUBLE_EQ(TRY_OR_FAIL(wide.call(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16.5, 17, 18)), 33.5);

    auto pair = TRY_OR_FAIL(instance.get_func("pair"));
    // Two results of different types come back in declaration order, 21 as an i32 and 42 as an
    // i64; std::get throws if an element holds another type.
    auto results = TRY_OR_FAIL(pair.call(std::vector<Val>{Val(21)}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(std::get<int32_t>(results[0]), 21);
    EXPECT_EQ(std::get<int64_t>(results[1]), 42);

    // The value 1 would fit an i32, yet it is refused because it is held as an int64_t: checked
    // calls compare types and do not convert.
    auto bad_arg = pair.call(std::vector<Val>{Val(int64_t{1})});
    ASSERT_FALSE(bad_arg.ok());
}

// A host function may instantiate into the store whose guest called it (a mod loaded from a
// console command); the call that is running still reads its own result afterwards.
TEST_F(StoreTest, AnInstantiationDuringACallLeavesTheCallsResultIntact) {
    // Loaded once, outside the host function, so that each guest call repeats the instantiation
    // and not the loading.
    auto loop = load("engine_loop");
    Linker linker(m_engine);
    ASSERT_OK(linker.func_wrap("env", "twice64", [&](Caller& caller, int64_t v) -> Result<int64_t> {
        // Each round uses a new linker without imports and drops the instance handle at once. TRY
        // turns a failed instantiation into a failure of the guest's call, so the tests below
        // would report it.
        for (int i = 0; i < 64; ++i) TRY(Linker(m_engine).instantiate(caller.store(), *loop));
        return v * 2;
    }));
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_values")));
    auto echo = TRY_OR_FAIL(instance.get_typed_func<int64_t(int64_t)>("echo64"));
    // 2^40 doubles to 2^41; both need more than 32 bits, so a result cut short or overwritten by
    // the instantiations would be noticed.
    EXPECT_EQ(TRY_OR_FAIL(echo.call(int64_t{1} << 40)), int64_t{1} << 41);
    // The same export again through the checked call, which hands its results back as a vector of
    // Val: -21 doubles to -42.
    auto results = TRY_OR_FAIL(echo.func().call(std::vector<Val>{Val(int64_t{-21})}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(results[0]), -42);
}

TEST_F(StoreTest, ReadsAndWritesGlobals) {
    Linker linker(m_engine);
    ASSERT_OK(linker.func_wrap("env", "twice64", [](Caller&, int64_t v) { return v * 2; }));
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_values")));
    auto counter = TRY_OR_FAIL(instance.get_global("counter"));
    EXPECT_EQ(std::get<int32_t>(TRY_OR_FAIL(counter.get())), 7);
    ASSERT_OK(counter.set(Val(100)));
    // The host's 100 replaced the initial 7, and bump adds one to that: the guest and the handle
    // work on the same global, not on copies.
    EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(instance.get_typed_func<int32_t()>("bump")).call()), 101);
    auto fixed = TRY_OR_FAIL(instance.get_global("fixed"));
    EXPECT_EQ(std::get<int64_t>(TRY_OR_FAIL(fixed.get())), -5);
    // The new value has the global's own type, i64, so the refusal can only come from the global
    // being immutable. The next line is the reverse: counter accepted a write above, so there it
    // is the type, a double for an i32, that is refused.
    EXPECT_FALSE(fixed.set(Val(int64_t{1})).ok());
    EXPECT_FALSE(counter.set(Val(1.0)).ok());
}

TEST_F(StoreTest, HostFunctionsReachTheStoreData) {
    struct HostState {
        int calls = 0;
    } state;
    // The store is given the address of a local, and the host function reaches that same object
    // through its Caller. The object therefore has to live for as long as guests may run.
    m_store->set_data(&state);
    // The data is looked up by type: asking for a type other than the one that was set gives null,
    // not a misread pointer.
    EXPECT_EQ(m_store->data<int>(), nullptr);
    Linker linker(m_engine);
    ASSERT_OK(linker.func_wrap("env", "nop", [](Caller& c, int32_t acc, int32_t i) {
        c.data<HostState>()->calls++;
        return acc + i;
    }));
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_host_calls")));
    auto run = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("call_host"));
    // The guest passes a running sum and an index from 0 to 9, and the host adds them: 0 + 1 + ...
    // + 9 = 45, in ten host calls.
    EXPECT_EQ(TRY_OR_FAIL(run.call(10)), 45);
    EXPECT_EQ(state.calls, 10);
}

// With metering off, both setting and reading fuel give an error, so a host cannot believe that it
// has limited a guest when nothing is being counted.
TEST_F(StoreTest, FuelIsOnlyForMeteringEngines) {
    EXPECT_FALSE(m_store->set_fuel(10).ok());
    EXPECT_FALSE(m_store->get_fuel().ok());
}

TEST_F(StoreTest, ACountedLoopUsesTheSameFuelEveryRun) {
    // Comes first because the linker is built from m_engine and the fuel is set on m_store, and
    // both have to be the metering ones by then.
    use_engine(FuelMetering::On);
    Linker linker(m_engine);
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_loop")));
    auto count = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("count"));
    constexpr uint64_t budget = 100'000;
    std::vector<uint64_t> used;
    for (int run = 0; run < 3; ++run) {
        // Setting fuel replaces what is left and does not add to it. Each run thus starts from the
        // same 100000, and budget minus the remainder is the cost of that run alone.
        ASSERT_OK(m_store->set_fuel(budget));
        EXPECT_EQ(TRY_OR_FAIL(count.call(100)), 4950);
        used.push_back(budget - TRY_OR_FAIL(m_store->get_fuel()));
    }
    // A hundred rounds of the loop cost more than a hundred units, so the loop body is charged and
    // not just the entry to the function. Equal costs in the three runs mean that neither warming
    // up nor earlier calls change the count.
    EXPECT_GT(used[0], 100u);
    EXPECT_EQ(used[0], used[1]);
    EXPECT_EQ(used[1], used[2]);
    ASSERT_OK(m_store->set_fuel(budget));
    // Twice the rounds, 0 + 1 + ... + 199 = 19900, must cost more than the shorter run did.
    EXPECT_EQ(TRY_OR_FAIL(count.call(200)), 19900);
    EXPECT_GT(budget - TRY_OR_FAIL(m_store->get_fuel()), used[0]);
}

// Checks exact amounts for functions left by return, branch or exception. A count kept aside while
// a function runs has to be settled on each of these ways out, or the fuel it used is lost or
// charged twice.
TEST_F(StoreTest, FuelCountsWhatEveryFunctionRanWhicheverWayItLeft) {
    use_engine(FuelMetering::On);
    Linker linker(m_engine);
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("fuel_exits")));
    struct Case {
        std::string_view export_name;
        int32_t result;
        uint64_t fuel;
    } cases[] = {
        {"via_call", 7, 4},   // the callee's charge survives the caller's own count
        {"leave", 5, 6},      // a branch out of the function
        {"caught", 1, 9},     // the thrower's charge, taken up again by the catch
        {"looped", 3, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.export_name);
        auto f = TRY_OR_FAIL(instance.get_typed_func<int32_t()>(c.export_name));
        // Refilled for each row so that the difference is the cost of one call: via_call leaves
        // 996 of 1000, which gives 4.
        ASSERT_OK(m_store->set_fuel(1000));
        EXPECT_EQ(TRY_OR_FAIL(f.call()), c.result);
        const uint64_t left = TRY_OR_FAIL(m_store->get_fuel());
        EXPECT_EQ(1000 - left, c.fuel);
    }
}

// Running dry is a state that lasts: calls go on failing until the host sets new fuel, and then
// the same instance and handles work again.
TEST_F(StoreTest, ASmallBudgetEndsInOutOfFuelAndARefillRunsAgain) {
    use_engine(FuelMetering::On);
    Linker linker(m_engine);
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_loop")));
    auto spin = TRY_OR_FAIL(instance.get_typed_func<void()>("spin"));
    auto count = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("count"));
    ASSERT_OK(m_store->set_fuel(10'000));
    auto r = spin.call();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_out_of_fuel(r.error())) << r.error().to_string();
    // The fuel is unsigned, so it has to stop at zero; a charge larger than the remainder must not
    // wrap round to a huge budget.
    EXPECT_EQ(TRY_OR_FAIL(m_store->get_fuel()), 0u);
    // Without a refill even a short call fails at once, with the same kind of error as the call
    // that used the fuel up.
    EXPECT_TRUE(is_out_of_fuel(count.call(10).error()));

    ASSERT_OK(m_store->set_fuel(100'000));
    EXPECT_EQ(TRY_OR_FAIL(count.call(10)), 45);
}

// A guest that executes its own unreachable instruction must be told apart from one stopped by
// metering, since a host may refill and retry the latter.
TEST_F(StoreTest, ARealUnreachableIsNotOutOfFuel) {
    use_engine(FuelMetering::On);
    Linker linker(m_engine);
    // The function called below does not need this import, but the module does: without it the
    // instantiation would fail before anything ran.
    ASSERT_OK(linker.func_wrap("env", "fail", [](Caller&, int32_t v) { return v; }));
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_traps")));
    ASSERT_OK(m_store->set_fuel(100'000));
    auto r = TRY_OR_FAIL(instance.get_typed_func<void()>("unreachable")).call();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(trap_kind(r.error()), TrapKind::Unreachable);
}

TEST_F(StoreTest, AMeteredStartFunctionDrawsOnTheStoreFuel) {
    use_engine(FuelMetering::On);
    // The fuel has to be there before instantiate, because the start function runs inside that
    // call and draws on it.
    ASSERT_OK(m_store->set_fuel(100'000));
    auto endless = Linker(m_engine).instantiate(*m_store, *load("engine_start_loop"));
    ASSERT_FALSE(endless.ok());
    EXPECT_TRUE(is_out_of_fuel(endless.error())) << endless.error().to_string();

    Linker linker(m_engine);
    int seen = 0;
    ASSERT_OK(linker.func_wrap("env", "hello", [&](Caller&, int32_t v) { seen = v; }));
    // The endless start function above used up the first budget, so the second module needs its
    // own.
    ASSERT_OK(m_store->set_fuel(100'000));
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_start")));
    EXPECT_EQ(seen, 42);
    EXPECT_LT(TRY_OR_FAIL(m_store->get_fuel()), 100'000u);
    EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(instance.get_typed_func<int32_t()>("started")).call()), 1);
    for (const auto& [name, ext] : instance.exports()) EXPECT_EQ(name, "started");
}

// A start function run after instantiation sees the instance it starts: its host calls reach the
// instance's exported memory, which does not exist yet while the instance is being made.
TEST_F(StoreTest, ADeferredStartFunctionSeesItsInstancesMemory) {
    struct Case {
        StartCall start;
        bool sees_memory;
    };
    for (const Case& c : {Case{StartCall::DuringInstantiation, false}, Case{StartCall::AfterInstantiation, true}}) {
        SCOPED_TRACE(static_cast<int>(c.start));
        // Run inside the loop because the moment at which a start function runs is a setting of
        // the engine, so each case needs its own before the linker is built.
        use_engine(FuelMetering::Off, c.start);
        Linker linker(m_engine);
        // An optional keeps "no memory was found" apart from "a memory of size zero was found".
        std::optional<uint64_t> seen;
        int calls = 0;
        ASSERT_OK(linker.func_wrap("env", "probe", [&](Caller& caller) {
            ++calls;
            if (auto memory = caller.memory()) seen = memory->size();
        }));
        auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_start_memory")));
        // Exactly one call in either mode: deferring the start function must neither skip it nor
        // run it a second time.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen.has_value(), c.sees_memory);
        if (c.sees_memory) {
            EXPECT_EQ(*seen, 65536u);
        }
        // The deferred start stays the host's: the instance lists only what the module exports.
        for (const auto& [name, ext] : instance.exports()) EXPECT_EQ(name, "memory");
    }
}

// Metering is off, so the time limit is the one thing that can end the loop. Although the start
// function runs after the instance is made, its failure still comes back from instantiate.
TEST_F(StoreTest, ACallLimitStopsADeferredStartFunctionWithoutFuel) {
    use_engine(FuelMetering::Off, StartCall::AfterInstantiation);
    ASSERT_OK(m_store->set_call_limit(std::chrono::milliseconds(50)));
    auto r = Linker(m_engine).instantiate(*m_store, *load("engine_start_loop"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_over_time_limit(r.error())) << r.error().to_string();
}

// The watchdog waits until the guest has reached the host function before it interrupts, so the
// test covers a call in progress and not an interrupt that was already pending when the call
// began.
TEST_F(StoreTest, AnInterruptStopsARunningCallFromAnotherThread) {
    auto handle = m_store->interrupt_handle();
    std::mutex mutex;
    std::condition_variable entered;
    bool in_guest = false;  // guarded by mutex
    Linker linker(m_engine);
    // Runs in each round of the guest's loop. It returns the sum unchanged, which is why a
    // finished call yields 0 below. The lock is given up before notifying so that the woken thread
    // does not have to wait for it.
    ASSERT_OK(linker.func_wrap("env", "nop", [&](Caller&, int32_t acc, int32_t) {
        {
            std::lock_guard lock(mutex);
            in_guest = true;
        }
        entered.notify_all();
        return acc;
    }));
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_host_calls")));
    auto run = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("call_host"));
    auto watchdog = TRY_OR_FAIL(core::spawn_thread("watchdog", [&] {
        std::unique_lock lock(mutex);
        // The predicate covers a guest that got there before this thread began to wait, when the
        // notification has already passed. After thirty seconds without a sign of the guest no
        // interrupt is sent.
        if (entered.wait_for(lock, std::chrono::seconds(30), [&] { return in_guest; })) handle.interrupt();
    }));
    // The largest count keeps the guest busy long enough for the other thread to reach it.
    auto r = run.call(INT32_MAX);
    // Joined before the first assertion that could leave the test, since the thread refers to the
    // mutex, the flag and the handle on this stack.
    watchdog.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_interrupted(r.error())) << r.error().to_string();
    // The stop does not leak into the next call.
    EXPECT_EQ(TRY_OR_FAIL(run.call(3)), 0);
}

// An interrupt sent while no guest is running is kept for the next call and used up by it: the
// first count(5) fails, the second gives 0 + 1 + 2 + 3 + 4 = 10.
TEST_F(StoreTest, AnInterruptBetweenCallsStopsTheNextCallOnly) {
    auto instance = TRY_OR_FAIL(Linker(m_engine).instantiate(*m_store, *load("engine_loop")));
    auto count = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("count"));
    m_store->interrupt_handle().interrupt();
    auto r = count.call(5);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_interrupted(r.error()));
    EXPECT_EQ(TRY_OR_FAIL(count.call(5)), 10);
}

TEST_F(StoreTest, ACallPastTheCallLimitFailsAndTheStoreGoesOn) {
    auto instance = TRY_OR_FAIL(Linker(m_engine).instantiate(*m_store, *load("engine_loop")));
    auto spin = TRY_OR_FAIL(instance.get_typed_func<void()>("spin"));
    auto count = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("count"));
    ASSERT_OK(m_store->set_call_limit(std::chrono::milliseconds(50)));
    // The second round shows that the limit is set anew for each call: a store that has stopped
    // one call can stop another, with the same error.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto r = spin.call();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().root_cause(), "wasm trap: guest call exceeded 50 ms");
        EXPECT_EQ(trap_kind(r.error()), TrapKind::TimeLimit);
        EXPECT_TRUE(is_over_time_limit(r.error()));
        // Calls within the limit are never stopped, the first one after a stop included.
        for (int i = 0; i < 100; ++i) ASSERT_EQ(TRY_OR_FAIL(count.call(5)), 10);
    }
    {
        // The scope is opened first and the tighter limit inside it. On leaving the block they end
        // in the reverse order, and the store's own limit of 50 ms is back in force.
        CallScope frame(*m_store);
        CallLimit tighter(*m_store, std::chrono::milliseconds(20));
        EXPECT_EQ(spin.call().error().root_cause(), "wasm trap: guest call exceeded 20 ms");
    }
    EXPECT_EQ(m_store->call_limit(), std::chrono::milliseconds(50));
    // A limit of zero switches the limit off; the call after it runs without one.
    ASSERT_OK(m_store->set_call_limit(std::chrono::milliseconds(0)));
    EXPECT_EQ(TRY_OR_FAIL(count.call(5)), 10);
}

TEST_F(StoreTest, AHostWaitUnderAPausedLimitIsNotTheGuestsTime) {
    constexpr auto limit = std::chrono::milliseconds(50);
    bool pause = false;
    Linker linker(m_engine);
    // The host holds the call four times the limit, working rather than asleep, so the wait is
    // the host's whatever the machine's load.
    ASSERT_OK(linker.func_wrap("env", "wait", [&](Caller& caller) {
        // An optional lets one host function serve both halves of the test. When it is filled, the
        // pause lasts until the function returns and so covers the whole busy wait of 4 * 50 = 200
        // ms.
        std::optional<CallLimitPause> paused;
        if (pause) paused.emplace(caller.store());
        const auto until = std::chrono::steady_clock::now() + 4 * limit;
        while (std::chrono::steady_clock::now() < until) {
        }
    }));
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_host_waits")));
    auto wait_then_count = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("wait_then_count"));
    auto wait_then_spin = TRY_OR_FAIL(instance.get_typed_func<void()>("wait_then_spin"));
    // One limit holds for the three calls that follow; what changes between the first and the
    // second is the flag that the host function reads.
    ASSERT_OK(m_store->set_call_limit(limit));

    // Unpaused, the limit passes during the wait and the guest is stopped once it runs again.
    auto unpaused = wait_then_count.call(100'000);
    ASSERT_FALSE(unpaused.ok());
    EXPECT_TRUE(is_over_time_limit(unpaused.error())) << unpaused.error().to_string();
    pause = true;
    EXPECT_EQ(TRY_OR_FAIL(wait_then_count.call(100'000)), 100'000);
    // The limit runs again once the host returns: the guest's own loop is still stopped.
    auto spun = wait_then_spin.call();
    ASSERT_FALSE(spun.ok());
    EXPECT_EQ(spun.error().root_cause(), "wasm trap: guest call exceeded 50 ms");
    // Outside a limited call a pause changes nothing.
    ASSERT_OK(m_store->set_call_limit(std::chrono::milliseconds(0)));
    EXPECT_EQ(TRY_OR_FAIL(wait_then_count.call(10)), 10);
}

// Here the start function runs with the fixture's default settings, and the limit has to reach it
// although the host has made no call on an instance yet.
TEST_F(StoreTest, ACallLimitStopsAStartFunctionThatNeverEnds) {
    ASSERT_OK(m_store->set_call_limit(std::chrono::milliseconds(50)));
    auto r = Linker(m_engine).instantiate(*m_store, *load("engine_start_loop"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_over_time_limit(r.error())) << r.error().to_string();
}

// What a frame's guest updates rely on holds the same with and without a CallScope around the
// calls: traps (stack overflow included) and host errors come back as errors, memory growth
// is seen at once, fuel is charged per call, a pending interrupt stops the next call.
TEST_F(StoreTest, CallsInsideACallScopeBehaveAsCallsOutside) {
    enum class Batch { None, One, Nested };
    for (Batch batch : {Batch::None, Batch::One, Batch::Nested}) {
        SCOPED_TRACE(static_cast<int>(batch));
        // A new engine setting for each round, so that no round inherits fuel, instances or a
        // pending interrupt from the one before.
        use_engine(FuelMetering::On);
        ASSERT_OK(m_store->set_fuel(10'000'000));
        // Declared in this order so that, if an assertion leaves the test early, the inner scope
        // is destroyed before the outer one.
        std::optional<CallScope> outer, inner;
        if (batch != Batch::None) outer.emplace(*m_store);
        if (batch == Batch::Nested) inner.emplace(*m_store);

        Linker linker(m_engine);
        ASSERT_OK(linker.func_wrap("env", "fail", [](Caller&, int32_t v) -> Result<int32_t> {
            if (v == 0) return Error::msg("guest asked for failure");
            return v;
        }));
        auto traps = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_traps")));
        const std::pair<std::string_view, std::string_view> failing[] = {
            {"unreachable", "wasm trap: unreachable"},
            {"recurse", "wasm trap: Maximum call stack size exceeded"},
            {"call_host", "guest asked for failure"},
        };
        for (const auto& [name, message] : failing) {
            auto f = TRY_OR_FAIL(traps.get_func(name));
            // Sized from the export's own type: unreachable gets no argument, while recurse and
            // call_host get one zero, which for call_host is the value that makes the host
            // function fail.
            std::vector<Val> args(f.type().params.size(), Val(0));
            auto r = f.call(args);
            ASSERT_FALSE(r.ok()) << name;
            EXPECT_EQ(r.error().root_cause(), message);
            EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(traps.get_typed_func<int32_t(int32_t)>("call_host")).call(4)), 4);
        }

        auto shared = TRY_OR_FAIL(m_store->create_memory(1, 4));
        Linker mods(m_engine);
        ASSERT_OK(mods.define_memory("env", "memory", shared));
        auto a = TRY_OR_FAIL(mods.instantiate(*m_store, *load("engine_shared_a")));
        ASSERT_OK(mods.define_instance("moda", a));
        auto b = TRY_OR_FAIL(mods.instantiate(*m_store, *load("engine_shared_b")));
        // Growing by 2 returns the old count, 1, and leaves 3 pages. The host must see the new
        // size and be able to write the last byte now, while the scopes are still open, not once
        // they have closed.
        EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(b.get_typed_func<int32_t(int32_t)>("grow")).call(2)), 1);
        EXPECT_EQ(shared.size(), 3 * wasm_page_bytes);
        shared.data()[3 * wasm_page_bytes - 1] = 0x5A;

        auto loop = TRY_OR_FAIL(Linker(m_engine).instantiate(*m_store, *load("engine_loop")));
        auto count = TRY_OR_FAIL(loop.get_typed_func<int32_t(int32_t)>("count"));
        // The fuel is read between calls with the scopes still open. If charges were settled only
        // when a scope closed, the first difference would be zero; if they were counted twice, the
        // second would not be exactly 2 * once.
        uint64_t before = TRY_OR_FAIL(m_store->get_fuel());
        EXPECT_EQ(TRY_OR_FAIL(count.call(100)), 4950);
        uint64_t once = before - TRY_OR_FAIL(m_store->get_fuel());
        EXPECT_GT(once, 100u);
        EXPECT_EQ(TRY_OR_FAIL(count.call(100)), 4950);
        EXPECT_EQ(before - TRY_OR_FAIL(m_store->get_fuel()), 2 * once);

        m_store->interrupt_handle().interrupt();
        EXPECT_TRUE(is_interrupted(count.call(5).error()));
        EXPECT_EQ(TRY_OR_FAIL(count.call(5)), 10);
        // Closed in the reverse order of opening, and before the next round calls use_engine.
        inner.reset();
        outer.reset();
    }
}

// A host function of one store's guest may call into another store on the same thread, while
// the first store's CallScope is open; each call runs in its own store's isolate.
TEST_F(StoreTest, ACallScopeLetsAnotherStoreBeCalledFromAHostFunction) {
    // A second store on the same engine; its instance and handle are made before the first store's
    // scope opens.
    auto other = TRY_OR_FAIL(Store::create(m_engine));
    auto other_instance = TRY_OR_FAIL(Linker(m_engine).instantiate(*other, *load("engine_loop")));
    auto other_count = TRY_OR_FAIL(other_instance.get_typed_func<int32_t(int32_t)>("count"));

    Linker linker(m_engine);
    ASSERT_OK(linker.func_wrap("env", "nop", [&](Caller&, int32_t acc, int32_t i) -> Result<int32_t> {
        // Opened in each host call, while the scope on m_store below is still open, and closed
        // before control returns to that store's guest. The scopes of the two stores thus nest and
        // do not overlap.
        CallScope nested(*other);
        return acc + TRY(other_count.call(i));
    }));
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_host_calls")));
    auto run = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("call_host"));
    auto ident = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("ident"));
    CallScope batch(*m_store);
    // A call into the other store while this store's scope is the open one, without a scope of its
    // own: 0 + 1 + 2 + 3 = 6.
    EXPECT_EQ(TRY_OR_FAIL(other_count.call(4)), 6);
    EXPECT_EQ(TRY_OR_FAIL(run.call(4)), 0 + 0 + 1 + 3);  // count(i) = 0 + ... + i-1
    // Run last, to show that the first store's guest still works after the other store has been
    // entered and left several times.
    EXPECT_EQ(TRY_OR_FAIL(ident.call(7)), 7);
}

// Calls outside a CallScope leave their isolate entered for the next call on the thread. Stores
// used in turns, calling each other, and dropped in any order must each still run in their own
// isolate, on the test's thread and on a thread that ends afterwards.
TEST_F(StoreTest, StoresCalledInTurnsAndDroppedInAnyOrderEachRunTheirOwnGuests) {
    // Creates its stores and handles inside, because it is run once on the test's thread and once
    // on another; each run then makes and drops its isolates on a single thread.
    auto body = [this] {
        std::vector<std::unique_ptr<Store>> stores;
        // The handles outlive some of the stores they came from, so after a store is dropped below
        // just the handles of the remaining stores are called.
        std::vector<TypedFunc<int32_t(int32_t)>> counts;
        for (int i = 0; i < 3; ++i) {
            stores.push_back(TRY_OR_FAIL(Store::create(m_engine)));
            auto instance = TRY_OR_FAIL(Linker(m_engine).instantiate(*stores.back(), *load("engine_loop")));
            counts.push_back(TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("count")));
        }
        Linker linker(m_engine);
        // Lets the guest of the first store call into the second, so that in each round the second
        // store is entered once from inside another guest and once directly.
        ASSERT_OK(linker.func_wrap("env", "nop", [&](Caller&, int32_t acc, int32_t i) -> Result<int32_t> {
            return acc + TRY(counts[1].call(i));
        }));
        auto caller = TRY_OR_FAIL(linker.instantiate(*stores[0], *load("engine_host_calls")));
        auto run = TRY_OR_FAIL(caller.get_typed_func<int32_t(int32_t)>("call_host"));
        // The order of calls makes each call switch to another store than the one that ran before
        // it. The answers are 10 for count(5), 4 for the nested sums, 6 for count(4) and 3 for
        // count(3), so a call reaching the wrong place is likely to show.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(TRY_OR_FAIL(counts[2].call(5)), 10);
            EXPECT_EQ(TRY_OR_FAIL(run.call(4)), 0 + 0 + 1 + 3);
            EXPECT_EQ(TRY_OR_FAIL(counts[1].call(4)), 6);
            EXPECT_EQ(TRY_OR_FAIL(counts[0].call(3)), 3);
        }
        // The last called first, then the one called before it, then the oldest.
        stores[0].reset();
        EXPECT_EQ(TRY_OR_FAIL(counts[2].call(6)), 15);
        stores[1].reset();
        EXPECT_EQ(TRY_OR_FAIL(counts[2].call(7)), 21);
        stores[2].reset();
        // A new store after the other three are gone shows that dropping them has not left this
        // thread tied to an isolate that no longer exists.
        auto fresh = TRY_OR_FAIL(Store::create(m_engine));
        auto instance = TRY_OR_FAIL(Linker(m_engine).instantiate(*fresh, *load("engine_loop")));
        EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("count")).call(4)), 6);
    };
    body();
    auto thread = TRY_OR_FAIL(core::spawn_thread("store-turns", body));
    thread.join();
    // The fixture's own store, used after all of that, still runs.
    auto instance = TRY_OR_FAIL(Linker(m_engine).instantiate(*m_store, *load("engine_loop")));
    EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("count")).call(5)), 10);
}

// A store keeps its isolate entered on the thread that called it last. Dropping it on another
// thread must not take the process down: that thread cannot leave the isolate for the first,
// so the first disposes it at its next call, or when it ends.
TEST_F(StoreTest, AStoreDroppedOnAnotherThreadThanItsCallsGoesWithoutHarm) {
    auto make = [this] {
        auto store = TRY_OR_FAIL(Store::create(m_engine));
        auto instance = TRY_OR_FAIL(Linker(m_engine).instantiate(*store, *load("engine_loop")));
        auto count = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("count"));
        // This call matters for its side effect: it is what leaves the new store's isolate entered
        // on the thread that runs make.
        EXPECT_EQ(TRY_OR_FAIL(count.call(4)), 6);
        return store;
    };
    // Joins before returning, so that whatever the body did, and whatever the ending thread cleans
    // up, is done when the counts are read.
    auto run_on_thread = [](std::function<void()> body) {
        auto thread = TRY_OR_FAIL(core::spawn_thread("store-elsewhere", std::move(body)));
        thread.join();
    };
    auto fixture_call = [this] {
        auto instance = TRY_OR_FAIL(Linker(m_engine).instantiate(*m_store, *load("engine_loop")));
        EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("count")).call(5)), 10);
    };
    // The starting count is kept and later values are compared with it, so the test does not
    // depend on what was waiting before.
    const size_t waiting = detail::orphaned_isolates();

    // Called here, dropped elsewhere: this thread's next call disposes it.
    std::unique_ptr<Store> called_here = make();
    run_on_thread([&] { called_here.reset(); });
    // The drop ran on a thread that had not entered the isolate, so it is put on the waiting list.
    // The call on this thread that follows is what takes it off again.
    EXPECT_EQ(detail::orphaned_isolates(), waiting + 1);
    fixture_call();
    EXPECT_EQ(detail::orphaned_isolates(), waiting);

    // Called on a thread that ended, which left the isolate: dropped here at once.
    std::unique_ptr<Store> called_there;
    run_on_thread([&] { called_there = make(); });
    called_there.reset();
    // The thread that made the calls has ended and left the isolate, so no one has to be waited
    // for and the count does not rise.
    EXPECT_EQ(detail::orphaned_isolates(), waiting);

    // Called on a thread that keeps running and makes no call again: dropped here, the isolate
    // waits for that thread's end.
    std::mutex mutex;
    std::condition_variable changed;
    bool dropped = false;
    std::unique_ptr<Store> parked;
    auto keeper = TRY_OR_FAIL(core::spawn_thread("store-keeper", [&] {
        auto store = make();
        std::unique_lock lock(mutex);
        // Handed over under the mutex, which the wait below gives up. From then on the thread
        // stays alive without calling a guest, so it has no occasion to dispose the isolate before
        // it ends.
        parked = std::move(store);
        changed.notify_all();
        changed.wait(lock, [&] { return dropped; });
    }));
    {
        std::unique_lock lock(mutex);
        const bool made = changed.wait_for(lock, std::chrono::seconds(60), [&] { return parked != nullptr; });
        // Not an ASSERT: leaving the test here would skip the join and leave the thread waiting on
        // a mutex and a condition that are gone. For the same reason the flag is set below whether
        // or not a store was made.
        EXPECT_TRUE(made) << "the keeper thread made no store";
        if (made) {
            parked.reset();
            EXPECT_EQ(detail::orphaned_isolates(), waiting + 1);
        }
        dropped = true;
        changed.notify_all();
    }
    keeper.join();
    // The keeper made no further call, so it was its end that disposed the isolate.
    EXPECT_EQ(detail::orphaned_isolates(), waiting);
    fixture_call();
}

// A replaced mod's instance must go, or every reload keeps one more; a function of it that
// another instance imported must go on working, host function and all, until that one goes too.
TEST_F(StoreTest, AReleasedInstanceIsLetGoWhileAFunctionAnotherImportedStillRuns) {
    auto shared = TRY_OR_FAIL(m_store->create_memory(1));
    m_store->set_shared_memory(shared);
    const int32_t marker = 1234;
    std::memcpy(shared.data() + 16, &marker, 4);
    Linker linker(m_engine);
    ASSERT_OK(linker.define_memory("env", "memory", shared));
    ASSERT_OK(linker.func_wrap("env", "peek", [](Caller& c, int32_t addr) -> int32_t {
        auto memory = c.memory();  // a released caller has none of its own: the shared one
        if (!memory || addr < 0 || uint64_t(addr) + 4 > memory->size()) return -1;
        int32_t v;
        std::memcpy(&v, memory->data() + addr, 4);
        return v;
    }));
    // Counts are compared with this starting value: two more after both modules are made, one more
    // once the library is released, and back to it when the user has gone too.
    const size_t live = detail::live_instances(*m_store);
    auto lib = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_released_lib")));
    auto get = TRY_OR_FAIL(lib.get_typed_func<int32_t()>("get"));
    auto level = TRY_OR_FAIL(lib.get_global("level"));
    // A second linker takes the library's exports as its imports, which is how the user module
    // comes to hold a function of the library directly.
    Linker users(m_engine);
    ASSERT_OK(users.define_memory("env", "memory", shared));
    ASSERT_OK(users.define_instance("lib", lib));
    auto user = TRY_OR_FAIL(users.instantiate(*m_store, *load("engine_released_user")));
    auto use = TRY_OR_FAIL(user.get_typed_func<int32_t()>("use"));
    EXPECT_EQ(detail::live_instances(*m_store), live + 2);

    m_store->release(lib);
    m_store->release(lib);  // twice is harmless
    EXPECT_TRUE(lib.released());
    EXPECT_EQ(lib.module(), nullptr);
    EXPECT_FALSE(lib.get_export("get").has_value());
    EXPECT_TRUE(lib.exports().empty());
    EXPECT_EQ(detail::live_instances(*m_store), live + 1);
    // Handles taken before stay safe: they fail instead of reaching what is gone.
    auto stale = get.call();
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().message(), "the function's instance was released");
    EXPECT_FALSE(level.get().ok());
    // The importer still runs the library's code and its host function, after a collection too.
    detail::collect_garbage(*m_store);
    // The user's call runs the library's code, which calls peek and reads the marker at address 16
    // of the shared memory. The collection just before would have broken this if release had freed
    // what the importer still reaches.
    EXPECT_EQ(TRY_OR_FAIL(use.call()), marker);
    // Proves that the bindings of the released library are being kept on purpose at this point, so
    // the zero further down means they were freed and not that there were none.
    EXPECT_GT(detail::retired_bindings(*m_store), 0u);

    // Once nothing can call them, the collector frees the released bindings.
    m_store->release(user);
    EXPECT_FALSE(use.call().ok());
    detail::collect_garbage(*m_store);
    EXPECT_EQ(detail::retired_bindings(*m_store), 0u);
    EXPECT_EQ(detail::live_instances(*m_store), live);
}

TEST_F(StoreTest, AFailedInstantiationLeavesNoInstanceAndAReleasedOwnMemoryNothingToReach) {
    const size_t live = detail::live_instances(*m_store);
    Linker linker(m_engine);
    ASSERT_OK(linker.func_wrap("env", "hello", [](Caller&, int32_t) -> Result<void> { return Error::msg("no"); }));
    // The start function calls hello, which fails, so instantiate fails after the instance was
    // already partly made. The live count must return to its old value, or each failed load would
    // leave one behind.
    EXPECT_FALSE(linker.instantiate(*m_store, *load("engine_start")).ok());
    EXPECT_EQ(detail::live_instances(*m_store), live);

    Linker own(m_engine);
    ASSERT_OK(own.func_wrap("env", "report", [](Caller&, int32_t) { return 0; }));
    auto instance = TRY_OR_FAIL(own.instantiate(*m_store, *load("engine_own_memory")));
    auto memory = TRY_OR_FAIL(instance.get_memory("memory"));
    EXPECT_EQ(memory.size(), wasm_page_bytes);
    m_store->release(instance);
    // A memory handle taken before the release turns into an empty span and refuses to grow,
    // instead of pointing at memory that may be gone.
    EXPECT_TRUE(memory.span().empty());
    EXPECT_FALSE(memory.grow(1).ok());
    EXPECT_EQ(detail::live_instances(*m_store), live);
}

TEST_F(StoreTest, CreatesMemoriesOnlyWithinTheLimits) {
    struct Case {
        uint64_t initial;
        std::optional<uint64_t> maximum;
        bool ok;
    };
    // The rows sit on the edges: no pages at all is allowed, as is a start equal to the maximum,
    // while 3 over a maximum of 2 is refused. 65536 pages of 64 KiB fill the 4 GiB that a 32-bit
    // address reaches, so 65537 is one too many, both as a start and as a maximum.
    const Case cases[] = {{0, std::nullopt, true}, {2, 2, true}, {3, 2, false}, {65537, std::nullopt, false},
                          {1, 65537, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        auto m = m_store->create_memory(c.initial, c.maximum);
        EXPECT_EQ(m.ok(), c.ok);
        if (m.ok()) {
            EXPECT_EQ(m->pages(), c.initial);
        }
    }
}

}  // namespace
}  // namespace quorvane::wasm
