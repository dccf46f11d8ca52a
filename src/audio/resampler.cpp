/*
 * Bounds and rate-converts the mono float buffers that decoders fill. A decoder passes its frame
 * count through check_pcm_budget first, because check_some_samples multiplies without a bound of
 * its own, and finishes in resample_linear, which repeats the budget check on what it receives.
 */
#include "audio/resampler.h"

#include <algorithm>
#include <new>

namespace quorvane::audio {

Result<void> check_pcm_budget(uint64_t frames, uint32_t source_rate, uint32_t output_rate) {
    if (frames > PCM_BUDGET_SAMPLES) return Error("decoded audio exceeds PCM budget");
    // frames <= 2^26 and the rate < 2^32: the product stays below 2^58.
    if (frames * output_rate / source_rate > PCM_BUDGET_SAMPLES)
        return Error("resampled audio exceeds PCM budget");
    return ok();
}

Result<void> check_some_samples(uint64_t frames, uint32_t source_rate, uint32_t output_rate) {
    if (frames == 0) return Error("the sound holds no audio");
    // The division rounds down: 1 frame from 48000 to 44100 Hz gives 0 and is refused, 2 frames
    // give 1 and pass.
    if (frames * output_rate / source_rate == 0)
        return Error::msg("{} sample frame{} at {} Hz make{} no sample at the output rate of {} Hz", frames,
                          frames == 1 ? "" : "s", source_rate, frames == 1 ? "s" : "", output_rate);
    return ok();
}

Result<void> reserve_samples(std::vector<float>& samples, uint64_t total, const char* context) {
    if (total <= samples.capacity()) return ok();
    // The doubling stops at the budget: with a capacity of 40,000,000, a total of 40,000,001
    // reserves 67,108,864 rather than 80,000,000.
    const uint64_t grown = std::min<uint64_t>(std::max<uint64_t>(total, uint64_t(samples.capacity()) * 2),
                                              std::max(total, PCM_BUDGET_SAMPLES));
    try {
        samples.reserve(grown);
    } catch (const std::bad_alloc&) {
        return Error::msg("cannot allocate {} samples", grown).context(context);
    }
    return ok();
}

Result<std::vector<float>> resample_linear(std::vector<float> samples, uint32_t source_rate,
                                           uint32_t output_rate) {
    if (source_rate == 0 || output_rate == 0) return Error("sample rates must be nonzero");
    const uint64_t n = samples.size();
    TRY(check_pcm_budget(n, source_rate, output_rate));
    // Empty input has to leave here, since n - 1 below would wrap around.
    if (source_rate == output_rate || n == 0) return samples;

    const uint64_t m = n * output_rate / source_rate;
    std::vector<float> out;
    try {
        out.reserve(m);
    } catch (const std::bad_alloc&) {
        return Error::msg("cannot allocate {} samples", m).context("allocate resampled audio");
    }
    const double step = double(source_rate) / double(output_rate);
    const uint64_t last = n - 1;
    for (uint64_t i = 0; i < m; ++i) {
        const double pos = double(i) * step;
        // pos is never negative and far below 2^64, so the conversion truncates without
        // saturating.
        const uint64_t j = uint64_t(pos);
        // Clamping repeats the final sample past the end: 4 samples from 22050 to 44100 Hz give m
        // = 8 and step 0.5, so i = 7 lands at 3.5 and both neighbours are sample 3.
        const float a = samples[std::min(j, last)];
        const float b = samples[std::min(j + 1, last)];
        const float frac = float(pos - double(j));
        const float diff = b - a;
        const float scaled = frac * diff;
        out.push_back(scaled + a);
    }
    return out;
}

}  // namespace quorvane::audio
