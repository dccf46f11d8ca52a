// Any WGSL a guest compiles: the guard refuses it or returns it guarded, never hanging or
// crashing on the way, and the guarded form keeps the guest's lines and stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/log.h"
#include "core/utf8.h"
#include "fuzz_check.h"
#include "gpu/wgsl_guard.h"

using namespace quorvane;

namespace {

// Line breaks as WGSL counts them (CR LF once).
size_t line_breaks(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        const char32_t c = core::decode_utf8_at(s, i, &len);
        if (((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) &&
            !(c == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            ++n;
        i += len;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::set_filter("off");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    // The host refuses a source that is not UTF-8 before the guard sees it.
    if (!core::is_valid_utf8(source)) return 0;
    auto guarded = gpu::guard_wgsl(source);
    if (!guarded.ok()) return 0;
    FUZZ_REQUIRE(guarded->source.size() >= source.size(), "the guarded source lost bytes");
    FUZZ_REQUIRE(line_breaks(guarded->source) == line_breaks(source), "the guarded source moved the guest's lines");
    FUZZ_REQUIRE(guarded->work.turns <= gpu::max_guest_shader_turns, "more turns than the bound");
    FUZZ_REQUIRE(guarded->loops == 0 || guarded->work.turns == gpu::max_guest_shader_turns,
                 "a shader with a loop weighs less than the bound");
    return 0;
}
