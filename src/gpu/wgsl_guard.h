#pragma once
// Guest WGSL made safe to run before it is accepted: every loop gets a counter of its own that
// breaks it after a fixed number of iterations, value arrays too large to make are refused, and a
// compute entry point's workgroup size is read for the frame's invocation budget. A token-level
// reading of the source, enough for these three; Dawn's own compiler judges everything else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::gpu {

// Each loop of a guest shader (loop, for, while) breaks after this many iterations of its own in
// one call of its function, however often it is entered. A GPU cannot stop a shader that never
// ends, and a software rasteriser then holds the process: a bounded loop always ends. Far above
// what a ray marcher or an iterated fractal needs per pixel.
constexpr uint32_t max_guest_loop_iterations = 4096;

// An array type in a guest shader covers at most this many bytes: the workgroup storage every
// device offers. Private and workgroup arrays have their caps in the compiler already; an array
// made as a value (a constructor, a let) has none, and one of a gigabyte made each invocation
// takes the driver's compiler down with the machine's memory.
constexpr uint64_t max_guest_array_bytes = 16384;

struct BoundedWgsl {
    std::string source;
    uint32_t loops = 0;  // loops given a counter
};

// `source` with a counter for every loop, declared where its function's body opens and tested at
// the top of the loop's body: a loop nested in another counts on across the outer one's turns.
// A function that returns a value and has a loop gets a final return of its type's zero value: a
// loop that could only be left by a return may now end. Nothing else changes, and no line break is
// added, so the compiler's line numbers still point into the guest's text.
BoundedWgsl bound_loops(std::string_view source);

// The first fixed-size array type of `source` whose bytes pass `max_bytes`, described for the
// guest; none when every array fits or its size can't be worked out from literals and module
// constants.
std::optional<std::string> oversized_array(std::string_view source, uint64_t max_bytes = max_guest_array_bytes);

// The invocations of one workgroup of entry point `entry`: the product of its @workgroup_size,
// when that is made of literals and module constants.
std::optional<uint64_t> workgroup_invocations(std::string_view source, std::string_view entry);

}  // namespace quorvane::gpu
