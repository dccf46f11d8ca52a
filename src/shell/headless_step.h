#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "host/guest_memory_map.h"

// Frames without a window, for the headless console, the benchmark and the agent's scripts: the
// input-and-update half of a frame, the offscreen render, and the operations around them.
// Frame thread only.
namespace quorvane::host {
struct GuestWorld;
}

namespace quorvane::shell {

class App;

// The frame step with the console's options: everything up to the render, the step's draw list
// left in the host state. A failed guest update is returned at once; nothing after it runs.
Result<void> step_frame(App&);

// The render the step left for later: the host state's draw list (taken out) with the overlay.
// Fails without a GPU state. `raw` draws into the offscreen target even for a windowed state.
Result<void> render_headless_frame(App&, bool raw);

// PNG bytes of the frame last rendered offscreen; nothing without a GPU state, or when that
// frame was already read back.
std::optional<std::vector<uint8_t>> read_back_headless_png(App&);

struct QueuedTextures {
    uint64_t pending = 0;  // loads still in flight
    uint64_t ready = 0;    // decoded, waiting for the next flush
};
// Fails with "async texture result queue lock poisoned" when the queue cannot be read.
Result<QueuedTextures> queued_texture_results(host::GuestWorld&);

// Presses or releases the primary button at the current pointer position.
void set_mouse_button(App&, bool down);
// Switches the fixed 1280 × 800 logical screen; nothing without a GPU state.
void apply_fixed_aspect(App&, bool on);
// Makes sure a GPU state exists, resizes its offscreen target and republishes the window size.
Result<void> apply_surface_size(App&, uint32_t width, uint32_t height);

constexpr uint32_t text_grid_address = host::guest_memory::text_grid_address;
constexpr uint32_t text_grid_cells_address = host::guest_memory::text_grid_cells_address;
constexpr uint32_t max_text_grid_columns = 100;
constexpr uint32_t max_text_grid_rows = 80;

struct TextCell {
    uint8_t character = 0;
    uint8_t high = 0;  // attribute nibbles
    uint8_t low = 0;
};
struct TextGrid {
    std::vector<TextCell> cells;  // row-major, columns × rows, or empty
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t cursor_column = 0;  // as the guest wrote them
    uint32_t cursor_row = 0;
};
// The console text grid the shell module keeps in guest memory. Never fails.
TextGrid read_text_grid(host::GuestWorld&);
// The same over the memory's bytes: memory too short for the header gives an empty grid, too
// short for the cells the header and no cells.
TextGrid read_text_grid(std::span<const uint8_t> memory);

}  // namespace quorvane::shell
