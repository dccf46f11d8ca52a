/*
 * Checks how module_from_bytes turns wasm bytes into a module, or into an error that carries the
 * caller's name for it. Each test makes its own engine first, since compiling needs one and the
 * engine's FuelMetering setting decides whether the module is metered. Fixtures supply the real
 * modules and short byte lists the broken ones. The last test covers tiering, a setting of the
 * whole process that is fixed once an engine exists.
 */
#include "wasm/engine.h"

#include <fstream>
#include <iterator>

#include "support/test_support.h"
#include "wasm/fuel.h"

namespace quorvane::wasm {
namespace {

std::vector<uint8_t> fixture_bytes(std::string_view name) {
    std::ifstream in(test::fixture(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ModuleFromBytes, ReportsCompileErrorsUnderTheGivenName) {
    auto engine = TRY_OR_FAIL(make_engine(FuelMetering::Off));
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> truncated = fixture_bytes("wasm/engine_loop.wasm");
    // Cutting the tail leaves the header intact, so this case fails for its missing end and not
    // for a wrong magic number or version.
    truncated.resize(truncated.size() - 3);
    const Case cases[] = {
        {"empty", {}},
        {"text", {'(', 'm', 'o', 'd', 'u', 'l', 'e', ')'}},
        {"bad version", {0x00, 0x61, 0x73, 0x6D, 0x02, 0x00, 0x00, 0x00}},
        {"truncated", truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto module = module_from_bytes(engine, c.bytes, "game.wasm");
        ASSERT_FALSE(module.ok());
        EXPECT_EQ(module.error().message(), "failed to compile game.wasm");
        // The outer message names the module, so a second link is needed to carry the cause.
        EXPECT_GE(module.error().chain().size(), 2u);
    }
}

TEST(ModuleFromBytes, ListsImportsAndExportsWithSignatures) {
    auto engine = TRY_OR_FAIL(make_engine(FuelMetering::Off));
    auto module = TRY_OR_FAIL(module_from_bytes(engine, fixture_bytes("wasm/engine_own_memory.wasm"), "mod wasm"));
    ASSERT_EQ(module->imports().size(), 1u);
    EXPECT_EQ(module->imports()[0].module, "env");
    EXPECT_EQ(module->imports()[0].name, "report");
    EXPECT_EQ(module->imports()[0].func, (FuncType{{ValType::I32}, {ValType::I32}}));
    ASSERT_EQ(module->exports().size(), 2u);
    EXPECT_FALSE(module->metered());
}

TEST(ModuleFromBytes, HidesTheFuelCounterOfMeteredModules) {
    auto engine = TRY_OR_FAIL(make_engine(FuelMetering::On));
    auto module = TRY_OR_FAIL(module_from_bytes(engine, fixture_bytes("wasm/engine_loop.wasm"), "mod wasm"));
    EXPECT_TRUE(module->metered());
    for (const auto& e : module->exports()) EXPECT_NE(e.name, fuel_export_name);
    // The fixture's own three exports remain, so hiding the counter takes away nothing else.
    EXPECT_EQ(module->exports().size(), 3u);
}

TEST(ProcessTiering, CannotChangeOnceTheEngineRuns) {
    auto engine = TRY_OR_FAIL(make_engine());
    // Setting the value already in force is accepted even now; a change is what gets refused.
    EXPECT_OK(set_process_tiering(process_tiering()));
    // Derived from the current value, so the test asks for a real change whichever tiering the
    // process runs with.
    Tiering other = process_tiering() == Tiering::Optimized ? Tiering::Tiered : Tiering::Optimized;
    EXPECT_FALSE(set_process_tiering(other).ok());
}

}  // namespace
}  // namespace quorvane::wasm
