/*
 * Carries out the console commands that change the display, the environment and the simulated
 * headset, and those that read the draw-op and fuel counters. run_display_command is the way in:
 * it picks a handler by the command's type, and the handler checks its arguments, changes the App,
 * its GPU state, the host state or the headset state, and answers with one reply. Arguments that
 * fail a check are refused before anything is changed. The text helpers at the end work on their
 * arguments alone, so they need neither an App nor a device.
 */
#include "shell/console_display.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/bytes.h"
#include "core/utf8.h"
#include "gpu/gpu_state.h"
#include "host/guest_world.h"
#include "host/host_state.h"
#include "host/storage_functions.h"
#include "shell/app.h"
#include "shell/console_frames.h"
#include "shell/headless_step.h"
#include "shell/repl_dispatch.h"
#include "shell/xr_sim.h"
#include "shell/xr_state.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

// Degrees per radian as the head reply prints angles.
constexpr float degrees_per_radian = 57.29578f;
// The simulated head before any `xr head`: standing at the origin, eyes 1.3 m up, looking ahead.
constexpr SimHeadPose start_head{0.0f, 1.3f, 0.0f, 0.0f, 0.0f};

// Accepts both letter cases; 'c' and 'C' both give 12. Empty for any other character, so that the
// caller chooses the fallback.
std::optional<uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// The caller must pass at least two characters, since both are read without a length check. "80"
// gives 8 * 16 + 0 = 128, then 128 / 255, about 0.502; "FF" gives exactly 1.0. One bad digit makes
// the whole pair empty.
std::optional<float> hex_pair(std::string_view pair) {
    auto high = hex_digit(pair[0]);
    auto low = hex_digit(pair[1]);
    if (!high || !low) return std::nullopt;
    return static_cast<float>(*high * 16 + *low) / 255.0f;
}

// Zero and oversized sides are turned away before apply_surface_size is called, so a refused
// command leaves the current surface as it was. A side of exactly 8192 still passes.
ReplReply run_size(App& app, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0)
        return ReplReply::err(fmt::format("size {}x{}: dimensions must be positive", width, height));
    // The device is made with the default limits: a larger target could not be created, and its
    // readback buffer size would overflow.
    if (width > max_console_surface_px || height > max_console_surface_px)
        return ReplReply::err(
            fmt::format("size {}x{}: at most {} pixels a side", width, height, max_console_surface_px));
    auto applied = apply_surface_size(app, width, height);
    if (!applied.ok()) return ReplReply::err(fmt::format("size: {}", applied.error().message()));
    return ReplReply::ok(fmt::format("size {}x{}", width, height));
}

ReplReply run_dpi(App& app, float scale) {
    // A scale of zero, below zero or not finite would put every draw at infinity.
    if (!(std::isfinite(scale) && scale > 0.0f))
        return ReplReply::err(fmt::format("dpi: expected a positive scale, got {}", format_shortest(scale)));
    // The test above is written as a negated "finite and positive" so that NaN, which fails every
    // comparison, is refused along with zero and the infinities.
    if (app.gpu) app.gpu->pixels_per_logical = scale;
    return ReplReply::ok(fmt::format("dpi {}", format_shortest(scale)));
}

// The colour goes to two places: the settings, from which a GPU state made later takes its values,
// and the live GPU state if there is one, so that the change shows without remaking it.
ReplReply run_letterbox(App& app, const std::string& text) {
    auto color = parse_letterbox_color(text);
    if (!color) return ReplReply::err(fmt::format("letterbox: bad hex '{}'", text));
    app.settings().letterbox_color = *color;
    if (app.gpu) app.gpu->letterbox_color = *color;
    return ReplReply::ok(fmt::format("letterbox {}", text));
}

// The size in the reply counts bytes, not characters: a value of one "é" in UTF-8 is reported as 2
// bytes. The path printed is the one the storage layer returned for the key.
ReplReply run_storage(App& app, const std::string& key, const std::string& value) {
    auto path = host::write_storage_file(app.host().storage_root, key, core::text_bytes(value));
    if (!path.ok()) return ReplReply::err(fmt::format("storage {}: {}", key, path.error().message()));
    return ReplReply::ok(fmt::format("storage {} = {} bytes ({})", key, value.size(), path->string()));
}

