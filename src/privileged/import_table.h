#pragma once
#include <cstddef>
#include <vector>

#include "core/result.h"
#include "privileged/calling.h"
#include "wasm/linker.h"

// The 70 functions only the shell module receives, in the modules git, llm, key, image,
// imagine, sfx, build, assets and sys, in their definition order, each bound to its body.
namespace quorvane::privileged {

const std::vector<PrivilegedRow>& privileged_import_table();
constexpr size_t privileged_import_count = 70;

// Defines all 70 on the shell's linker; the first failing definition is returned.
Result<void> register_privileged_functions(wasm::Linker& linker);

}  // namespace quorvane::privileged
