#pragma once
#include <cstdint>
#include <vector>

#include "core/result.h"

namespace quorvane::audio {

// The most mono samples one sound may hold (256 MiB of f32), both at the file's own rate and
// after resampling to the output rate. A count equal to the budget passes.
constexpr uint64_t PCM_BUDGET_SAMPLES = uint64_t(1) << 26;

// The two budget checks every decoder makes before it allocates or grows its samples:
// `frames` at the file's rate, then floor(frames * output_rate / source_rate) at the output
// rate. Both rates must be nonzero; the callers have refused zero rates already.
Result<void> check_pcm_budget(uint64_t frames, uint32_t source_rate, uint32_t output_rate);

// Refuses a sound that would have no samples: `frames` of none, or too few at `source_rate`
// to make one at `output_rate` (floor(frames * output_rate / source_rate) = 0). Both rates
// nonzero, frames within the budget.
Result<void> check_some_samples(uint64_t frames, uint32_t source_rate, uint32_t output_rate);

// Makes room for `total` samples (at most the budget), doubling the capacity so appends per
// packet stay amortised. An allocation failure becomes an error with `context` over it.
Result<void> reserve_samples(std::vector<float>& samples, uint64_t total, const char* context);

// Brings mono samples from `source_rate` to `output_rate` by linear interpolation between
// neighbours, without filtering. Takes the samples over; equal rates or no samples hand the
// same storage back. Bit-exact: the operation order is fixed and the file is compiled without
// fused multiply-add. Any thread.
Result<std::vector<float>> resample_linear(std::vector<float> samples, uint32_t source_rate,
                                           uint32_t output_rate);

}  // namespace quorvane::audio
