#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"

// Fuel metering by rewriting a module before it is compiled. A mutable i64 global (the counter)
// is appended, so no existing index shifts, and exported under `fuel_export_name`. Every
// function entry and loop header subtracts the static instruction count of its region and traps
// with `unreachable` once the counter is negative; the store tells "out of fuel" from a real
// trap by reading the counter afterwards. Each function works on a local copy of the counter,
// given back before anything else can see or charge it (calls, returns, throws, branches out,
// its end) and taken up again after calls and at catches, so a loop's charge stays in a
// register; after a guest's own trap the counter may miss what the trapping function used.
namespace quorvane::wasm {

// The added export; hidden from everything the system reports about a module.
constexpr std::string_view fuel_export_name = "__quorvane_fuel";

// The rewritten module. Refuses unknown opcodes rather than guess their immediates.
// A module that already exports the counter is refused: metering twice would export it twice.
Result<std::vector<uint8_t>> add_fuel_metering(std::span<const uint8_t> module_bytes);

// True when the bytes are a readable module that already exports the counter global.
bool has_fuel_metering(std::span<const uint8_t> module_bytes);

}  // namespace quorvane::wasm
