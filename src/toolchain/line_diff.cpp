/*
 * Turns two byte buffers into one diff hunk by trimming their common first and last lines, without
 * looking for matches inside the changed middle.
 */
#include "toolchain/line_diff.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "core/lines.h"
#include "core/utf8.h"

namespace quorvane::toolchain {

std::string unified_diff(std::span<const uint8_t> old_bytes, std::span<const uint8_t> new_bytes) {
    const std::string old_text = core::sanitize_utf8(old_bytes);
    const std::string new_text = core::sanitize_utf8(new_bytes);
    const auto a = core::line_list(old_text);
    const auto b = core::line_list(new_text);
    size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    size_t suffix = 0;
    // Stopping at the prefix keeps a line from counting twice: for lines x, x against x, prefix is
    // 1 and suffix stays 0, so the counts are 1 and 0 instead of wrapping.
    while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
        ++suffix;
    const size_t old_count = a.size() - prefix - suffix;
    const size_t new_count = b.size() - prefix - suffix;
    // Equal texts still get this header, with both counts 0 and nothing after it.
    std::string out = fmt::format("@@ -{},{} +{},{} @@\n", prefix + 1, old_count, prefix + 1, new_count);
    for (size_t i = prefix; i < prefix + old_count; ++i) {
        out += '-';
        out += a[i];
        out += '\n';
    }
    for (size_t i = prefix; i < prefix + new_count; ++i) {
        out += '+';
        out += b[i];
        out += '\n';
    }
    return out;
}

}  // namespace quorvane::toolchain
