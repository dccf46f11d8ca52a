#pragma once
#include <vector>

#include "core/result.h"
#include "gpu/draw_op.h"
#include "host/guest_world.h"

// The guest half of one frame: waiting hot-loads, the frame clock and console slide, every mod's
// update, the shell's update, and the merged draw list. Before each of the two updates the host
// writes what that reader may see: the input block it keeps (host_state.input_block), the
// console's state, and a key ring, the game's for the mods and the console's own for the shell.
// Frame thread only.
namespace quorvane::host {

// The fuel counter is topped up long before it runs dry, so metering never stops a guest.
constexpr uint64_t fuel_refill_below = uint64_t{1} << 49;
constexpr uint64_t fuel_refill_to = uint64_t{1} << 50;

// Runs one frame of the guests and returns the frame's draw list: the mods' records, a layer
// break, the shell's records. The host state's list, which the guests' submissions fill, is
// left empty. Mod failures are logged and never returned; only a failing shell `update` is, and
// then the frame's mod records are dropped while the shell's own submission stays in the host
// state's list.
Result<std::vector<gpu::DrawOp>> update_guest_world(GuestWorld&);

// Moves the game's queued typed characters into the key ring of the shared memory, after the
// ring kept aside while the console had the keyboard; nothing while it has, when that ring stays
// empty.
void sync_guest_key_ring(GuestWorld&);

}  // namespace quorvane::host
