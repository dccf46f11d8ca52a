#pragma once
#include <string_view>

// The names this build carries. One executable serves the product (the card-game collection)
// and the platform it runs on; the configuration's app id says which app a run is, and start-up,
// the update channels and the invitation links compare it with these.
namespace quorvane::update {

struct ProductProfile {
    std::string_view app_id;               // the product's own app: one window per user, invitation links
    std::string_view display_name;         // the product in notices, log lines and its desktop entry
    std::string_view platform_app_id;      // the app id that selects the platform's update channel
    std::string_view platform_name;        // the platform in notices; the window title when none is set
    std::string_view legacy_color_app_id;  // the app (and mod folder) drawn with the legacy colour policy
};

inline constexpr ProductProfile product_profile{
    .app_id = "pellwick",
    .display_name = "Tovandry Vadiv",
    .platform_app_id = "quorvane",
    .platform_name = "Quorvane",
    .legacy_color_app_id = "glasswarden",
};

}  // namespace quorvane::update
