#pragma once
#include <cstddef>
#include <cstdint>

#include "privileged/calling.h"

// The image module: one operation of the agent's image tool on a file of the active mod,
// decoded, changed, encoded and written while the frame waits.
namespace quorvane::privileged {

// Parameter text nested deeper than this is taken as no parameters, like text that is not JSON.
constexpr size_t max_transform_param_nesting = 64;

// input, operation, parameter JSON and output (empty: over the input), each a (pointer,
// length) text: "OK: {w}x{h} → {path}" or "Error: {why}".
int64_t image_transform(PrivilegedCall&, int32_t input_ptr, int32_t input_len, int32_t operation_ptr,
                        int32_t operation_len, int32_t params_ptr, int32_t params_len, int32_t output_ptr,
                        int32_t output_len);

}  // namespace quorvane::privileged
