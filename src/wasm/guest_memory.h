#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wasm/linker.h"
#include "wasm/store.h"

// How host functions read guest memory. Guest addresses arrive as i32; every range is checked
// in 64-bit arithmetic against the memory's current size, and bad input yields an empty text,
// no bytes or a placeholder, never a trap. Everything returned is a copy.
namespace quorvane::wasm {

// The calling instance's exported plain "memory", else the store's shared memory.
std::optional<Memory> caller_memory(const Caller& caller);

// (ptr, len) UTF-8 text, invalid sequences replaced by U+FFFD; empty when ptr or len is
// negative or the range leaves the memory.
std::string read_guest_str(const Caller& caller, int32_t ptr, int32_t len);
// A copy of (ptr, len) with len unsigned; none when ptr is negative or the range leaves the memory.
std::optional<std::vector<uint8_t>> read_guest_bytes(const Caller& caller, int32_t ptr, int32_t len);
// An AssemblyScript string: UTF-16LE code units after a u32 byte length at ptr - 4. When it
// cannot be read, "<nomem:PTR>", "<null:PTR>" (ptr <= 4) or "<oob:PTR>".
std::string read_as_string(const Caller& caller, int32_t ptr);

// The same over a memory's bytes (none: no memory), for callers that hold the memory already.
std::string read_guest_str(std::optional<std::span<const uint8_t>> memory, int32_t ptr, int32_t len);
std::optional<std::vector<uint8_t>> read_guest_bytes(std::optional<std::span<const uint8_t>> memory, int32_t ptr,
                                                     int32_t len);
std::string read_as_string(std::optional<std::span<const uint8_t>> memory, int32_t ptr);

// ptr + len <= size, with both zero-extended to 64 bits.
bool guest_range_fits(uint64_t size, uint32_t ptr, uint32_t len);

std::string utf8_lossy(std::span<const uint8_t> bytes);
std::string utf16le_lossy(std::span<const uint8_t> bytes);  // an odd last byte is ignored

}  // namespace quorvane::wasm
