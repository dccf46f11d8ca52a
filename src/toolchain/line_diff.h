#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace quorvane::toolchain {

// One hunk without context: the lines both texts share at the start and at the end are cut away
// and everything between is shown removed, then added, under "@@ -<p+1>,<old> +<p+1>,<new> @@".
// Both start numbers are p + 1 even for an empty side. Bytes that are not UTF-8 show as U+FFFD;
// "\r\n" ends a line like "\n". Linear in the number of lines; never fails.
std::string unified_diff(std::span<const uint8_t> old_bytes, std::span<const uint8_t> new_bytes);

}  // namespace quorvane::toolchain
