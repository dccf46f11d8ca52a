#include "shell/headless_step.h"

#include "shell/app.h"

namespace quorvane::shell {

Result<void> step_frame(App&) { return Error::msg("not available"); }
Result<void> render_headless_frame(App&, bool) { return Error::msg("not available"); }
Result<QueuedTextures> queued_texture_results(host::GuestWorld&) { return QueuedTextures{}; }
void set_mouse_button(App&, bool) {}
void apply_fixed_aspect(App&, bool) {}
Result<void> apply_surface_size(App&, uint32_t, uint32_t) { return ok(); }
TextGrid read_text_grid(host::GuestWorld&) { return {}; }

}  // namespace quorvane::shell
