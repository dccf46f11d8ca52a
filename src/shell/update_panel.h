#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/draw_op.h"
#include "update/app_info.h"

// The update status at the bottom of the games menu: two lines of small text (the version, the
// platform and where the update stands; then the manifest's address and the log file) and, at
// the right, the action button or the download's progress bar. Main thread.
namespace quorvane::shell {

struct AppInfoSnapshot;
struct ModSelector;
struct TextMetrics;

// "up to date", "downloading… 123 / 400 MB" and the like.
std::string update_state_text(const update::UpdateState&);
// "v1.2.0 (12) · linux · up to date · 2m ago", cut to 110 characters.
std::string update_status_line(const AppInfoSnapshot&);
// "asks <address> · <log file>", the log file shortened in its middle past 86 characters.
// `home` ("~") is the HOME variable's value; unset and empty are alike.
std::string update_address_line(const AppInfoSnapshot&, const std::optional<std::string>& home);

// Appends the panel's records for the menu `menu` on a `width` × `height` overlay.
void draw_update_panel(std::vector<gpu::DrawOp>&, const ModSelector& menu, uint32_t width, uint32_t height,
                       const TextMetrics&, const AppInfoSnapshot&);

}  // namespace quorvane::shell
