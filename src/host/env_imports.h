#pragma once
#include <string>
#include <vector>

#include "core/result.h"
#include "wasm/linker.h"

// The `env` import module every guest links against: 86 host functions, defined in a fixed
// order. Mods get the same table on a linker of their own; the shell's linker holds it too.
namespace quorvane::host {

struct EnvImportRow {
    std::string name;
    wasm::FuncType type;
};

// The rows in definition order, with the signatures link_env_imports gives them.
const std::vector<EnvImportRow>& env_import_table();

constexpr size_t env_import_count = 86;

// Defines every row under "env" on `linker`; the first failing definition ends it (the rows
// before it stay defined). The bodies reach the HostState through their caller's store.
Result<void> link_env_imports(wasm::Linker& linker);

}  // namespace quorvane::host
