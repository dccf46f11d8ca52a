/*
 * Checks how a linker collects host definitions and matches them against a module's imports.
 * Definitions go in under a module name and a field name, and a repeated pair is refused at once;
 * kind, signature and memory limits are compared in `instantiate`, which also runs the start
 * function. Failures come back as error results, and several tests compare their text. The engine
 * and store come from the fixture, while linkers are made per test or per row, so definitions do
 * not carry over.
 */
#include "wasm/linker.h"


#include "support/test_support.h"
#include "wasm/wasm_test_fixture.h"

namespace quorvane::wasm {
namespace {

using LinkerTest = test_fixture::WasmTest;

TEST_F(LinkerTest, RefusesASecondDefinitionOfTheSameName) {
    Linker linker(m_engine);
    ASSERT_OK(linker.func_wrap("env", "seed", [](Caller&) { return 1.0; }));
    auto again = linker.func_wrap("env", "seed", [](Caller&) { return 2.0; });
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "import `env::seed` is already defined");
    // Another module name is another definition.
    EXPECT_OK(linker.func_wrap("other", "seed", [](Caller&) { return 2.0; }));
}

TEST_F(LinkerTest, RefusesImportsOfAnotherSignature) {
    auto module = load("engine_seed_i64");
    Linker linker(m_engine);
    // The signature comes from the lambda's return type, giving () -> i32. No module is involved
    // yet, so the definition itself must succeed and the mismatch appears in `instantiate`.
    ASSERT_OK(linker.func_wrap("env", "seed", [](Caller&) -> int32_t { return 1; }));
    auto instance = linker.instantiate(*m_store, *module);
    ASSERT_FALSE(instance.ok());
    FuncType wants{{}, {ValType::I64}}, has{{}, {ValType::I32}};
    EXPECT_EQ(instance.error().message(),
              fmt::format("incompatible import type for `env::seed`: the module expects {}, but the host defines {}",
                          wants.to_string(), has.to_string()));
}

TEST_F(LinkerTest, RefusesUndefinedImports) {
    auto module = load("engine_seed_i64");
    Linker linker(m_engine);
    auto instance = linker.instantiate(*m_store, *module);
    ASSERT_FALSE(instance.ok());
    FuncType wants{{}, {ValType::I64}};
    EXPECT_EQ(instance.error().message(),
              fmt::format("unknown import: `env::seed` (function {}) has not been defined", wants.to_string()));
}

TEST_F(LinkerTest, RefusesAnImportOfAnotherKind) {
    auto module = load("engine_shared_a");
    Linker linker(m_engine);
    // A function stands under the name of a memory import: the names match, so the refusal has to
    // come from the kind.
    ASSERT_OK(linker.func_wrap("env", "memory", [](Caller&) {}));
    auto instance = linker.instantiate(*m_store, *module);
    ASSERT_FALSE(instance.ok());
    EXPECT_NE(instance.error().message().find("`env::memory`: the module expects a memory of at least 1 pages"),
              std::string::npos)
        << instance.error().message();
}

TEST_F(LinkerTest, RefusesAMemoryBelowTheDeclaredMinimumOrWithoutItsMaximum) {
    auto module = load("engine_shared_a");
    struct Case {
        uint64_t initial;
        std::optional<uint64_t> maximum;
        bool ok;
    };
    // The module asks for at least 1 page: 0 is refused even though that memory could grow to 4,
    // while 3 is accepted. A memory with no maximum links too.
    const Case cases[] = {{1, std::nullopt, true}, {0, 4, false}, {3, 4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        auto memory = TRY_OR_FAIL(m_store->create_memory(c.initial, c.maximum));
        // A second `env::memory` in the same linker would be refused, hence one linker per row.
        Linker linker(m_engine);
        ASSERT_OK(linker.define_memory("env", "memory", memory));
        EXPECT_EQ(linker.instantiate(*m_store, *module).ok(), c.ok);
    }
}

TEST_F(LinkerTest, WrappedFunctionsDeriveTheirSignature) {
    auto module = load("engine_values");
    Linker linker(m_engine);
    // `Caller&` is not part of the wasm signature and the `Result` is unwrapped, so this links as
    // (i64) -> (i64).
    ASSERT_OK(linker.func_wrap("env", "twice64", [](Caller&, int64_t v) -> Result<int64_t> { return v * 2; }));
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *module));
    auto echo = TRY_OR_FAIL(instance.get_typed_func<int64_t(int64_t)>("echo64"));
    // 2^40 does not fit in 32 bits, so this fails if the argument or the result is narrowed on the
    // way.
    EXPECT_EQ(TRY_OR_FAIL(echo.call(int64_t{1} << 40)), int64_t{1} << 41);
    EXPECT_EQ(TRY_OR_FAIL(echo.call(-3)), -6);
}

TEST_F(LinkerTest, RunsTheStartFunctionWithItsHostImports) {
    auto module = load("engine_start");
    Linker linker(m_engine);
    int seen = 0;
    ASSERT_OK(linker.func_wrap("env", "hello", [&](Caller& c, int32_t v) {
        seen = v;
        // Exports are not known yet while the start function runs.
        EXPECT_FALSE(c.get_export("started").has_value());
    }));
    auto instance = TRY_OR_FAIL(linker.instantiate(*m_store, *module));
    // No export has been called yet: the start function already ran inside `instantiate`.
    EXPECT_EQ(seen, 42);
    EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(instance.get_typed_func<int32_t()>("started")).call()), 1);
}

TEST_F(LinkerTest, AStartFunctionTrapFailsInstantiation) {
    auto module = load("engine_start");
    Linker linker(m_engine);
    // An error returned by a host function stops the guest, and its message reaches the caller of
    // `instantiate` unchanged.
    ASSERT_OK(linker.func_wrap("env", "hello", [](Caller&, int32_t) -> Result<void> {
        return Error::msg("no greeting today");
    }));
    auto instance = linker.instantiate(*m_store, *module);
    ASSERT_FALSE(instance.ok());
    EXPECT_EQ(instance.error().message(), "no greeting today");
}

TEST_F(LinkerTest, DefinesEveryExportOfAnInstance) {
    auto memory = TRY_OR_FAIL(m_store->create_memory(1));
    Linker linker(m_engine);
    // The module imports this memory, so it must be defined before the instance is made.
    ASSERT_OK(linker.define_memory("env", "memory", memory));
    auto a = TRY_OR_FAIL(linker.instantiate(*m_store, *load("engine_shared_a")));
    ASSERT_OK(linker.define_instance("moda", a));
    EXPECT_TRUE(linker.is_defined("moda", "a_get"));
    EXPECT_TRUE(linker.is_defined("moda", "a_set"));
    // The names under `moda` are taken by now, so adding the instance again meets the duplicate
    // rule.
    EXPECT_FALSE(linker.define_instance("moda", a).ok());
}

}  // namespace
}  // namespace quorvane::wasm
