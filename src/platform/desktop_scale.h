#pragma once
#include <optional>
#include <string_view>

// The scale the desktop asks applications to draw at. X11 has no per-window scale: desktops
// publish it as the Xft.dpi resource (96 dots per inch is 1.0).
namespace quorvane::platform {

constexpr double base_dpi = 96.0;
constexpr double min_desktop_scale = 0.5;
constexpr double max_desktop_scale = 4.0;

// The scale in an X resource text ("Xft.dpi:\t144" → 1.5); empty when the text has no usable
// Xft.dpi (missing, not a number, or a scale outside 0.5..4).
std::optional<double> desktop_scale_from_resources(std::string_view resources);

// The running X server's Xft.dpi as a scale; 1.0 without a display or the resource.
double x11_desktop_scale();

}  // namespace quorvane::platform
