#pragma once
#include "core/result.h"
#include "host/guest_world.h"

// The guest half of one frame: typed characters into the key ring, waiting hot-loads, the frame
// clock and console slide, every mod's update, the shell's update, and the merged draw list the
// renderer takes from the host state afterwards. Frame thread only.
namespace quorvane::host {

// The fuel counter is topped up long before it runs dry, so metering never stops a guest.
constexpr uint64_t fuel_refill_below = uint64_t{1} << 49;
constexpr uint64_t fuel_refill_to = uint64_t{1} << 50;

// Runs one frame of the guests. Mod failures are logged and never returned; only a failing
// shell `update` is, and then the frame's mod records are dropped.
Result<void> update_guest_world(GuestWorld&);

// Moves the world's queued typed characters into the key ring of the shared memory.
void sync_guest_key_ring(GuestWorld&);

}  // namespace quorvane::host
