#pragma once
#include <cstdint>
#include <optional>

// What the operating system counts of this process's memory.
namespace quorvane::platform {

// The resident set in bytes, from the kernel's page counts; empty when they cannot be read.
std::optional<uint64_t> working_set_bytes();

}  // namespace quorvane::platform
