#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace quorvane::core {

// A pinned frame clock: each frame advances `step_us`, starting from `epoch_us` (µs since 1970).
struct ClockSpec {
    int64_t step_us = 0;
    int64_t epoch_us = 0;
    bool operator==(const ClockSpec&) const = default;
};

constexpr int64_t default_clock_epoch_us = 1'767'225'600'000'000;  // 2026-01-01T00:00:00Z
constexpr int64_t default_clock_step_us = 16'667;

// Reads "<step_us>[:<epoch_us>]". The error's message is the text the console and the start-up
// report show.
Result<ClockSpec> parse_clock_spec(std::string_view text);

// Decimal readers shared by the console language: an optional "+" (and "-" for signed), then
// ASCII digits, within the type. Empty on anything else.
std::optional<int64_t> parse_decimal_i64(std::string_view);
std::optional<uint64_t> parse_decimal_u64(std::string_view);

}  // namespace quorvane::core
