/*
 * Turns the guests' draw list of a frame into the list to render, where later records cover
 * earlier ones. build_overlay picks one of two paths: with the games menu open, the menu goes
 * first and the guests are appended over it; otherwise the guests come first and the back chip may
 * follow. In an XR session the finished list is then scanned for flat content before the pointer
 * visuals go on top. Layers are joined through append_layer, and the room-plane scan serves both
 * the chip decision and the XR flag.
 */
#include "shell/overlay.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "gpu/builtin_fonts.h"
#include "host/guest_world.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "shell/input_state.h"
#include "shell/local_data_reset.h"
#include "shell/menu_lock.h"
#include "shell/menu_drawing.h"
#include "shell/mod_selector.h"
#include "shell/shell_seams.h"
#include "shell/update_panel.h"
#include "update/update_profile.h"
#include "update/update_service.h"

namespace quorvane::shell {
namespace {

using gpu::DrawKind;
using gpu::DrawOp;
namespace draw = gpu::draw;

// Kinds that leave no mark of their own. A kind not listed here counts as drawing, so a new
// state-only kind must be added or it would make a frame look as if it had flat content.
bool is_neutral(DrawKind kind) {
    return kind == DrawKind::Clear || kind == DrawKind::PushTransform || kind == DrawKind::PopTransform ||
           kind == DrawKind::Camera || kind == DrawKind::LayerBreak;
}

bool has_room_plane(const std::vector<DrawOp>& ops) {
    return std::any_of(ops.begin(), ops.end(), [](const DrawOp& op) { return op.is<draw::PushRoomPlane>(); });
}

// Appends `extra` to `ops`, a layer break between them when `ops` already draws something.
void append_layer(std::vector<DrawOp>& ops, std::vector<DrawOp> extra) {
    // Returning early keeps a layer break from being left at the end with nothing after it.
    if (extra.empty()) return;
    if (!ops.empty()) ops.push_back(draw::LayerBreak{.piece = true});
    ops.insert(ops.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
}

// The hover test uses the same box that places the chip, so the highlight matches what is drawn.
// The shadow comes first, then the face, the four one-unit edges and the label, each over the
// last.
std::vector<DrawOp> back_chip(App& app) {
    const ChipBox box = back_chip_box(app.back_chip_label_width(), app.safe_area.top, app.safe_area.left);
    const float x = box.left, y = box.top, w = box.right - box.left;
    const bool hover = box.contains(app.input.pointer_x, app.input.pointer_y);
    // Half of back_chip_padding ends up on each side of the label: its x is x + (w - tw) * 0.5.
    const float tw = w - back_chip_padding;
    const float c = hover ? 0.7f : 0.42f;
    const Rgba border{c, c + 0.04f, c + 0.12f, 1.0f};
    auto rect = [](float rx, float ry, float rw, float rh, Rgba k) {
        return draw::Rect{.x = rx, .y = ry, .w = rw, .h = rh, .r = k.r, .g = k.g, .b = k.b, .a = k.a};
    };
    const Rgba face = hover ? Rgba{0.16f, 0.19f, 0.28f, 0.92f} : Rgba{0.07f, 0.09f, 0.14f, 0.92f};
    const uint32_t font = app.host().builtin_fonts[static_cast<size_t>(gpu::BuiltinFont::Body)];
    return {
        rect(x + 1.0f, y + 2.0f, w, back_chip_height, {0, 0, 0, 0.5f}),
        rect(x, y, w, back_chip_height, face),
        rect(x, y, w, 1.0f, border),
        rect(x, y + back_chip_height - 1.0f, w, 1.0f, border),
        rect(x, y, 1.0f, back_chip_height, border),
        rect(x + w - 1.0f, y, 1.0f, back_chip_height, border),
        draw::Text{.font = font, .x = x + (w - tw) * 0.5f, .y = y + 10.5f, .size = back_chip_font_size,
                   .r = 0.92f, .g = 0.94f, .b = 0.98f, .a = 1.0f, .text = std::string(back_chip_label)},
    };
}

// The has_room_plane test matters for a frame that draws nothing: it has no flat drawing either,
// yet keeps its chip because it has no room plane.
bool chip_shown(App& app, const std::vector<DrawOp>& ops) {
    if (app.single_app || app.world().mods.empty() || app.world().back_chip_hidden) return false;
    // A game that draws only inside its VR room has nowhere flat to put the chip.
    if (xr_active() && has_room_plane(ops) && !draws_outside_room_planes(ops)) return false;
    return true;
}

}  // namespace

AppInfoSnapshot app_info_snapshot(const update::UpdateService& updates) {
    const update::AppInfo info = updates.app_info();
    AppInfoSnapshot snapshot;
    // The age is fixed when the snapshot is taken and stays empty when no state time was recorded.
    if (info.state_since) snapshot.state_age = std::chrono::steady_clock::now() - *info.state_since;
    snapshot.version_name = info.version_name.empty() ? "?" : info.version_name;
    snapshot.platform = std::string(update::update_platform_key);
    snapshot.manifest_url = updates.profile().manifest_url;
    snapshot.log_path = info.log_path;
    snapshot.update_state = info.update_state;
    snapshot.version_code = info.version_code;
    return snapshot;
}

void update_status_panel(std::vector<DrawOp>& out, const ModSelector& menu, uint32_t width, uint32_t height,
                         const TextMetrics& metrics, const std::optional<AppInfoSnapshot>& snapshot, bool xr_session,
                         const MenuProductData& product) {
    std::vector<DrawOp> body = draw_mod_selector(menu, width, height, metrics, xr_session, product);
    // Appends, so records already in the list stay beneath the menu.
    out.insert(out.end(), std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
    // Before the dialogs, so they cover it.
    if (snapshot) draw_update_panel(out, menu, width, height, metrics, *snapshot);
    draw_unlock_dialog(menu, out, width, height, metrics);
    draw_reset_dialog(menu, out, width, height, metrics);
}

// For push, rect, pop, rect the depth goes 1, 1, 0 and the last rect returns true. A pop without a
// push leaves the depth at 0, since the unsigned count would otherwise wrap and hide later flat
// drawing.
bool draws_outside_room_planes(const std::vector<DrawOp>& ops) {
    uint32_t depth = 0;
    for (const DrawOp& op : ops) {
        const DrawKind kind = op.kind();
        if (kind == DrawKind::PushRoomPlane) ++depth;
        else if (kind == DrawKind::PopRoomPlane) depth = depth > 0 ? depth - 1 : 0;
        else if (depth == 0 && !is_neutral(kind)) return true;
    }
    return false;
}

std::vector<DrawOp> build_overlay(App& app, std::vector<DrawOp> guests) {
    std::vector<DrawOp> ops;
    if (app.menu) {
        const auto [width, height] = menu_surface_size(app.gpu.get());
        std::optional<AppInfoSnapshot> snapshot;
        if (app.version_code) snapshot = app_info_snapshot(app.updates());
        host::HostState& state = app.host();
        const TextMetrics metrics{state.fonts, state.glyph_atlas};
        update_status_panel(ops, *app.menu, width, height, metrics, snapshot, xr_active(), product_menu_data());
        // The guests, the shell module's console above all, draw over the menu.
        if (ops.empty()) ops = std::move(guests);
        else append_layer(ops, std::move(guests));
    } else {
        // Moved before the chip test, which has to look at the guests' records.
        ops = std::move(guests);
        if (chip_shown(app, ops)) append_layer(ops, back_chip(app));
    }
    if (xr_active()) {
        // Taken before the pointer visuals are appended, so they don't count as flat content; the
        // menu and the chip do.
        app.xr_flat_content = draws_outside_room_planes(ops);
        append_layer(ops, xr_pointer_visuals(app, ops));
    }
    return ops;
}

}  // namespace quorvane::shell
