#pragma once
#include <cstdint>
#include <span>

namespace quorvane::platform {

// Fills `out` from the operating system's cryptographic random source (getrandom(2)); false
// when the source fails, with `out` then in an unspecified state.
bool fill_os_random(std::span<uint8_t> out);

}  // namespace quorvane::platform