// The four values are in the order top, right, bottom, left, in the struct as in the reply. A
// command without insets becomes four zeros, which is how earlier insets are cleared.
ReplReply run_safe_area(App& app, const std::optional<std::array<float, 4>>& insets) {
    const std::array<float, 4> values = insets.value_or(std::array<float, 4>{});
    app.safe_area = SafeAreaInsets{values[0], values[1], values[2], values[3]};
    return ReplReply::ok(fmt::format("safe-area top={} right={} bottom={} left={}", format_shortest(values[0]),
                                     format_shortest(values[1]), format_shortest(values[2]),
                                     format_shortest(values[3])));
}

// The optional is stored as it comes, so a command without a code removes an earlier override
// instead of setting it to 0.
ReplReply run_platform(App& app, std::optional<uint32_t> code) {
    app.host().platform_override = code;
    if (code) return ReplReply::ok(fmt::format("platform override = {}", *code));
    return ReplReply::ok("platform override cleared");
}

ReplReply run_xr_on(App& app, uint32_t width, uint32_t height) {
    // The same device limit as `size`: one target holds both eyes.
    if (width > max_console_surface_px || height > max_console_surface_px)
        return ReplReply::err(
            fmt::format("xr on: {}x{}: at most {} pixels a side", width, height, max_console_surface_px));
    // The snapshot is taken before the start so that a head pose set earlier carries over into the
    // new session; start_head serves only when there is none. The target is split side by side:
    // 2560x1280 gives two eyes of 1280x1280.
    const XrSnapshot snap = xr_snapshot();
    auto started = xr_sim_on(app, snap.sim_head.value_or(start_head), width, height);
    if (!started.ok()) return ReplReply::err(fmt::format("xr on: {}", started.error().message()));
    return ReplReply::ok(fmt::format("xr on {}x{} (two eyes of {}x{})", width, height, width / 2, height));
}

// The exchange empties the saved setting as it reads it, so fixed aspect is given back once. A
// second `xr off` still resets the session but leaves alone a fixed-aspect choice made in between.
ReplReply run_xr_off(App& app) {
    xr_reset(app);
    if (const std::optional<bool> saved = std::exchange(app.xr_saved_fixed_aspect, std::nullopt))
        apply_fixed_aspect(app, *saved);
    return ReplReply::ok("xr off");
}

// The pose's angles are in radians and are passed on unchanged; only the reply turns them into
// degrees, so a yaw of 0.5 prints as 28.6°.
ReplReply run_xr_head(App& app, const repl::XrPose& pose) {
    if (!xr_snapshot().active) return ReplReply::err("xr head: no session — `xr on` first");
    // Stands in for the target size when there is no GPU state; otherwise the size of the current
    // surface is used.
    uint32_t width = 1280, height = 800;
    if (app.gpu) {
        width = app.gpu->surface_config.width;
        height = app.gpu->surface_config.height;
    }
    xr_set_sim_head(SimHeadPose{pose.x, pose.y, pose.z, pose.yaw, pose.pitch}, width, height);
    return ReplReply::ok(fmt::format("xr head ({:.2f}, {:.2f}, {:.2f}) yaw {:.1f}° pitch {:.1f}°", pose.x, pose.y,
                                     pose.z, pose.yaw * degrees_per_radian, pose.pitch * degrees_per_radian));
}

ReplReply run_xr_hand(const repl::XrHand& command) {
    const std::string_view name = command.hand == 0 ? "left" : "right";
    // A command without a pose replaces the whole controller with a default one, so no stick,
    // trigger or button state lingers from before.
    if (!command.pose) {
        xr_set_hand(command.hand, XrController{});
        return ReplReply::ok(fmt::format("xr hand {} off", name));
    }
    const repl::XrHandPose& p = *command.pose;
    // Built afresh from the command instead of changing the previous state: a field set here
    // replaces whatever an earlier `xr hand` left. The controller must be stored before the
    // snapshot below is taken, or the reply would describe the old aim.
    XrController hand;
    hand.active = 1;
    hand.orientation = yaw_pitch_quat(p.pose.yaw, p.pose.pitch);
    hand.thumbstick = {p.stick_x, p.stick_y};
    hand.position = {p.pose.x, p.pose.y, p.pose.z};
    hand.trigger = p.trigger;
    hand.grip = p.grip;
    hand.buttons = p.buttons;
    xr_set_hand(command.hand, hand);
    // The hit follows the right hand while it is active, so it may speak of the other hand.
    const std::optional<ScreenHit> hit = xr_controller_screen_hit(xr_snapshot());
    if (!hit) return ReplReply::ok(fmt::format("xr hand {} (not pointing at the screen)", name));
    return ReplReply::ok(
        fmt::format("xr hand {} → screen ({:.1f}, {:.1f}){}", name, hit->x, hit->y, hit->pressed ? " pressed" : ""));
}

