/*
 * Turns clock settings and plain decimal text into range-checked integers. The spec parser trims,
 * splits at the colon and hands each field to the signed reader, which takes off the sign and
 * leaves digits and overflow to the unsigned one. The readers fail with an empty optional, which
 * the spec parser turns into a message quoting the field.
 */
#include "core/clock_spec.h"

#include <charconv>
#include <limits>

#include "core/utf8.h"

namespace quorvane::core {

std::optional<uint64_t> parse_decimal_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A value too large for 64 bits sets ec, so it is refused rather than wrapped.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<int64_t> parse_decimal_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    auto magnitude = parse_decimal_u64(s);
    // The unsigned reader takes a "+" of its own, so without this check "-+5" would read as -5.
    if (!magnitude || (!s.empty() && s.front() == '+')) return std::nullopt;
    constexpr uint64_t max_positive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
        if (*magnitude > max_positive + 1) return std::nullopt;
        // Negating while unsigned lets 9223372036854775808 become the lowest int64_t, whose
        // magnitude no int64_t can hold.
        return static_cast<int64_t>(0 - *magnitude);
    }
    if (*magnitude > max_positive) return std::nullopt;
    return static_cast<int64_t>(*magnitude);
}

Result<ClockSpec> parse_clock_spec(std::string_view text) {
    auto trimmed = trim_unicode(text);
    if (trimmed.empty()) return Error("expected <step_us>[:<epoch_us>]");
    auto colon = trimmed.find(':');
    std::string_view step_field = trim_unicode(trimmed.substr(0, colon));
    std::optional<std::string_view> epoch_field;
    if (colon != std::string_view::npos) {
        auto rest = trimmed.substr(colon + 1);
        if (rest.find(':') != std::string_view::npos)
            return Error::msg("too many ':' separated fields in '{}'", trimmed);
        epoch_field = trim_unicode(rest);
    }
    auto step = parse_decimal_i64(step_field);
    if (!step) return Error::msg("step '{}' is not an integer number of microseconds", step_field);
    if (*step <= 0) return Error::msg("step must be positive, got {}", *step);
    ClockSpec spec{*step, default_clock_epoch_us};
    // "5:" still sets the field, empty, and is refused here; unlike the step, the epoch may be
    // zero or negative.
    if (epoch_field) {
        auto epoch = parse_decimal_i64(*epoch_field);
        if (!epoch) return Error::msg("epoch '{}' is not an integer number of microseconds", *epoch_field);
        spec.epoch_us = *epoch;
    }
    return spec;
}

}  // namespace quorvane::core
