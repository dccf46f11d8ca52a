#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/draw_op.h"
#include "shell/menu_layout.h"
#include "shell/menu_product_data.h"
#include "update/app_info.h"

namespace quorvane::update {
class UpdateService;
}  // namespace quorvane::update

// The one place the shell adds drawing of its own to a frame: the games menu under the guests'
// records, the "‹ Games" chip over a running game, and the XR pointer visuals over everything.
// Frame thread only.
namespace quorvane::shell {

class App;
struct ModSelector;

// A copy of the update service's AppInfo, what the update status panel draws from.
struct AppInfoSnapshot {
    std::optional<std::chrono::steady_clock::duration> state_age;  // since the update state was set
    std::string version_name;                                      // "?" when none was recorded
    std::string platform;                                          // "linux"
    std::string manifest_url;                                      // the profile in force
    std::optional<std::string> log_path;
    update::UpdateState update_state;
    uint32_t version_code = 0;
};
AppInfoSnapshot app_info_snapshot(const update::UpdateService&);

// The menu body, then the update status panel when a snapshot is given, then the dialogs.
void update_status_panel(std::vector<gpu::DrawOp>& out, const ModSelector&, uint32_t width, uint32_t height,
                         const TextMetrics&, const std::optional<AppInfoSnapshot>&, bool xr_session,
                         const MenuProductData& product);

// Whether a drawing record lies outside every room plane (a depth walk over push and pop room
// plane; clears, transforms, cameras and layer breaks do not draw).
bool draws_outside_room_planes(const std::vector<gpu::DrawOp>&);

// The list to render from the guests' list of this frame, which it takes by value.
std::vector<gpu::DrawOp> build_overlay(App&, std::vector<gpu::DrawOp> guests);

}  // namespace quorvane::shell
