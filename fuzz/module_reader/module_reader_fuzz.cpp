#include <cstdio>
#include <cstdlib>

#include "wasm/fuel.h"
#include "wasm/module_reader.h"

using namespace quorvane;

// Any bytes: the reader and the rewriter must answer with a value or an error. A module the
// rewriter accepts must read back with the counter exported, and must not be metered twice.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    auto info = wasm::read_module(bytes);
    auto metered = wasm::add_fuel_metering(bytes);
    if (!metered.ok()) return 0;
    if (!info.ok()) {
        fprintf(stderr, "rewrote a module the reader refused: %s\n", info.error().to_string().c_str());
        abort();
    }
    auto again = wasm::read_module(*metered);
    if (!again.ok()) {
        fprintf(stderr, "rewritten module does not read back: %s\n", again.error().to_string().c_str());
        abort();
    }
    if (!wasm::has_fuel_metering(*metered) || again->globals.size() != info->globals.size() + 1 ||
        wasm::add_fuel_metering(*metered).ok())
        abort();
    return 0;
}
