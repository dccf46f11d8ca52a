/*
 * Runs frames without a window. step_frame does the update half and leaves a draw list in the host
 * state, render_headless_frame takes that list out and draws it, and read_back_headless_png then
 * fetches the picture, so they are called in that order. Between frames the primary button, the
 * aspect and the surface size can be changed, and the loader counts and the guest's text grid can
 * be read.
 */
#include "shell/headless_step.h"

#include <algorithm>
#include <utility>

#include "gpu/gpu_state.h"
#include "gpu/headless.h"
#include "gpu/readback.h"
#include "gpu/surface_size.h"
#include "host/guest_memory_map.h"
#include "host/guest_world.h"
#include "shell/app.h"
#include "shell/frame_step.h"
#include "shell/shell_seams.h"

namespace quorvane::shell {
namespace {

// The buttons byte the guests read; set_mouse_button edits it in place between frames.
constexpr uint64_t guest_buttons_address = host::guest_memory::buttons_address;

// Changes bit 0 alone, so other buttons in the byte stay: 0x06 becomes 0x07 on a press and 0x06
// again on release.
void set_guest_primary_bit(App& app, bool down) {
    auto memory = app.world().memory.span();
    if (memory.size() <= guest_buttons_address) return;
    uint8_t& byte = memory[guest_buttons_address];
    byte = down ? uint8_t(byte | 1u) : uint8_t(byte & ~1u);
}

// Low byte first: 0x50, 0x00 reads as 80. The caller must have checked that address + 1 lies
// inside the memory.
uint16_t read_u16(std::span<const uint8_t> memory, uint64_t address) {
    return static_cast<uint16_t>(memory[address] | (memory[address + 1] << 8));
}

}  // namespace

Result<void> step_frame(App& app) {
    TRY(run_frame_step(app, console_frame_step));
    return ok();
}

Result<void> render_headless_frame(App& app, bool raw) {
    // The exchange leaves an empty list behind, so a second render without a new step does not
    // repeat the old commands.
    return render_frame_list(app, std::exchange(app.host().frame.draw_list, {}), {}, Previews::Hidden,
                             raw ? PictureTarget::Offscreen : PictureTarget::Default);
}

std::optional<std::vector<uint8_t>> read_back_headless_png(App& app) {
    if (!app.gpu) return std::nullopt;
    return gpu::read_back_frame_png(*app.gpu);
}

Result<QueuedTextures> queued_texture_results(host::GuestWorld& world) {
    QueuedTextures counts;
    host::HostState& host = world.host();
    if (!host.textures) return counts;
    host::TextureLoaderPool* loaders = host.textures->loaders();
    if (!loaders) return counts;
    counts.pending = loaders->pending();
    counts.ready = loaders->results_waiting();
    return counts;
}

void set_mouse_button(App& app, bool down) {
    InputState& input = app.input;
    if (down) {
        input.mouse_buttons |= 1u;
        input.refresh_buttons_out();
        set_guest_primary_bit(app, true);
        update_menu(app, 0.0f);
        return;
    }
    // The back chip acts on release, not on press. When it has left the game, the menu update at
    // the end is skipped.
    const bool left_game = press_back_chip(app, input.pointer_x, input.pointer_y);
    input.mouse_buttons &= static_cast<uint8_t>(~1u);
    input.refresh_buttons_out();
    set_guest_primary_bit(app, false);
    if (!left_game) update_menu(app, 0.0f);
}

void apply_fixed_aspect(App& app, bool on) {
    if (!app.gpu) return;
    app.gpu->fixed_aspect = on;
    gpu::update_render_scale(*app.gpu);
    publish_logical_screen(app);
}

Result<void> apply_surface_size(App& app, uint32_t width, uint32_t height) {
    // Must come first: the GPU state is dereferenced on the next line.
    TRY(app.ensure_headless_gpu());
    gpu::resize_headless_target(*app.gpu, width, height);
    publish_logical_screen(app);
    return ok();
}

TextGrid read_text_grid(host::GuestWorld& world) { return read_text_grid(world.memory.span()); }

TextGrid read_text_grid(std::span<const uint8_t> memory) {
    TextGrid grid;
    if (memory.size() < text_grid_cells_address) return grid;
    grid.columns = std::min<uint32_t>(read_u16(memory, text_grid_address), max_text_grid_columns);
    grid.rows = std::min<uint32_t>(read_u16(memory, text_grid_address + 2), max_text_grid_rows);
    // Unlike the size, the cursor is not clamped and may lie outside the grid.
    grid.cursor_column = read_u16(memory, text_grid_address + 4);
    grid.cursor_row = read_u16(memory, text_grid_address + 6);
    // After the clamps this is at most 100 * 80 = 8000 cells, two bytes each.
    const uint64_t cell_count = uint64_t{grid.columns} * grid.rows;
    if (memory.size() < text_grid_cells_address + 2 * cell_count) return grid;
    grid.cells.reserve(cell_count);
    for (uint64_t i = 0; i < cell_count; ++i) {
        const uint8_t character = memory[text_grid_cells_address + 2 * i];
        const uint8_t attribute = memory[text_grid_cells_address + 2 * i + 1];
        // An attribute of 0x1F splits into high 1 and low 15.
        grid.cells.push_back({character, static_cast<uint8_t>(attribute >> 4), static_cast<uint8_t>(attribute & 0x0F)});
    }
    return grid;
}

}  // namespace quorvane::shell
