#pragma once
// An engine and a store for the wasm layer's tests, and the assembled WAT fixtures as modules.
#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "support/test_support.h"
#include "wasm/engine.h"
#include "wasm/store.h"

namespace quorvane::wasm::test_fixture {

class WasmTest : public ::testing::Test {
protected:
    void SetUp() override { use_engine(FuelMetering::Off); }
    // A fresh engine with this metering, and a store on it.
    void use_engine(FuelMetering fuel, StartCall start = StartCall::DuringInstantiation) {
        m_engine = TRY_OR_FAIL(make_engine(fuel, start));
        m_store = TRY_OR_FAIL(Store::create(m_engine));
    }
    // The fixture tests/fixtures/wasm/<name>.wat, compiled on the engine.
    std::shared_ptr<Module> load(std::string_view name) {
        return TRY_OR_FAIL(module_from_bytes(m_engine, test::read_bytes(test::fixture(fmt::format("wasm/{}.wasm", name))), name));
    }
    std::shared_ptr<Engine> m_engine;
    std::unique_ptr<Store> m_store;
};

}  // namespace quorvane::wasm::test_fixture
