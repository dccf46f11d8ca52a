// Any bytes a mod ships as a module: the reader and the fuel rewriter answer with a value or an
// error. A module the rewriter accepts reads back with the counter exported and is not metered
// twice.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "wasm/fuel.h"
#include "wasm/module_reader.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    auto info = wasm::read_module(bytes);
    auto metered = wasm::add_fuel_metering(bytes);
    if (!metered.ok()) return 0;
    FUZZ_REQUIRE(info.ok(), "rewrote a module the reader refused");
    auto again = wasm::read_module(*metered);
    FUZZ_REQUIRE(again.ok(), "the rewritten module does not read back");
    FUZZ_REQUIRE(wasm::has_fuel_metering(*metered), "the rewritten module has no counter");
    FUZZ_REQUIRE(again->globals.size() == info->globals.size() + 1, "the rewrite did not add one global");
    FUZZ_REQUIRE(!wasm::add_fuel_metering(*metered).ok(), "a metered module was metered again");
    return 0;
}
