#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wasm/module_reader.h"

// Module bytes made in code, for modules too big to write as WAT: a mod the size of a real game,
// libraries and importers of many functions.
namespace quorvane::test {

// Appends `value` as unsigned LEB128.
void append_leb(std::vector<uint8_t>& out, uint32_t value);
// Appends a non-negative `value` as signed LEB128, as i32.const takes it.
void append_sleb(std::vector<uint8_t>& out, uint32_t value);
// Appends a section: its id, its size, its body.
void append_section(std::vector<uint8_t>& module, uint8_t id, const std::vector<uint8_t>& body);
// Appends a name: its length, its bytes.
void append_name(std::vector<uint8_t>& out, const std::string& text);

struct ModImport {
    std::string name;  // of module "env"
    wasm::FuncType type;
};

// A mod in the shared memory as a plain game builds: it imports env.memory (at least
// `memory_pages`) and each function of `imports`, defines `functions` small functions of its own
// (two of them mod_init and mod_update, which count their calls at 16 MiB) and has `data_bytes`
// of data at 16 MiB + 4. No memory, table or global of its own.
std::vector<uint8_t> plain_mod(std::span<const ModImport> imports, uint32_t functions, uint32_t data_bytes,
                               uint32_t memory_pages = 257);

}  // namespace quorvane::test
