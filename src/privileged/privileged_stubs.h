#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/guest_memory_map.h"
#include "wasm/linker.h"

// The 69 functions only the shell module receives, in the modules git, llm, key, image,
// imagine, sfx, build, assets and sys. Until their families are built each answers "not
// available": text results carry "Error: not available", values their failure value.
namespace quorvane::privileged {

enum class ResultKind { None, Value, Text, Value64 };

struct PrivilegedRow {
    std::string_view module;
    std::string_view name;
    uint32_t params = 0;  // all i32
    ResultKind result = ResultKind::None;
};

// Definition order.
const std::vector<PrivilegedRow>& privileged_import_table();
constexpr size_t privileged_import_count = 69;

// Defines all 69 on the shell's linker; the first failing definition is returned.
Result<void> register_privileged_functions(wasm::Linker& linker);

// Where text results go, and how much of a text fits there.
constexpr uint32_t result_scratch_addr = host::guest_memory::scratch_address;
constexpr uint32_t result_scratch_cap = host::guest_memory::scratch_bytes;

// The caller's own exported "memory" when it is a plain linear memory; privileged functions
// never fall back to the shared one.
std::optional<wasm::Memory> privileged_memory(const wasm::Caller&);
// A text argument: empty for negative values or a range past the memory, U+FFFD for bad UTF-8.
std::string read_guest_string(const std::optional<wasm::Memory>&, int32_t ptr, int32_t len);
// Writes at most 0x3F00 bytes of `text` at 0x4100: (0x4100 << 32) | length, or 0 when the memory
// is missing or too small.
int64_t write_result_text(const std::optional<wasm::Memory>&, std::string_view text);

inline constexpr std::string_view not_available_text = "Error: not available";

}  // namespace quorvane::privileged
