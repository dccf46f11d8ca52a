#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "gpu/draw_op.h"
#include "host/guest_memory_map.h"

// The little-endian byte format a guest fills to draw a frame: a 4-byte header (u16 magic, u16
// version), then 64-byte records whose first byte is the opcode; opcode 0 ends the list. Text
// bytes and mesh arrays live anywhere in the buffer, addressed by byte offsets from its start.
namespace quorvane::host {

constexpr uint16_t CMDBUF_MAGIC = 0x5156;
constexpr uint16_t CMDBUF_VERSION = 1;
constexpr uint32_t OP_RECORD_SIZE = 64;
constexpr uint32_t CMDBUF_HEADER_SIZE = 4;
// What the guest-side writer keeps to; the decoder itself accepts longer buffers.
constexpr uint32_t MAX_OPS = 8192;
constexpr uint32_t BUF_MAX = CMDBUF_HEADER_SIZE + MAX_OPS * OP_RECORD_SIZE;  // 524,292
constexpr uint32_t BUF_BASE = guest_memory::command_buffer_address;

enum Opcode : uint8_t {
    OP_END = 0x00,
    OP_CLEAR = 0x01,
    OP_DRAW_SPRITE = 0x10,
    OP_DRAW_RECT = 0x11,
    OP_DRAW_TEXT = 0x12,
    OP_DRAW_LINE = 0x13,
    OP_DRAW_CIRCLE = 0x14,
    OP_DRAW_MESH = 0x15,
    OP_DRAW_HEXAGON = 0x16,
    OP_DRAW_SPRITE_MASK = 0x17,
    OP_DRAW_SPRITE_MODULATE2X = 0x18,
    OP_DRAW_SPRITE_GAIN = 0x19,
    OP_SET_CAMERA = 0x20,
    OP_PUSH_TRANSFORM = 0x30,
    OP_POP_TRANSFORM = 0x31,
    OP_PUSH_ROOM_PLANE = 0x32,
    OP_POP_ROOM_PLANE = 0x33,
    OP_BEGIN_RENDER_TARGET = 0x40,
    OP_END_RENDER_TARGET = 0x41,
    OP_SET_BLEND_MODE = 0x42,
    OP_SET_SCISSOR = 0x43,
    OP_CLEAR_SCISSOR = 0x44,
    OP_DRAW_CUSTOM_SHADER = 0x50,
    OP_LAYER_BREAK = 0x60,
    OP_COMPUTE_DISPATCH = 0x70,
};

// A guest may hand over its whole memory as one buffer. These bound what one decode can make
// the host allocate, far above anything the guest-side writer produces: without them a
// buffer of mesh records that all point at the same large vertex range, or gigabytes of
// records, would take the host's memory. Past the record cap decoding stops as at an end
// record; past the data cap further text and mesh ranges decode as empty.
constexpr uint64_t max_decoded_records = 1u << 20;
constexpr uint64_t max_decoded_data_bytes = 64u << 20;
// The data cap counts what text and meshes become by the time they are drawn, not their bytes
// in the buffer: a byte of text may be one glyph, a 64-byte quad instance (with the byte kept);
// a mesh vertex is decoded (32 bytes) and planned (48); each index is decoded (2) and expanded
// into one planned vertex (48). A 4 MiB text then costs 260 MiB, past the cap, not 4 MiB.
constexpr uint64_t text_byte_drawn_bytes = 1 + 64;
constexpr uint64_t mesh_vertex_drawn_bytes = 32 + 48;
constexpr uint64_t mesh_index_drawn_bytes = 2 + 48;

// Decodes the bytes of a guest command buffer into draw records, in record order. Reads
// nothing outside `bytes` and holds no state. An error means nothing was decoded; its message
// is one of "command buffer too short", "bad cmdbuf magic: 0x…", "unsupported cmdbuf version: …".
Result<std::vector<gpu::DrawOp>> decode_command_buffer(std::span<const uint8_t> bytes);

}  // namespace quorvane::host
