/*
 * Builds the two status lines and the button or progress bar of the games menu from an
 * AppInfoSnapshot. draw_update_panel appends them to the caller's op list: the text first, then a
 * button when the update state offers an action, or a bar while a download runs. The line builders
 * depend only on their arguments and measure length in characters; HOME is read in the draw
 * function and handed in, so they can run without an environment or a window.
 */
#include "shell/update_panel.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/utf8.h"
#include "shell/menu_layout.h"
#include "shell/mod_selector.h"
#include "shell/overlay.h"

namespace quorvane::shell {
namespace {

using gpu::DrawOp;
namespace draw = gpu::draw;

// The first line is cut past this many characters, the second shortened past that many.
constexpr size_t max_status_line_chars = 110;
constexpr size_t max_address_line_chars = 86;
// Fewer characters than this left for the log file, and it is shown whole instead.
constexpr int64_t min_shortened_log_chars = 8;
constexpr float status_line_size = 13.0f;
constexpr float address_line_size = 11.0f;
constexpr float label_size = 13.0f;
constexpr Rgba status_line_colour{0.58f, 0.62f, 0.74f, 0.92f};
constexpr Rgba address_line_colour{0.54f, 0.57f, 0.66f, 0.85f};
constexpr Rgba button_colour{0.05f, 0.2f, 0.52f, 1.0f};
constexpr Rgba bar_back_colour{0.015f, 0.02f, 0.04f, 1.0f};
constexpr Rgba label_colour{1.0f, 1.0f, 1.0f, 1.0f};
// One character but three bytes in UTF-8, so the length limits count it as 1.
constexpr std::string_view ellipsis = "\u2026";

// Characters, not bytes: the lines hold paths and names in any script.
size_t char_count(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size(); ++count) {
        size_t length = 1;
        (void)core::decode_utf8_at(text, pos, &length);
        // Moves at least one byte even if the decoder reports a length of zero; otherwise the loop
        // would not end.
        pos += std::max<size_t>(length, 1);
    }
    return count;
}

// The byte offset of character `n` (the end when the text is shorter).
size_t char_offset(std::string_view text, size_t n) {
    size_t pos = 0;
    for (size_t i = 0; i < n && pos < text.size(); ++i) {
        size_t length = 1;
        (void)core::decode_utf8_at(text, pos, &length);
        pos += std::max<size_t>(length, 1);
    }
    // A sequence cut off at the end could carry pos past the text, and substr throws for an offset
    // beyond the size.
    return std::min(pos, text.size());
}

std::string_view first_chars(std::string_view text, size_t n) { return text.substr(0, char_offset(text, n)); }
std::string_view last_chars(std::string_view text, size_t n) {
    const size_t total = char_count(text);
    // The min keeps the unsigned subtraction from wrapping: asking for more characters than there
    // are returns the whole text.
    return text.substr(char_offset(text, total - std::min(n, total)));
}

// Bytes in whole megabytes (10^6), rounded to the nearest.
uint64_t megabytes(uint64_t bytes) { return bytes / 1'000'000 + (bytes % 1'000'000 >= 500'000 ? 1 : 0); }

std::string size_text(const update::Downloading& d) {
    // An expected size of 0 means unknown, so only the received amount is shown. With both known,
    // 1,499,999 of 2,500,000 bytes reads "1 / 3 MB".
    if (d.expected == 0) return fmt::format("{} MB", megabytes(d.received));
    return fmt::format("{} / {} MB", megabytes(d.received), megabytes(d.expected));
}

std::optional<std::string> age_text(const AppInfoSnapshot& info) {
    // No age without a timestamp, nor before the first check, when there is no result to date.
    if (!info.state_age || std::holds_alternative<update::NotChecked>(info.update_state)) return std::nullopt;
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(*info.state_age).count();
    if (seconds < 30) return std::string("just now");
    // Integer division rounds down: 3599 seconds reads "59m ago" and 7199 seconds "1h ago".
    if (seconds < 3600) return fmt::format("{}m ago", seconds / 60);
    return fmt::format("{}h ago", seconds / 3600);
}

// Removes repeated prefixes too. The prefix must not be empty, since every text starts with an
// empty one and the loop would never end.
std::string_view strip_leading(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

std::string address_line(std::string_view address, std::string_view log_text) {
    // The fixed wording takes 8 characters. update_address_line subtracts 9, these and the
    // ellipsis, so a change here must be made there as well.
    return fmt::format("asks {} \u00b7 {}", address, log_text);
}

void text(std::vector<DrawOp>& out, uint32_t font, float x, float y, float size, Rgba c, std::string value) {
    out.push_back(draw::Text{.font = font, .x = x, .y = y, .size = size, .r = c.r, .g = c.g, .b = c.b, .a = c.a,
                             .text = std::move(value)});
}

void rect(std::vector<DrawOp>& out, float x, float y, float w, float h, Rgba c) {
    out.push_back(draw::Rect{.x = x, .y = y, .w = w, .h = h, .r = c.r, .g = c.g, .b = c.b, .a = c.a});
}

// The label centred in the area by the advances of its characters.
void label(std::vector<DrawOp>& out, const TextMetrics& metrics, uint32_t font, MenuRect area, std::string value) {
    // Measured at label_size, the size it is drawn with; a different size in either place would
    // put the label off centre.
    const float w = metrics.width(font, value, label_size);
    text(out, font, area.x + (area.w - w) / 2.0f, area.y + 7.5f, label_size, label_colour, std::move(value));
}

// States without an action give nothing, and the caller then draws no button. The views point at
// string literals, so they stay valid after the call.
std::optional<std::string_view> button_label(const update::UpdateState& state) {
    if (std::holds_alternative<update::Available>(state)) return "Download";
    if (std::holds_alternative<update::Staged>(state)) return "Apply";
    if (std::holds_alternative<update::DownloadFailed>(state)) return "Retry download";
    return std::nullopt;
}

}  // namespace

std::string update_state_text(const update::UpdateState& state) {
    // The last branch takes whatever state is not named above and reads its reason, so a new state
    // without that field fails to compile until it gets a branch.
    return std::visit(
        [](const auto& s) -> std::string {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, update::NotChecked>) return "no check yet";
            else if constexpr (std::is_same_v<S, update::Checking>) return "checking\u2026";
            else if constexpr (std::is_same_v<S, update::UpToDate>) return "up to date";
            else if constexpr (std::is_same_v<S, update::Available>) return fmt::format("update available: {}", s.code);
            else if constexpr (std::is_same_v<S, update::Downloading>) return "downloading\u2026 " + size_text(s);
            else if constexpr (std::is_same_v<S, update::DownloadFailed>) return fmt::format("download failed: {}", s.code);
            else if constexpr (std::is_same_v<S, update::Staged>) return fmt::format("ready to apply {}", s.code);
            else return fmt::format("check failed: {}", s.reason);
        },
        state);
}

std::string update_status_line(const AppInfoSnapshot& info) {
    std::string line = fmt::format("v{} ({}) \u00b7 {} \u00b7 {}", info.version_name, info.version_code, info.platform,
                                   update_state_text(info.update_state));
    // The age goes last, so it is the first part lost when the line is cut.
    if (std::optional<std::string> age = age_text(info)) line += " \u00b7 " + *age;
    // A line of 110 characters stays whole; one of 111 keeps 109 and gains the ellipsis, 110
    // again.
    if (char_count(line) > max_status_line_chars)
        line = std::string(first_chars(line, max_status_line_chars - 1)) + std::string(ellipsis);
    return line;
}

std::string update_address_line(const AppInfoSnapshot& info, const std::optional<std::string>& home) {
    std::string log_text = "no log file (logs go to the console)";
    if (info.log_path) {
        log_text = core::sanitize_utf8(*info.log_path);
        // With a home of /home/ab, /home/ab/q.log becomes ~/q.log. An empty home is excluded
        // because it would match every path and put a tilde before it.
        if (home && !home->empty() && log_text.starts_with(*home)) log_text = "~" + log_text.substr(home->size());
    }
    // The scheme is dropped to save room, before the address is measured.
    const std::string_view address = strip_leading(strip_leading(info.manifest_url, "https://"), "http://");
    std::string line = address_line(address, log_text);
    if (char_count(line) <= max_address_line_chars) return line;
    // What the line leaves for the log file besides "asks ", " · " and the "…", two thirds of it
    // kept from the end, where the file's name is.
    const int64_t k = int64_t(max_address_line_chars) - 9 - int64_t(char_count(address));
    const int64_t log_chars = int64_t(char_count(log_text));
    // k + 1 is the length of the shortened log text with its ellipsis. A long address can make k
    // negative, which is why the sums are signed; this test returns before k is cast to size_t,
    // and the line then stays over the limit.
    if (k + 1 < min_shortened_log_chars || k + 1 >= log_chars) return line;
    // For a 20-character address k is 86 - 9 - 20 = 57, so t is 38 and 19 characters are kept from
    // the front. With the ellipsis that makes 58, and 8 + 20 + 58 fills the 86 exactly.
    const int64_t t = 2 * k / 3;
    const std::string shortened = std::string(first_chars(log_text, size_t(k - t))) + std::string(ellipsis) +
                                  std::string(last_chars(log_text, size_t(t)));
    return address_line(address, shortened);
}

void draw_update_panel(std::vector<DrawOp>& out, const ModSelector& menu, uint32_t width, uint32_t height,
                       const TextMetrics& metrics, const AppInfoSnapshot& info) {
    const auto [top, right, bottom, left] = menu_insets(menu);
    (void)top;
    (void)right;
    const uint32_t font = menu.body_font;
    const float x = std::max(left, 18.0f);
    // Placed up from the bottom edge, clear of the inset or at least 16: a height of 720 without
    // an inset gives 693, and the status line sits 17 higher at 676.
    const float second_y = static_cast<float>(height) - (std::max(bottom, 16.0f) + 11.0f);
    // Null when HOME is unset; the log path is then shown in full.
    const char* home = std::getenv("HOME");
    text(out, font, x, second_y - 17.0f, status_line_size, status_line_colour, update_status_line(info));
    text(out, font, x, second_y, address_line_size, address_line_colour,
         update_address_line(info, home ? std::optional<std::string>(home) : std::nullopt));

    const MenuRect area = update_button_area(menu, width, height);
    if (const std::optional<std::string_view> name = button_label(info.update_state)) {
        rect(out, area.x, area.y, area.w, area.h, button_colour);
        label(out, metrics, font, area, std::string(*name));
    } else if (const auto* d = std::get_if<update::Downloading>(&info.update_state)) {
        rect(out, area.x, area.y, area.w, area.h, bar_back_colour);
        // Without a known total there is no fraction to show and the division is skipped, leaving
        // the empty bar with its label.
        if (d->expected != 0) {
            // Capped at 1 so that receiving more than announced does not draw past the bar. 30 of
            // 120 bytes fills a quarter of the width.
            const double filled = std::min(1.0, double(d->received) / double(d->expected));
            rect(out, area.x, area.y, float(area.w * filled), area.h, button_colour);
        }
        // Appended after both rectangles, so the label follows them in the op list.
        label(out, metrics, font, area, size_text(*d));
    }
}

}  // namespace quorvane::shell
