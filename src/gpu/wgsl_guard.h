#pragma once
// Guest WGSL made safe to run before it is accepted. The source is read token by token as the
// WGSL compiler reads it (its blank spaces, line breaks, comments, identifiers and literals),
// and refused where it holds a byte no WGSL token starts with: a reading that differed from the
// compiler's would let a loop or a size hide from the guard. On that reading:
// - every loop turn and every call of a function takes one turn of a counter that all functions
//   of one invocation share, and every loop breaks and every function returns once the counter
//   has reached max_guest_shader_turns: a GPU cannot stop a shader that never ends, and a
//   software rasteriser then holds the process;
// - every array and struct type is sized, its counts worked out from literals, constants (of
//   the module or of the function) and overrides' defaults, and refused past the cap or when its
//   size cannot be worked out;
// - the compute entry point's workgroup size is worked out for the frame's invocation budget.
// No WGSL front end can be linked here (the Dawn we ship exposes only webgpu.h), so this reading
// is ours; Dawn's compiler still judges everything else. Any thread; the work is linear in the
// source, every constant evaluated once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorvane::gpu {

// The turns (loop iterations and function calls together) one invocation of a guest shader may
// take. Far above what a ray marcher or an iterated fractal needs per pixel.
constexpr uint32_t max_guest_shader_turns = 4096;

// An array or struct type of a guest shader takes at most this many bytes: the workgroup storage
// every device offers. An array made as a value (a constructor, a let) has no cap in the
// compiler, and one of a gigabyte made each invocation takes the driver's compiler down with the
// machine's memory.
constexpr uint64_t max_guest_type_bytes = 16384;

// Types and constant expressions nest at most this deep for the guard to follow them; deeper is
// refused (no shader needs it, and it bounds the guard's own work).
constexpr size_t max_guest_nesting = 32;

// What the frame's budgets weigh a guest shader by; the defaults are the worst a guarded shader
// can be (a compute shader's workgroup then counts as the device's largest).
struct ShaderWork {
    // The most turns one invocation may take: max_guest_shader_turns when the shader has a loop,
    // else what its calls add up to (at most that). Its pixels and invocations weigh 1 + turns.
    uint32_t turns = max_guest_shader_turns;
    // The invocations of one workgroup of the compute entry point "main", when there is one
    // with a workgroup size.
    std::optional<uint64_t> workgroup_invocations;
};

struct GuardedWgsl {
    // The guest's source with the turn counter threaded through its functions and loops. No
    // line break is added, so the compiler's line numbers still point into the guest's text.
    std::string source;
    uint32_t loops = 0;      // loops given a turn check
    uint32_t functions = 0;  // functions given the counter
    ShaderWork work;
};

// The guarded form of `source`, or why it is refused, said for the guest with the line it is on.
Result<GuardedWgsl> guard_wgsl(std::string_view source);

}  // namespace quorvane::gpu