// The last branch has no test of its own: std::get throws if the variant holds something other
// than XrHand, so a new alternative of XrCommand needs its branch above that line.
ReplReply run_xr(App& app, const repl::XrCommand& command) {
    if (const auto* c = std::get_if<repl::XrOn>(&command)) return run_xr_on(app, c->width, c->height);
    if (std::holds_alternative<repl::XrOff>(command)) return run_xr_off(app);
    if (const auto* c = std::get_if<repl::XrHead>(&command)) return run_xr_head(app, c->pose);
    return run_xr_hand(std::get<repl::XrHand>(command));
}

ReplReply run_prof(App& app, bool on) {
    const std::string key = fmt::format("{}.glass_profile", glass_profile_mod);
    // The stored byte is the character '1' or '0', not the number 1 or 0. The file's whole content
    // is this single byte.
    const uint8_t value = on ? '1' : '0';
    auto written = host::write_storage_file(app.host().storage_root, key, {&value, 1});
    if (!written.ok()) return ReplReply::err(fmt::format("prof: {}", written.error().message()));
    const std::string_view warning =
        app.host().clock_pinned ? " — WARNING: the virtual clock is pinned, so every slot will report 0.0us. Run "
                                  "`clock off` before profiling."
                                : "";
    return ReplReply::ok(fmt::format("prof {} — takes effect for duels created after this point; the report arrives "
                                     "on the guest log every 120 frames{}",
                                     on ? 1 : 0, warning));
}

ReplReply run_ops(App& app, bool reset) {
    host::FrameDrawState& frame = app.host().frame;
    // The reset comes before the peak is read, so `ops` with reset answers peak=0 and 2047 ops of
    // headroom. The last frame's count is left as it is.
    if (reset) frame.ops_peak = 0;
    const uint32_t peak = frame.ops_peak;
    std::string note;
    // Three bands, tested from the top: 8192 and above is at the cap, below 2047 is fine, and 2047
    // to 8191 is past the cliff. A peak of 2000 leaves 2047 - 2000 = 47; the subtraction is
    // unsigned and cannot wrap because this band is entered only below the cliff.
    if (peak > guest_ops_cap - 1)
        note = fmt::format("AT the {}-op cap — ops were DROPPED", guest_ops_cap);
    else if (peak < guest_ops_cliff)
        note = fmt::format("{} ops of headroom to the cliff", guest_ops_cliff - peak);
    else
        note = fmt::format("OVER the {}-op text/mesh cliff — every string and mesh past it was dropped",
                           guest_ops_cliff);
    return ReplReply::ok(fmt::format("ops last={} peak={} cap={} cliff={} — {}", frame.ops_this_frame, peak,
                                     guest_ops_cap, guest_ops_cliff, note));
}

// Works on the host's live sample list by reference, so a reset empties what the host records
// into. The report and the dump leave the list in place.
ReplReply run_fuel(App& app, const repl::FuelCommand& command, const ReplJobLimits* job) {
    auto& samples = app.host().fuel_samples;
    if (!samples) return ReplReply::err("fuel: the guest is not metered; run with QUORVANE_GUEST_FUEL=1");
    if (std::holds_alternative<repl::FuelReport>(command)) {
        const std::vector<uint64_t> copy = *samples;
        return ReplReply::ok(format_fuel_report(copy));
    }
    if (std::holds_alternative<repl::FuelReset>(command)) {
        samples->clear();
        return ReplReply::ok("fuel reset");
    }
    const std::string& typed = std::get<repl::FuelDump>(command).path;
    // The typed path is resolved together with the job's limits first, and only the resolved path
    // is written. Errors up to here name the path as typed, later ones the resolved path.
    auto path = console_output_path(job, typed);
    if (!path.ok()) return ReplReply::err(fmt::format("fuel dump {}: {}", typed, path.error().message()));
    // The file holds the samples in recorded order; the sorting for the report happens on a copy
    // inside format_fuel_report.
    const std::string text = join_numbers(*samples);
    auto written = write_console_file(*path, core::text_bytes(text));
    if (!written.ok()) return ReplReply::err(fmt::format("fuel dump {}: {}", path->string(), written.error().message()));
    return ReplReply::ok(
        fmt::format("fuel dump {} {} updates; {}", path->string(), samples->size(), format_fuel_report(*samples)));
}

}  // namespace

