#pragma once
#include <cstdint>

// The fixed addresses of the shared guest memory: what the host writes before each update and
// reads after it. The shell module (guests/shell/index.ts) and the mods keep their own copies of
// these numbers as AssemblyScript constants; a change here is a change of every guest.
namespace quorvane::host::guest_memory {

// The input block, written by the host before the mods' update and again before the shell's.
constexpr uint32_t pointer_address = 0x0000;            // f32 x, y in logical units
constexpr uint32_t pointer_area_bytes = 49;             // pointer, key bitmap, wheel, fraction, buttons
constexpr uint32_t key_bitmap_address = 0x0008;         // one bit per key code
constexpr uint32_t key_bitmap_bytes = 32;
constexpr uint32_t wheel_address = 0x0028;              // f32
constexpr uint32_t console_fraction_address = 0x002C;   // f32, 0 closed .. 1 open
constexpr uint32_t buttons_address = 0x0030;            // one byte, bit 0 the primary button
constexpr uint32_t console_state_address = 0x003E;      // 0 shown at start, 1 open, 2 closed
constexpr uint32_t console_disabled_address = 0x003F;   // 1 when the console cannot open
constexpr uint32_t key_ring_address = 0x0040;           // typed characters: see guest_key_ring.h
constexpr uint32_t touches_address = 0x0100;
constexpr uint32_t touches_bytes = 124;
constexpr uint32_t insets_address = 0x0180;             // safe-area insets
constexpr uint32_t insets_bytes = 16;
constexpr uint32_t xr_address = 0x1000;                 // the XR session block
constexpr uint32_t xr_bytes = 256;

// One scratch area, used one way at a time: the shell's console selection (shell to host) and
// the privileged functions' text results (host to shell).
constexpr uint32_t scratch_address = 0x4100;
constexpr uint32_t scratch_bytes = 0x3F00;

// The console text grid: u16 columns, rows, cursor column, cursor row, then two bytes a cell.
constexpr uint32_t text_grid_address = 0x8000;
constexpr uint32_t text_grid_cells_address = text_grid_address + 8;

// Where the shell module writes its command buffer.
constexpr uint32_t command_buffer_address = 0xE00000;

}  // namespace quorvane::host::guest_memory
