#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/repl_parser.h"
#include "shell/repl_reply.h"

// The console commands that set up the display, the environment and the simulated headset, and
// report the draw-op and fuel counters. Frame thread only.
namespace quorvane::shell {

class App;

// The reply when `command` is one of these commands; empty otherwise.
std::optional<ReplReply> run_display_command(App&, const ReplCommand&, ReplJobLimits* job);

// The most draw operations a guest frame holds, and the text and mesh limit of the guests'
// toolkit, as the op report names them.
constexpr uint32_t guest_ops_cap = 8192;
constexpr uint32_t guest_ops_cliff = 2047;

// The largest offscreen side `size` accepts, the 2D texture limit every device offers.
constexpr uint32_t max_console_surface_px = 8192;

// The mod whose duel profiler reads "<mod>.glass_profile" from storage.
constexpr std::string_view glass_profile_mod = "glasswarden";

// "RRGGBB" or "RRGGBBAA" after trimming and any leading "#"; a pair that is not two hex digits
// reads as 0 (alpha 1.0). Empty for any other length.
std::optional<std::array<float, 4>> parse_letterbox_color(std::string_view text);

// "fuel updates={} max={} p99={} p50={} total={}", or "fuel updates=0" without samples.
std::string format_fuel_report(std::span<const uint64_t> samples);
// Each sample in decimal followed by a line feed, in sample order.
std::string join_numbers(std::span<const uint64_t> samples);

}  // namespace quorvane::shell