// The job matters only to the `fuel` commands, whose dump writes a file; the other handlers ignore
// it.
std::optional<ReplReply> run_display_command(App& app, const ReplCommand& command, ReplJobLimits* job) {
    using namespace repl;
    const Overloaded run{
        [&](const Size& c) { return run_size(app, c.width, c.height); },
        [&](const Dpi& c) { return run_dpi(app, c.scale); },
        [&](const Letterbox& c) { return run_letterbox(app, c.text); },
        [&](const FixedAspect& c) {
            apply_fixed_aspect(app, c.on);
            return ReplReply::ok(c.on ? "fixed-aspect on" : "fixed-aspect off");
        },
        [&](const Storage& c) { return run_storage(app, c.key, c.value); },
        [&](const SafeArea& c) { return run_safe_area(app, c.insets); },
        [&](const Platform& c) { return run_platform(app, c.code); },
        [&](const TouchDevice& c) {
            app.input.touch_seen = c.on;
            return ReplReply::ok(c.on ? "touch-device 1" : "touch-device 0");
        },
        [&](const Xr& c) { return run_xr(app, c.command); },
        [&](const Prof& c) { return run_prof(app, c.on); },
        [&](const Ops& c) { return run_ops(app, c.reset); },
        [&](const Fuel& c) { return run_fuel(app, c.command, job); },
    };
    return std::visit(
        [&](const auto& c) -> std::optional<ReplReply> {
            // Decided at compile time for each command type. A type in DisplayCommand without a
            // handler in `run` does not compile, while types outside the list give an empty result
            // and never reach `run`.
            if constexpr (is_alternative_of<std::decay_t<decltype(c)>, DisplayCommand>) return run(c);
            else return std::nullopt;
        },
        command);
}

// "#FF8000" becomes red 1.0, green 128 / 255, blue 0.0, alpha 1.0.
std::optional<std::array<float, 4>> parse_letterbox_color(std::string_view text) {
    std::string_view hex = core::trim_unicode(text);
    while (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
    // Guarantees that each substr below yields two full characters, which hex_pair relies on. The
    // length is in bytes, taken after the trimming and the removal of "#".
    if (hex.size() != 6 && hex.size() != 8) return std::nullopt;
    std::array<float, 4> color{0.0f, 0.0f, 0.0f, 1.0f};
    // Pair i starts at character 2 * i. A bad pair costs only its own channel: "FFzz00" still
    // gives red 1.0, with green 0.
    for (size_t i = 0; i < 3; ++i) color[i] = hex_pair(hex.substr(2 * i, 2)).value_or(0.0f);
    if (hex.size() == 8) color[3] = hex_pair(hex.substr(6, 2)).value_or(1.0f);
    return color;
}

std::string format_fuel_report(std::span<const uint64_t> samples) {
    // Must come first: without samples, n - 1 below would wrap round and sorted.back() would have
    // no element to read.
    if (samples.empty()) return "fuel updates=0";
    std::vector<uint64_t> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // Percentiles are picked, not interpolated: the rank is cut down to a whole index. With
    // samples 10, 20, 30, 40, p99 is index 2.97 cut to 2, so 30, and p50 is index 1.5 cut to 1, so
    // 20.
    const auto at = [&](double fraction) {
        return sorted[std::min(n - 1, static_cast<size_t>(fraction * static_cast<double>(n - 1)))];
    };
    uint64_t total = 0;
    // Saturates: a sum past u64 would otherwise wrap round to a small, believable number.
    for (uint64_t sample : sorted) total = sample > UINT64_MAX - total ? UINT64_MAX : total + sample;
    return fmt::format("fuel updates={} max={} p99={} p50={} total={}", n, sorted.back(), at(0.99), at(0.5), total);
}

// No samples give an empty text, so a dump then writes an empty file.
std::string join_numbers(std::span<const uint64_t> samples) {
    std::string text;
    for (uint64_t sample : samples) fmt::format_to(std::back_inserter(text), "{}\n", sample);
    return text;
}

}  // namespace quorvane::shell
