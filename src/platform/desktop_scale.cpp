/*
 * Finds the desktop's scale in the X server's resource text. x11_desktop_scale fetches that text
 * and desktop_scale_from_resources parses it line by line, dividing the dots per inch by 96.
 * Whatever is missing or unusable ends up as 1.0.
 */
#include "platform/desktop_scale.h"

#include <X11/Xlib.h>

#include <charconv>
#include <cmath>
#include <string>

#include "core/lines.h"
#include "core/owned.h"

namespace quorvane::platform {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

int close_display(Display* display) { return XCloseDisplay(display); }

}  // namespace

std::optional<double> desktop_scale_from_resources(std::string_view resources) {
    std::optional<double> scale;
    for (std::string_view line : core::lines(resources)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "Xft.dpi") continue;
        const std::string_view value = trim(line.substr(colon + 1));
        double dpi = 0.0;
        const auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), dpi);
        // The whole value must be a number, so "96dpi" is skipped; from_chars also accepts "inf"
        // and "nan", hence the finite check. A skipped line leaves an earlier result in place.
        if (error != std::errc() || rest != value.data() + value.size() || !std::isfinite(dpi)) continue;
        const double candidate = dpi / base_dpi;
        // Like the resource manager, the last entry for the name wins.
        if (candidate >= min_desktop_scale && candidate <= max_desktop_scale) scale = candidate;
        else scale.reset();
    }
    return scale;
}

double x11_desktop_scale() {
    core::Owned<Display*, close_display> display(XOpenDisplay(nullptr));
    if (!display) return 1.0;
    // The text belongs to the display connection, so it is parsed before display closes on return.
    const char* resources = XResourceManagerString(display.get());
    if (resources == nullptr) return 1.0;
    return desktop_scale_from_resources(resources).value_or(1.0);
}

}  // namespace quorvane::platform
