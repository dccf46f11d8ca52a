/*
 * Checks resample_linear on short inputs whose results can be worked out by hand, comparing floats
 * by their bits. The output length is floor(samples * to / from), and output i is read at position
 * i * from / to, between two neighbouring inputs. The other tests cover the paths around that
 * arithmetic: equal rates hand the caller's buffer back, zero rates are refused, and the sample
 * budget holds for the input as well as for the output.
 */
#include "audio/resampler.h"

#include <bit>

#include "support/test_support.h"

namespace quorvane::audio {
namespace {

// Exact comparison, bit for bit: the resampler promises the same floats on every machine.
void expect_bits(const std::vector<float>& got, const std::vector<float>& want) {
    // ASSERT_EQ leaves this helper when the lengths differ, so the loop cannot index past the end
    // of want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << got[i] << " vs " << want[i];
    }
}

// A float by its bits: the expected values below were worked out by hand as frac * (b - a) + a,
// each step rounded to f32 on its own, and are written exactly.
float bits(uint32_t pattern) { return std::bit_cast<float>(pattern); }

TEST(ResampleLinear, DoublesFourSamplesExactly) {
    const float x0 = 0.1f, x1 = -0.7f, x2 = 0.33f, x3 = 1.0f;
    // 4 * 44100 / 22050 gives 8 samples at steps of 0.5. The last lies at position 3.5, with no
    // right neighbour, so x3 is repeated.
    auto out = TRY_OR_FAIL(resample_linear({x0, x1, x2, x3}, 22050, 44100));
    expect_bits(out, {x0,
                      bits(0xbe99999a),   // -0.300000012 = 0.5 * (-0.7 - 0.1) + 0.1
                      x1,
                      bits(0xbe3d70a4),   // -0.185000002 = 0.5 * (0.33 + 0.7) - 0.7
                      x2,
                      bits(0x3f2a3d70),   // 0.664999962 = 0.5 * (1 - 0.33) + 0.33
                      x3, x3});
}

TEST(ResampleLinear, DownsamplesThreeSamplesToTwo) {
    const float x0 = 0.25f, x1 = -0.5f, x2 = 0.75f;
    // 3 * 44100 / 48000 = 2.76 is floored to 2 samples, so x2 enters only as the right neighbour
    // of x1.
    auto out = TRY_OR_FAIL(resample_linear({x0, x1, x2}, 48000, 44100));
    // pos = 48000 / 44100 = 1.0884353741…: j = 1, frac = 0.0884353742 once rounded to f32
    // (0x3db51d9b), and 0.0884353742 * (0.75 + 0.5) - 0.5 = -0.389455795.
    expect_bits(out, {x0, bits(0xbec766c0)});
}

TEST(ResampleLinear, PassesEqualRatesAndEmptyInputThroughWithoutACopy) {
    std::vector<float> samples = {0.5f, -0.25f, 1.0f};
    const float* storage = samples.data();
    auto out = TRY_OR_FAIL(resample_linear(std::move(samples), 44100, 44100));
    EXPECT_EQ(out.data(), storage);
    expect_bits(out, {0.5f, -0.25f, 1.0f});

    struct Rates { uint32_t from, to; };
    for (Rates r : {Rates{22050, 48000}, Rates{48000, 44100}, Rates{1, 4000000000u}}) {
        SCOPED_TRACE(r.from);
        EXPECT_TRUE(TRY_OR_FAIL(resample_linear({}, r.from, r.to)).empty());
    }
}

TEST(ResampleLinear, OneSampleDownsampledGivesNothing) {
    EXPECT_TRUE(TRY_OR_FAIL(resample_linear({0.5f}, 48000, 44100)).empty());
}

TEST(ResampleLinear, RefusesZeroRatesBeforeAnything) {
    struct Case { std::vector<float> samples; uint32_t from, to; };
    // The empty inputs show that the rates are checked before empty input is passed through.
    const Case cases[] = {{{}, 0, 44100}, {{0.5f}, 0, 44100}, {{0.5f}, 44100, 0}, {{}, 44100, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples.size() << " " << c.from << " " << c.to);
        auto out = resample_linear(c.samples, c.from, c.to);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().to_string(), "sample rates must be nonzero");
    }
}

TEST(ResampleLinear, HoldsBothBudgets) {
    std::vector<float> full(PCM_BUDGET_SAMPLES, 0.25f);
    const float* storage = full.data();
    auto passed = TRY_OR_FAIL(resample_linear(std::move(full), 48000, 48000));
    EXPECT_EQ(passed.data(), storage);

    // Equal rates need no arithmetic, yet one sample over the budget is still refused.
    passed.push_back(0.0f);
    auto over = resample_linear(std::move(passed), 48000, 48000);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().to_string(), "decoded audio exceeds PCM budget");

    // floor(40,000,000 * 48,000 / 22,050) = 87,074,829 output samples.
    auto grown = resample_linear(std::vector<float>(40'000'000), 22050, 48000);
    ASSERT_FALSE(grown.ok());
    EXPECT_EQ(grown.error().to_string(), "resampled audio exceeds PCM budget");
}

TEST(ResampleLinear, RepeatsTheLastSampleWhenUpsampling) {
    // 2 * 3 / 1 = 6 samples at steps of 1/3; those at 4/3 and 5/3 lie past the last input and
    // repeat it.
    auto out = TRY_OR_FAIL(resample_linear({0.0f, 1.0f}, 1, 3));
    // The fractions 1/3 and 2/3 rounded to f32, times 1: 0.333333343 and 0.666666687.
    expect_bits(out, {0.0f, bits(0x3eaaaaab), bits(0x3f2aaaab), 1.0f, 1.0f, 1.0f});
}

}  // namespace
}  // namespace quorvane::audio
