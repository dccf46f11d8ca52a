/*
 * Checks how a text of X resources turns into a desktop scale: the Xft.dpi value divided by 96, so
 * 144 gives 1.5, or no value when the entry is absent, malformed or out of range.
 */
#include "platform/desktop_scale.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quorvane::platform {
namespace {

TEST(DesktopScaleFromResources, ReadsXftDpi) {
    struct Case {
        std::string_view name;
        std::string_view resources;
        std::optional<double> scale;
    };
    const Case cases[] = {
        {"plain", "Xft.dpi:\t96\n", 1.0},
        {"one and a half", "Xcursor.size:\t24\nXft.dpi:\t144\nXft.hinting:\t1\n", 1.5},
        {"fractional dpi, blanks, no final line feed", "  Xft.dpi :  120.0  ", 1.25},
        {"carriage returns", "Xft.dpi:\t192\r\n", 2.0},
        {"the last entry wins", "Xft.dpi:\t96\nXft.dpi:\t192\n", 2.0},
        {"missing", "Xcursor.size:\t24\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"not a number", "Xft.dpi:\thigh\n", std::nullopt},
        {"trailing junk", "Xft.dpi:\t96dpi\n", std::nullopt},
        {"too small", "Xft.dpi:\t10\n", std::nullopt},
        {"too large", "Xft.dpi:\t1000\n", std::nullopt},
        {"a longer name is another resource", "Xft.dpiX:\t144\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing doubles exactly is sound here: 1.0, 1.25, 1.5 and 2.0 have exact binary forms.
        // An expected nullopt matches only an empty result.
        EXPECT_EQ(desktop_scale_from_resources(c.resources), c.scale);
    }
}

}  // namespace
}  // namespace quorvane::platform
