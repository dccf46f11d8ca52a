/*
 * Turns the result of a mod test into text, taking one of two paths. A failed run gives the error
 * and the logged values from both ends of the list, and stops there. A finished run gives a
 * summary line, the first logged values, the first draw commands and the box around all of them.
 * Coordinates pass through format_report_coordinate, so the same value prints the same way
 * throughout.
 */
#include "toolchain/test_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "toolchain/test_env.h"

namespace quorvane::toolchain {

namespace {

// The headings spell out "first 20" and "last 20" as text, so a change here needs those strings
// changed too.
constexpr size_t report_log_values = 20;
constexpr size_t report_draw_lines = 50;
// Sprite ids in this range are taken as one glyph of text each: printable ASCII.
constexpr uint32_t first_glyph_id = 32;
constexpr uint32_t last_glyph_id = 126;

// The kind is tested as well because rect records have a sprite word too. Sprite 65 counts as 'A';
// 31 and 127 fall just outside.
bool is_glyph(const LegacyDrawCmd& c) {
    return c.kind == legacy_kind_sprite && c.sprite >= first_glyph_id && c.sprite <= last_glyph_id;
}

std::string value_list(std::span<const int32_t> values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

// "Logs (first 20): [...]", with the more-suffix when there are more; no line break.
std::string first_logs(const std::vector<int32_t>& values) {
    // Limited to the list's size, since asking a span for more elements than it has is undefined.
    // With 23 values, 20 are shown and the suffix reads "+3 more".
    const size_t shown = std::min(values.size(), report_log_values);
    std::string out = "Logs (first 20): " + value_list(std::span(values).first(shown));
    if (values.size() > report_log_values) out += fmt::format(" ... +{} more", values.size() - report_log_values);
    return out;
}

// A sprite with id 65 ends in "id=65 (FONT CHAR 'A')". A kind that is neither rect nor sprite
// prints as "?", as the records can hold other numbers.
std::string command_line(const LegacyDrawCmd& c) {
    const char* kind = c.kind == legacy_kind_rect ? "rect" : c.kind == legacy_kind_sprite ? "sprite" : "?";
    std::string out = fmt::format("  {}: ({},{}) {}x{} #{:08X}", kind, format_report_coordinate(c.x),
                                  format_report_coordinate(c.y), format_report_coordinate(c.w),
                                  format_report_coordinate(c.h), c.colour);
    if (c.kind == legacy_kind_sprite) {
        if (is_glyph(c)) out += fmt::format(" id={} (FONT CHAR '{}')", c.sprite, static_cast<char>(c.sprite));
        else out += fmt::format(" id={} (font char, non-printable)", c.sprite);
    }
    return out + "\n";
}

// NaN takes no part: the other value stands.
float min_ignoring_nan(float a, float b) { return std::isnan(b) ? a : std::isnan(a) ? b : std::min(a, b); }
// The result is NaN only if both arguments are; the running bounds below start as infinities, so
// they never become NaN.
float max_ignoring_nan(float a, float b) { return std::isnan(b) ? a : std::isnan(a) ? b : std::max(a, b); }

// The bounds start inside out, so the first real number replaces them. Boxes at (10,20) sized
// 30x40 and at (0,50) sized 5x5 give (0,20) to (40,60).
std::string bounding_box_line(const std::vector<LegacyDrawCmd>& cmds) {
    float min_x = std::numeric_limits<float>::infinity(), min_y = min_x;
    float max_x = -std::numeric_limits<float>::infinity(), max_y = max_x;
    for (const auto& c : cmds) {
        min_x = min_ignoring_nan(min_x, c.x);
        min_y = min_ignoring_nan(min_y, c.y);
        max_x = max_ignoring_nan(max_x, c.x + c.w);
        max_y = max_ignoring_nan(max_y, c.y + c.h);
    }
    // No line at all when the least x is infinite, as when every x was NaN.
    if (!std::isfinite(min_x)) return "";
    return fmt::format("Bounding box: ({},{}) to ({},{}) [screen is {}x{}]\n", format_report_coordinate(min_x),
                       format_report_coordinate(min_y), format_report_coordinate(max_x),
                       format_report_coordinate(max_y), test_screen_width, test_screen_height);
}

}  // namespace

// Halves go to the even neighbour, so 2.5 prints "2" and 3.5 prints "4"; -0.4 prints "-0".
std::string format_report_coordinate(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The default rounding mode rounds halves to even and keeps the sign of a zero.
    const double rounded = std::nearbyint(static_cast<double>(value));
    // Minus zero compares equal to zero, so only the sign bit tells them apart.
    if (rounded == 0.0) return std::signbit(rounded) ? "-0" : "0";
    return fmt::format("{:.0f}", rounded);
}

std::string format_test_report(const TestRunResult& result) {
    std::string out;
    const auto& logs = result.log_values;
    if (result.error) {
        out += fmt::format("ERROR after {} frames: {}\n", result.frames_run, *result.error);
        if (logs.empty()) return out;
        out += first_logs(logs) + "\n";
        // The two lists may overlap: with 25 values, the sixth to the twentieth appear in both.
        if (logs.size() > report_log_values)
            out += "Logs (last 20): " + value_list(std::span(logs).last(report_log_values)) + "\n";
        return out;
    }

    const auto& cmds = result.legacy_cmds;
    const auto rects = std::count_if(cmds.begin(), cmds.end(), [](const auto& c) { return c.kind == legacy_kind_rect; });
    const auto sprites =
        std::count_if(cmds.begin(), cmds.end(), [](const auto& c) { return c.kind == legacy_kind_sprite; });
    const auto glyphs = std::count_if(cmds.begin(), cmds.end(), is_glyph);
    out += fmt::format("OK: ran {} frames, {} log calls, {} framework ops, {} old draw cmds ({} rects, {} font glyphs)\n",
                       result.frames_run, logs.size(), result.frame_ops.size(), cmds.size(), rects, glyphs);
    // Without the first test, a run with no sprites would match too, since both counts are 0.
    if (sprites > 0 && glyphs == sprites)
        out += "NOTE: All sprites are font glyphs (text). There are no graphical sprites.\n";
    if (!logs.empty()) out += first_logs(logs) + "\n";
    if (!cmds.empty()) {
        out += "Draw commands on final frame:\n";
        for (size_t i = 0; i < std::min(cmds.size(), report_draw_lines); ++i) out += command_line(cmds[i]);
        if (cmds.size() > report_draw_lines) out += fmt::format("  ... +{} more\n", cmds.size() - report_draw_lines);
        // Gets the full list, so commands beyond the printed 50 still widen the box.
        out += bounding_box_line(cmds);
    }
    return out;
}

}  // namespace quorvane::toolchain
