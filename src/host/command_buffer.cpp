/*
 * Turns the bytes of a guest command buffer into a list of draw ops, in record order.
 * decode_command_buffer checks the header first, then counts the records to size the list, then
 * walks them again and hands each to one Decoder. Fixed fields come straight out of the 64-byte
 * record through Record; text and mesh records also point elsewhere in the buffer, and those
 * ranges go through Decoder::data_range. The Decoder lives for one call because its data allowance
 * is shared by all records of that buffer.
 */
#include "host/command_buffer.h"

#include <bit>
#include <cstring>

#include "core/log.h"
#include "core/utf8.h"

namespace quorvane::host {
namespace {

constexpr std::string_view log_target = "runtime::framework";

// Doubles as the stride of a vertex in the buffer: mesh() reads eight floats at offsets 0 to 28,
// so the struct must stay 32 bytes with its fields in that order.
constexpr uint64_t mesh_vertex_bytes = sizeof(gpu::MeshVertex);
constexpr uint64_t mesh_index_bytes = sizeof(uint16_t);

// One 64-byte record; offsets are within it and always below 64.
class Record {
public:
    // Takes a bare pointer and checks nothing: the caller must know that the bytes it will read
    // are there. mesh() also lays one over a single 32-byte vertex.
    explicit Record(const uint8_t* p) : m_p(p) {}
    uint8_t u8(size_t off) const { return m_p[off]; }
    bool flag(size_t off) const { return m_p[off] != 0; }
    // Built byte by byte, so neither the host's byte order nor the address's alignment matters;
    // mesh data may start at an odd offset. Bytes 01 02 00 00 give 0x0201, which is 513.
    uint32_t u32(size_t off) const {
        return uint32_t(m_p[off]) | uint32_t(m_p[off + 1]) << 8 | uint32_t(m_p[off + 2]) << 16 |
               uint32_t(m_p[off + 3]) << 24;
    }
    // Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0.
    float f32(size_t off) const { return std::bit_cast<float>(u32(off)); }

private:
    const uint8_t* m_p;
};

// Little-endian, with no bounds check: off + 1 must lie inside the span. The header length check
// and the even size of an index range see to that.
uint16_t read_u16(std::span<const uint8_t> bytes, size_t off) {
    return uint16_t(bytes[off] | bytes[off + 1] << 8);
}

class Decoder {
public:
    explicit Decoder(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    // The byte range [offset, offset + count × unit) when it lies inside the buffer and the
    // per-buffer data allowance still covers what the items become once drawn (count × drawn,
    // the bytes the decode and the renderer make of them). 64-bit arithmetic: no factor
    // exceeds 2^32.
    std::span<const uint8_t> data_range(uint32_t offset, uint32_t count, uint64_t unit, uint64_t drawn) {
        uint64_t size = uint64_t(count) * unit;
        // A range may end exactly at the buffer's end. A count of 0 passes too and yields an empty
        // span, which callers treat like a refused range.
        if (uint64_t(offset) + size > m_bytes.size()) return {};
        const uint64_t charged = uint64_t(count) * drawn;
        // Subtracting cannot wrap, since m_data_used only grows by amounts that passed this test.
        // For text at 65 bytes per byte, 1,032,444 bytes charge 67,108,860 and just fit under
        // 67,108,864; one more byte is refused.
        if (charged > max_decoded_data_bytes - m_data_used) {
            // Warned once per buffer, however many ranges are refused. A refused range charges
            // nothing, so a smaller one later can still fit.
            if (!m_warned_data) {
                log::warn(log_target, "command buffer references more than {} bytes of text and mesh data; "
                          "the rest decodes as empty", max_decoded_data_bytes);
                m_warned_data = true;
            }
            return {};
        }
        // Charged per reference, not per distinct byte: records that share one range each pay for
        // it, since each makes its own decoded copy.
        m_data_used += charged;
        return m_bytes.subspan(offset, size_t(size));
    }

    // The four sprite opcodes share one record layout and differ only in which flag is set; plain
    // OP_DRAW_SPRITE sets none. Bytes 44 to 47 are not read.
    gpu::draw::Sprite sprite(Record r, uint8_t op) {
        gpu::draw::Sprite s;
        s.texture = r.u32(4);
        s.x = r.f32(8);
        s.y = r.f32(12);
        s.w = r.f32(16);
        s.h = r.f32(20);
        s.u0 = r.f32(24);
        s.v0 = r.f32(28);
        s.u1 = r.f32(32);
        s.v1 = r.f32(36);
        s.rotation = r.f32(40);
        s.r = r.f32(48);
        s.g = r.f32(52);
        s.b = r.f32(56);
        s.a = r.f32(60);
        s.alpha_mask = op == OP_DRAW_SPRITE_MASK;
        s.modulate2x = op == OP_DRAW_SPRITE_MODULATE2X;
        s.gain = op == OP_DRAW_SPRITE_GAIN;
        return s;
    }

    gpu::draw::Text text(Record r) {
        gpu::draw::Text t;
        t.font = r.u32(4);
        t.x = r.f32(8);
        t.y = r.f32(12);
        t.size = r.f32(16);
        t.r = r.f32(20);
        t.g = r.f32(24);
        t.b = r.f32(28);
        t.a = r.f32(32);
        t.letter_spacing = r.f32(44);
        // The string's offset is at 36 and its byte length at 40. The charge is for the raw bytes,
        // before sanitizing.
        auto range = data_range(r.u32(36), r.u32(40), 1, text_byte_drawn_bytes);
        // A refused range leaves the text as constructed, and the op is still emitted, so the list
        // keeps its place for the record.
        if (!range.empty()) t.text = core::sanitize_utf8(range);
        return t;
    }

    gpu::draw::Mesh mesh(Record r) {
        gpu::draw::Mesh m;
        m.texture = r.u32(4);
        m.textured = r.flag(24);
        // Each array is sized only after its range has passed the checks, so a huge count in a
        // bad record costs nothing.
        auto vertices = data_range(r.u32(16), r.u32(8), mesh_vertex_bytes, mesh_vertex_drawn_bytes);
        // Vertices are charged before indices, so when the allowance runs short the vertices may
        // decode while the indices stay empty; the mesh op goes out either way. Four vertices take
        // 128 bytes and charge 320.
        if (!vertices.empty()) {
            // Divides without remainder, because data_range returns exactly count times the unit.
            m.vertices.resize(vertices.size() / mesh_vertex_bytes);
            for (size_t i = 0; i < m.vertices.size(); ++i) {
                Record v(vertices.data() + i * mesh_vertex_bytes);
                m.vertices[i] = gpu::MeshVertex{v.f32(0), v.f32(4), v.f32(8), v.f32(12),
                                           v.f32(16), v.f32(20), v.f32(24), v.f32(28)};
            }
        }
        // Six indices take 12 bytes of the buffer and charge 300, which is 6 times 50.
        auto indices = data_range(r.u32(20), r.u32(12), mesh_index_bytes, mesh_index_drawn_bytes);
        if (!indices.empty()) {
            m.indices.resize(indices.size() / mesh_index_bytes);
            for (size_t i = 0; i < m.indices.size(); ++i) m.indices[i] = read_u16(indices, i * 2);
        }
        return m;
    }

    // Appends the record's draw op; false for an undefined opcode.
    bool decode(Record r, std::vector<gpu::DrawOp>& out) {
        uint8_t op = r.u8(0);
        switch (op) {
            case OP_CLEAR:
                out.emplace_back(gpu::draw::Clear{.r = r.f32(4), .g = r.f32(8), .b = r.f32(12), .a = r.f32(16)});
                return true;
            case OP_DRAW_SPRITE:
            case OP_DRAW_SPRITE_MASK:
            case OP_DRAW_SPRITE_MODULATE2X:
            case OP_DRAW_SPRITE_GAIN:
                out.emplace_back(sprite(r, op));
                return true;
            case OP_DRAW_RECT:
                // Designated initializers must follow the struct's declaration order, not the byte
                // order, so the flag from byte 36 is listed first. The same holds for circles and
                // hexagons.
                out.emplace_back(gpu::draw::Rect{.filled = r.flag(36), .x = r.f32(4), .y = r.f32(8),
                                            .w = r.f32(12), .h = r.f32(16), .r = r.f32(20),
                                            .g = r.f32(24), .b = r.f32(28), .a = r.f32(32)});
                return true;
            case OP_DRAW_TEXT:
                out.emplace_back(text(r));
                return true;
            case OP_DRAW_LINE:
                out.emplace_back(gpu::draw::Line{.x0 = r.f32(4), .y0 = r.f32(8), .x1 = r.f32(12),
                                            .y1 = r.f32(16), .thickness = r.f32(20), .r = r.f32(24),
                                            .g = r.f32(28), .b = r.f32(32), .a = r.f32(36)});
                return true;
            case OP_DRAW_CIRCLE:
                out.emplace_back(gpu::draw::Circle{.filled = r.flag(32), .cx = r.f32(4), .cy = r.f32(8),
                                              .radius = r.f32(12), .r = r.f32(16), .g = r.f32(20),
                                              .b = r.f32(24), .a = r.f32(28),
                                              .stroke_thickness = r.f32(36)});
                return true;
            case OP_DRAW_MESH:
                out.emplace_back(mesh(r));
                return true;
            case OP_DRAW_HEXAGON:
                out.emplace_back(gpu::draw::Hexagon{.filled = r.flag(32), .pointy_top = r.flag(33),
                                               .cx = r.f32(4), .cy = r.f32(8), .radius = r.f32(12),
                                               .r = r.f32(16), .g = r.f32(20), .b = r.f32(24),
                                               .a = r.f32(28), .stroke_thickness = r.f32(36)});
                return true;
            case OP_SET_CAMERA:
                out.emplace_back(gpu::draw::Camera{.tx = r.f32(4), .ty = r.f32(8), .scale = r.f32(12)});
                return true;
            case OP_PUSH_TRANSFORM:
                out.emplace_back(gpu::draw::PushTransform{.a = r.f32(4), .b = r.f32(8), .c = r.f32(12),
                                                     .d = r.f32(16), .tx = r.f32(20), .ty = r.f32(24)});
                return true;
            case OP_POP_TRANSFORM:
                out.emplace_back(gpu::draw::PopTransform{});
                return true;
            case OP_PUSH_ROOM_PLANE:
                out.emplace_back(gpu::draw::PushRoomPlane{
                    .origin_x = r.f32(4), .origin_y = r.f32(8), .origin_z = r.f32(12),
                    .x_step_x = r.f32(16), .x_step_y = r.f32(20), .x_step_z = r.f32(24),
                    .y_step_x = r.f32(28), .y_step_y = r.f32(32), .y_step_z = r.f32(36),
                    .width = r.f32(40), .height = r.f32(44)});
                return true;
            case OP_POP_ROOM_PLANE:
                out.emplace_back(gpu::draw::PopRoomPlane{});
                return true;
            case OP_BEGIN_RENDER_TARGET:
                out.emplace_back(gpu::draw::BeginRenderTarget{.render_target = r.u32(4)});
                return true;
            case OP_END_RENDER_TARGET:
                out.emplace_back(gpu::draw::EndRenderTarget{});
                return true;
            // A mode at or beyond blend_mode_count falls back to 0 instead of dropping the record,
            // so later code can rely on the range.
            case OP_SET_BLEND_MODE: {
                uint8_t mode = r.u8(4);
                out.emplace_back(gpu::draw::SetBlendMode{.mode = mode < gpu::blend_mode_count ? mode : uint8_t(0)});
                return true;
            }
            case OP_SET_SCISSOR:
                out.emplace_back(gpu::draw::SetScissor{.x = r.f32(4), .y = r.f32(8), .w = r.f32(12), .h = r.f32(16)});
                return true;
            case OP_CLEAR_SCISSOR:
                out.emplace_back(gpu::draw::ClearScissor{});
                return true;
            case OP_DRAW_CUSTOM_SHADER:
                out.emplace_back(gpu::draw::CustomShaderQuad{
                    .shader = r.u32(4), .texture = r.u32(8), .x = r.f32(12), .y = r.f32(16),
                    .w = r.f32(20), .h = r.f32(24), .r = r.f32(28), .g = r.f32(32), .b = r.f32(36),
                    .a = r.f32(40), .mode = r.f32(44), .rotation = r.f32(48), .extra = r.f32(52)});
                return true;
            case OP_LAYER_BREAK:
                out.emplace_back(gpu::draw::LayerBreak{});
                return true;
            case OP_COMPUTE_DISPATCH:
                out.emplace_back(gpu::draw::ComputeDispatch{
                    .shader = r.u32(4), .workgroups_x = r.u32(8), .workgroups_y = r.u32(12),
                    .state_read = r.u32(16), .state_written = r.u32(20), .color_texture = r.u32(24),
                    .params = {r.u32(28), r.u32(32), r.u32(36), r.u32(40), r.u32(44)}});
                return true;
            default:
                // Records have a fixed size, so an unknown one can be skipped without losing the
                // position of the next. Trace level keeps a guest that sends many from flooding
                // the log.
                log::trace(log_target, "unknown cmdbuf op: 0x{:x}", op);
                return false;
        }
    }

private:
    // Borrowed: the buffer must outlive the decoder. It covers the header too, because text and
    // mesh offsets count from the buffer's start.
    std::span<const uint8_t> m_bytes;
    uint64_t m_data_used = 0;
    bool m_warned_data = false;
};

}  // namespace

Result<std::vector<gpu::DrawOp>> decode_command_buffer(std::span<const uint8_t> bytes) {
    // Must come before the two header reads below, which do no bounds check of their own.
    if (bytes.size() < CMDBUF_HEADER_SIZE) return Error::msg("command buffer too short");
    uint16_t magic = read_u16(bytes, 0);
    if (magic != CMDBUF_MAGIC) return Error::msg("bad cmdbuf magic: 0x{:x}", magic);
    uint16_t version = read_u16(bytes, 2);
    if (version != CMDBUF_VERSION) return Error::msg("unsupported cmdbuf version: {}", version);

    Decoder decoder(bytes);
    const uint64_t length = bytes.size();
    // Size the list once: the writer always passes its whole buffer, and growing a list of
    // thousands of records step by step costs more than the decoding itself. Only opcode
    // bytes are read here, up to the end record or the record cap.
    uint64_t records = 0;
    // A record counts only when all 64 bytes are present. A 200-byte buffer has records at 4, 68
    // and 132; the last 4 bytes are ignored.
    for (uint64_t o = CMDBUF_HEADER_SIZE; o + OP_RECORD_SIZE <= length && records < max_decoded_records;
         o += OP_RECORD_SIZE) {
        if (bytes[o] == OP_END) break;
        ++records;
    }
    std::vector<gpu::DrawOp> ops;
    // An upper bound: records with unknown opcodes are counted but add no op.
    ops.reserve(size_t(records));
    for (uint64_t o = CMDBUF_HEADER_SIZE; o + OP_RECORD_SIZE <= length; o += OP_RECORD_SIZE) {
        Record record(bytes.data() + o);
        // Tested before the cap, so a buffer with exactly the permitted number of ops followed by
        // an end record gives no warning. Bytes after the end record are reached only through
        // offsets.
        if (record.u8(0) == OP_END) break;
        if (ops.size() >= max_decoded_records) {
            log::warn(log_target, "command buffer holds more than {} records; the rest is ignored",
                      max_decoded_records);
            break;
        }
        // The result is not needed here: an undefined opcode adds nothing and the walk goes on
        // with the next record.
        decoder.decode(record, ops);
    }
    return ops;
}

}  // namespace quorvane::host
