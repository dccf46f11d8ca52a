/*
 * Checks decode_command_buffer, which turns a guest's byte buffer into a list of gpu::DrawOp.
 * BufferWriter lays out a 4-byte header and 64-byte records, with text, vertices and indices after
 * them, and decode_ok hands the bytes to the decoder and unwraps the list. The tests cover header
 * errors, where the record walk stops, how fields are copied, which data ranges are accepted, and
 * the limit on copied data. A bad header fails the whole buffer, while a bad data range only
 * leaves that field of its record empty.
 */
#include "host/command_buffer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

#include "core/log.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {

// Writes command buffers the way the guest-side writer does: a header, zeroed 64-byte records,
// then free-form data wherever a test puts it.
class BufferWriter {
public:
    // The header is two little-endian 16-bit values, so the first record starts at offset 4.
    explicit BufferWriter(uint16_t magic = CMDBUF_MAGIC, uint16_t version = CMDBUF_VERSION) {
        put_u16(0, magic);
        put_u16(2, version);
    }
    // Starts a new record and returns its offset.
    size_t record(uint8_t opcode) {
        // Records have to be added before any data: the decoder steps in units of 64 bytes from
        // offset 4, and a record placed after odd-sized data would be off that grid.
        size_t at = m_bytes.size();
        m_bytes.resize(at + OP_RECORD_SIZE, 0);
        m_bytes[at] = opcode;
        m_last = at;
        return at;
    }
    // The setters write into the record added last, at an offset counted from its opcode byte, and
    // return the writer so that calls can be chained. Appending data does not change which record
    // they address.
    BufferWriter& u8(size_t off, uint8_t v) { m_bytes[m_last + off] = v; return *this; }
    BufferWriter& u32(size_t off, uint32_t v) { put_u32(m_last + off, v); return *this; }
    BufferWriter& f32(size_t off, float v) { put_u32(m_last + off, std::bit_cast<uint32_t>(v)); return *this; }
    // Appends raw bytes and returns their offset.
    size_t data(std::span<const uint8_t> bytes) {
        size_t at = m_bytes.size();
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return at;
    }
    void pad(size_t n) { m_bytes.resize(m_bytes.size() + n, 0); }
    // Gives out the buffer itself, so tests can patch in offsets that are known only once the data
    // has been appended.
    std::vector<uint8_t>& bytes() { return m_bytes; }

private:
    void put_u16(size_t at, uint16_t v) {
        // Grows the buffer because the constructor starts from an empty one. put_u32 does not grow
        // it, so its target must already lie inside a record.
        if (m_bytes.size() < at + 2) m_bytes.resize(at + 2);
        m_bytes[at] = uint8_t(v);
        m_bytes[at + 1] = uint8_t(v >> 8);
    }
    void put_u32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) m_bytes[at + i] = uint8_t(v >> (8 * i));
    }
    std::vector<uint8_t> m_bytes;
    size_t m_last = 0;
};

// A failed decode is noted as a test failure and gives an empty list, so the caller goes on and
// its own size check stops it. The error is read only when there is one.
std::vector<gpu::DrawOp> decode_ok(std::span<const uint8_t> bytes) {
    auto r = decode_command_buffer(bytes);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(r).value() : std::vector<gpu::DrawOp>{};
}

// Reduces the ops to their kinds, in order, for tests where the fields don't matter.
std::vector<gpu::DrawKind> kinds(const std::vector<gpu::DrawOp>& ops) {
    std::vector<gpu::DrawKind> out;
    for (const auto& op : ops) out.push_back(op.kind());
    return out;
}

TEST(DecodeCommandBuffer, HeaderErrors) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    // Values are read low byte first: 51 56 gives 0x5651, while a good header starts 56 51. Three
    // bytes are too short even when they begin with the right magic.
    const Case cases[] = {
        {"empty", {}, "command buffer too short"},
        {"three bytes", {0x56, 0x51, 0x01}, "command buffer too short"},
        {"zero magic", {0x00, 0x00, 0x01, 0x00}, "bad cmdbuf magic: 0x0"},
        {"swapped magic", {0x51, 0x56, 0x01, 0x00}, "bad cmdbuf magic: 0x5651"},
        {"version 2", {0x56, 0x51, 0x02, 0x00}, "unsupported cmdbuf version: 2"},
        {"version 0", {0x56, 0x51, 0x00, 0x00}, "unsupported cmdbuf version: 0"},
        {"version 65535", {0x56, 0x51, 0xFF, 0xFF}, "unsupported cmdbuf version: 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_command_buffer(c.bytes);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

TEST(DecodeCommandBuffer, RecordBoundaries) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<gpu::DrawKind> expected;
    };
    // A header with no records is valid and decodes to an empty list, not an error.
    auto header_only = BufferWriter().bytes();

    // The two records after the end record are valid, so they would show up if the walk went on.
    BufferWriter stop;
    stop.record(OP_CLEAR);
    stop.record(OP_END);
    stop.record(OP_LAYER_BREAK);
    stop.record(OP_CLEAR);

    BufferWriter partial;
    partial.record(OP_CLEAR);
    partial.record(OP_LAYER_BREAK);
    partial.pad(10);  // a trailing partial record, even with a known opcode in it
    // 4 + 2 * 64 = 132 is where a third record would start. Only 10 bytes remain there, so its
    // opcode must not be acted on.
    partial.bytes()[4 + 2 * 64] = OP_CLEAR;

    BufferWriter unknown;
    unknown.record(OP_CLEAR);
    // An undefined opcode still takes up a full 64 bytes, which keeps the record after it aligned.
    unknown.record(0x05);
    unknown.record(OP_LAYER_BREAK);

    BufferWriter every_undefined;
    // Puts opcodes 1 to 255 in one buffer, so the expected kinds come in opcode order and the
    // undefined values leave no trace. Sprite appears four times because the mask, modulate2x and
    // gain opcodes decode to the same kind. An opcode added to the decoder needs its kind added to
    // this list.
    for (int op = 1; op < 256; ++op) every_undefined.record(uint8_t(op));

    const Case cases[] = {
        {"header only", header_only, {}},
        {"stops at the end record", stop.bytes(), {gpu::DrawKind::Clear}},
        {"ignores a trailing partial record", partial.bytes(), {gpu::DrawKind::Clear, gpu::DrawKind::LayerBreak}},
        {"skips an undefined opcode", unknown.bytes(), {gpu::DrawKind::Clear, gpu::DrawKind::LayerBreak}},
        {"every opcode once",
         every_undefined.bytes(),
         {gpu::DrawKind::Clear, gpu::DrawKind::Sprite, gpu::DrawKind::Rect, gpu::DrawKind::Text, gpu::DrawKind::Line,
          gpu::DrawKind::Circle, gpu::DrawKind::Mesh, gpu::DrawKind::Hexagon, gpu::DrawKind::Sprite, gpu::DrawKind::Sprite,
          gpu::DrawKind::Sprite, gpu::DrawKind::Camera, gpu::DrawKind::PushTransform, gpu::DrawKind::PopTransform,
          gpu::DrawKind::PushRoomPlane, gpu::DrawKind::PopRoomPlane, gpu::DrawKind::BeginRenderTarget,
          gpu::DrawKind::EndRenderTarget, gpu::DrawKind::SetBlendMode, gpu::DrawKind::SetScissor,
          gpu::DrawKind::ClearScissor, gpu::DrawKind::CustomShaderQuad, gpu::DrawKind::LayerBreak,
          gpu::DrawKind::ComputeDispatch}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kinds(decode_ok(c.bytes)), c.expected);
    }
}

TEST(DecodeCommandBuffer, UndefinedOpcodeIsTracedWithItsValue) {
    // The line is logged at trace level, so that target has to be opened up first. The messages
    // are copied out of the capture, and the filter is restored before the checks can end the
    // test.
    log::set_filter("runtime::framework=trace");
    std::vector<std::string> lines;
    {
        test::LogCapture capture;
        BufferWriter w;
        w.record(0xAB);
        decode_ok(w.bytes());
        lines = capture.messages({.target = "runtime::framework"});
    }
    log::set_filter("info");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "unknown cmdbuf op: 0xab");
}

TEST(DecodeCommandBuffer, CopiesFieldsOfEachKind) {
    // Within a record the numbers differ from field to field, so two fields read from swapped
    // offsets would show. Floats are copied bit for bit, which lets the comparison below be exact.
    BufferWriter w;
    w.record(OP_CLEAR);
    w.f32(4, 0.1f).f32(8, 0.2f).f32(12, 0.3f).f32(16, 0.4f);
    w.record(OP_DRAW_SPRITE);
    w.u32(4, 257).f32(8, 1).f32(12, 2).f32(16, 3).f32(20, 4).f32(24, 0.25f).f32(28, 0.5f);
    w.f32(32, 0.75f).f32(36, 1).f32(40, 1.5f).u32(44, 0xDEADBEEF).f32(48, 0.6f).f32(52, 0.7f);
    w.f32(56, 0.8f).f32(60, 0.9f);
    w.record(OP_DRAW_RECT);
    // Byte 36 is the filled flag: 7 reads as true, so a flag is set by a non-zero byte and not
    // only by 1.
    w.f32(4, 5).f32(8, 6).f32(12, 7).f32(16, 8).f32(20, 0.1f).f32(24, 0.2f).f32(28, 0.3f).f32(32, 0.4f).u8(36, 7);
    w.record(OP_DRAW_LINE);
    w.f32(4, 1).f32(8, 2).f32(12, 3).f32(16, 4).f32(20, 5).f32(24, 0.1f).f32(28, 0.2f).f32(32, 0.3f).f32(36, 0.4f);
    w.record(OP_DRAW_CIRCLE);
    w.f32(4, 10).f32(8, 11).f32(12, 12).f32(16, 0.1f).f32(20, 0.2f).f32(24, 0.3f).f32(28, 0.4f).u8(32, 0).f32(36, 2.5f);
    w.record(OP_DRAW_HEXAGON);
    w.f32(4, 10).f32(8, 11).f32(12, 12).f32(16, 0.1f).f32(20, 0.2f).f32(24, 0.3f).f32(28, 0.4f);
    // Two flags sit side by side here, filled at 32 and pointy_top at 33, with the stroke
    // thickness at 36.
    w.u8(32, 1).u8(33, 2).f32(36, 3.5f);
    w.record(OP_SET_CAMERA);
    // The 99 at offset 16 lies past the camera's three fields and must not appear in the result.
    w.f32(4, 100).f32(8, 200).f32(12, 2).f32(16, 99);
    w.record(OP_PUSH_TRANSFORM);
    w.f32(4, 1).f32(8, 2).f32(12, 3).f32(16, 4).f32(20, 5).f32(24, 6);
    w.record(OP_PUSH_ROOM_PLANE);
    for (int i = 0; i < 11; ++i) w.f32(4 + 4 * i, float(i + 1));
    w.record(OP_BEGIN_RENDER_TARGET);
    w.u32(4, (10001u << 8) | 1);
    w.record(OP_SET_SCISSOR);
    w.f32(4, 1).f32(8, 2).f32(12, 3).f32(16, 4);
    w.record(OP_DRAW_CUSTOM_SHADER);
    w.u32(4, 513).u32(8, 769);
    for (int i = 0; i < 11; ++i) w.f32(12 + 4 * i, float(i) + 0.5f);
    w.record(OP_COMPUTE_DISPATCH);
    // Values near the top of the 32-bit range would be changed by a detour through float or a
    // signed type. The first six words fill named fields and the last five, from 0xFFFFFFF6, fill
    // params.
    for (int i = 0; i < 11; ++i) w.u32(4 + 4 * i, 0xFFFFFFF0u + i);

    auto ops = decode_ok(w.bytes());
    // Fields not named here keep their defaults, so the plain sprite is also checked to have none
    // of its variant flags set.
    const std::vector<gpu::DrawOp> expected = {
        gpu::draw::Clear{.r = 0.1f, .g = 0.2f, .b = 0.3f, .a = 0.4f},
        gpu::draw::Sprite{.texture = 257, .x = 1, .y = 2, .w = 3, .h = 4, .u0 = 0.25f, .v0 = 0.5f,
                     .u1 = 0.75f, .v1 = 1, .rotation = 1.5f, .r = 0.6f, .g = 0.7f, .b = 0.8f, .a = 0.9f},
        gpu::draw::Rect{.filled = true, .x = 5, .y = 6, .w = 7, .h = 8, .r = 0.1f, .g = 0.2f, .b = 0.3f, .a = 0.4f},
        gpu::draw::Line{.x0 = 1, .y0 = 2, .x1 = 3, .y1 = 4, .thickness = 5, .r = 0.1f, .g = 0.2f, .b = 0.3f, .a = 0.4f},
        gpu::draw::Circle{.filled = false, .cx = 10, .cy = 11, .radius = 12, .r = 0.1f, .g = 0.2f,
                     .b = 0.3f, .a = 0.4f, .stroke_thickness = 2.5f},
        gpu::draw::Hexagon{.filled = true, .pointy_top = true, .cx = 10, .cy = 11, .radius = 12,
                      .r = 0.1f, .g = 0.2f, .b = 0.3f, .a = 0.4f, .stroke_thickness = 3.5f},
        gpu::draw::Camera{.tx = 100, .ty = 200, .scale = 2},
        gpu::draw::PushTransform{.a = 1, .b = 2, .c = 3, .d = 4, .tx = 5, .ty = 6},
        gpu::draw::PushRoomPlane{.origin_x = 1, .origin_y = 2, .origin_z = 3, .x_step_x = 4, .x_step_y = 5,
                            .x_step_z = 6, .y_step_x = 7, .y_step_y = 8, .y_step_z = 9,
                            .width = 10, .height = 11},
        gpu::draw::BeginRenderTarget{.render_target = (10001u << 8) | 1},
        gpu::draw::SetScissor{.x = 1, .y = 2, .w = 3, .h = 4},
        gpu::draw::CustomShaderQuad{.shader = 513, .texture = 769, .x = 0.5f, .y = 1.5f, .w = 2.5f,
                               .h = 3.5f, .r = 4.5f, .g = 5.5f, .b = 6.5f, .a = 7.5f,
                               .mode = 8.5f, .rotation = 9.5f, .extra = 10.5f},
        gpu::draw::ComputeDispatch{.shader = 0xFFFFFFF0u, .workgroups_x = 0xFFFFFFF1u,
                              .workgroups_y = 0xFFFFFFF2u, .state_read = 0xFFFFFFF3u,
                              .state_written = 0xFFFFFFF4u, .color_texture = 0xFFFFFFF5u,
                              .params = {0xFFFFFFF6u, 0xFFFFFFF7u, 0xFFFFFFF8u, 0xFFFFFFF9u, 0xFFFFFFFAu}},
    };
    // Has to stop the test on a mismatch, because the loop indexes both lists.
    ASSERT_EQ(ops.size(), expected.size());
    for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ops[i], expected[i]);
    }
}

TEST(DecodeCommandBuffer, SpriteVariantsSetExactlyOneFlag) {
    // The record bodies are left zeroed, so the flag can come from nothing but the opcode.
    struct Case { uint8_t op; bool mask, mod2x, gain; };
    const Case cases[] = {{OP_DRAW_SPRITE, false, false, false},
                          {OP_DRAW_SPRITE_MASK, true, false, false},
                          {OP_DRAW_SPRITE_MODULATE2X, false, true, false},
                          {OP_DRAW_SPRITE_GAIN, false, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.op));
        BufferWriter w;
        w.record(c.op);
        auto ops = decode_ok(w.bytes());
        ASSERT_EQ(ops.size(), 1u);
        const auto& s = ops[0].as<gpu::draw::Sprite>();
        EXPECT_EQ(s.alpha_mask, c.mask);
        EXPECT_EQ(s.modulate2x, c.mod2x);
        EXPECT_EQ(s.gain, c.gain);
    }
}

TEST(DecodeCommandBuffer, BlendModeIsForcedIntoRange) {
    struct Case { uint8_t byte, mode; };
    // Values from 7 up become mode 0; they are not clamped to 6, the highest one accepted.
    const Case cases[] = {{0, 0}, {1, 1}, {6, 6}, {7, 0}, {9, 0}, {255, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.byte));
        BufferWriter w;
        w.record(OP_SET_BLEND_MODE);
        w.u8(4, c.byte);
        auto ops = decode_ok(w.bytes());
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0].as<gpu::draw::SetBlendMode>().mode, c.mode);
    }
}

TEST(DecodeCommandBuffer, TextRange) {
    struct Case {
        const char* name;
        std::vector<uint8_t> text;
        int64_t offset_shift;  // added to the text's real offset
        int64_t length_shift;  // added to its real length
        std::string expected;
    };
    // A range that leaves the buffer gives empty text, not a shortened one. Bytes that are not
    // valid UTF-8 become U+FFFD (EF BF BD): a cut-off sequence gives one for its whole valid
    // start, so E2 82 before "A" gives one, while the surrogate ED A0 80 gives three and the
    // overlong C0 AF two, one per byte.
    const Case cases[] = {
        {"ascii", {'h', 'i'}, 0, 0, "hi"},
        {"ends exactly at the length", {'a', 'b', 'c'}, 0, 0, "abc"},
        {"one byte past the length", {'a', 'b', 'c'}, 0, 1, ""},
        {"offset past the end", {'a'}, 1000, 0, ""},
        {"zero length", {'a'}, 0, -1, ""},
        {"invalid byte", {0x41, 0xFF, 0x42}, 0, 0, "A\xEF\xBF\xBD" "B"},
        {"valid multibyte", {0xE2, 0x82, 0xAC}, 0, 0, "\xE2\x82\xAC"},
        {"truncated sequence then ascii", {0xE2, 0x82, 0x41}, 0, 0, "\xEF\xBF\xBD" "A"},
        {"surrogate", {0xED, 0xA0, 0x80}, 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong", {0xC0, 0xAF}, 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated at the end", {0x41, 0xF0, 0x9F, 0x98}, 0, 0, "A\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferWriter w;
        w.record(OP_DRAW_TEXT);
        w.u32(4, 3).f32(8, 10).f32(12, 20).f32(16, 16).f32(20, 1).f32(24, 0.5f).f32(28, 0.25f).f32(32, 1);
        w.f32(44, 1.5f);
        w.record(OP_END);
        size_t at = w.data(c.text);
        // The text ends the buffer; point the record at it.
        auto& b = w.bytes();
        // By now the writer's setters address the end record, so the first record is patched by
        // hand: 4 for the header plus 36 for the text offset or 40 for its length. As the text is
        // the last thing in the buffer, a length shift of 1 reaches exactly one byte past the end.
        uint32_t off = uint32_t(int64_t(at) + c.offset_shift);
        uint32_t len = uint32_t(int64_t(c.text.size()) + c.length_shift);
        for (int i = 0; i < 4; ++i) {
            b[4 + 36 + i] = uint8_t(off >> (8 * i));
            b[4 + 40 + i] = uint8_t(len >> (8 * i));
        }
        auto ops = decode_ok(b);
        ASSERT_EQ(ops.size(), 1u);
        const auto& t = ops[0].as<gpu::draw::Text>();
        EXPECT_EQ(t.text, c.expected);
        EXPECT_EQ(t.font, 3u);
        EXPECT_EQ(t.size, 16.0f);
        EXPECT_EQ(t.letter_spacing, 1.5f);
        EXPECT_EQ(t.a, 1.0f);
    }
}

TEST(DecodeCommandBuffer, TextRangeDoesNotWrapAround) {
    BufferWriter w;
    w.record(OP_DRAW_TEXT);
    // The buffer is 68 bytes long, so a wrapped end of 0x10 would look as if it were inside.
    w.u32(36, 0xFFFFFFF0u).u32(40, 0x20);  // wraps to 0x10 in 32-bit arithmetic
    auto ops = decode_ok(w.bytes());
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].as<gpu::draw::Text>().text, "");
}

TEST(DecodeCommandBuffer, MeshRanges) {
    // A vertex is eight floats, 32 bytes, and its memory is appended as it stands, so the struct's
    // layout has to match the buffer format.
    const std::vector<gpu::MeshVertex> vertices = {{1, 2, 0, 0, 1, 0, 0, 1}, {3, 4, 1, 0, 0, 1, 0, 1},
                                              {5, 6, 1, 1, 0, 0, 1, 0.5f}};
    // The index 0xFFFF is far beyond the three vertices and still has to come through: the decoder
    // copies index values unchanged.
    const std::vector<uint16_t> indices = {0, 1, 2, 2, 1, 0xFFFF};
    struct Case {
        const char* name;
        uint32_t vertex_count, index_count;
        int64_t vertex_offset_shift, index_offset_shift;
        size_t expect_vertices, expect_indices;
    };
    // The two ranges are judged apart, so a bad vertex range leaves the indices in place and the
    // other way round. With 0xFFFFFFFF vertices the byte count passes 32 bits, and a wrapped
    // product must not make the range seem to fit.
    const Case cases[] = {
        {"both in range", 3, 6, 0, 0, 3, 6},
        {"huge vertex count", 0xFFFFFFFFu, 6, 0, 0, 0, 6},
        {"huge index count", 3, 0xFFFFFFFFu, 0, 0, 3, 0},
        {"vertex range one byte past the end", 3, 6, 0x7FFFFFFF, 0, 0, 6},
        {"index range ends exactly at the end", 3, 6, 0, 0, 3, 6},
        {"index range one byte past the end", 3, 6, 0, 1, 3, 0},
        {"counts zero", 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferWriter w;
        w.record(OP_DRAW_MESH);
        w.record(OP_END);
        size_t vat = w.data({reinterpret_cast<const uint8_t*>(vertices.data()), vertices.size() * 32});
        size_t iat = w.data({reinterpret_cast<const uint8_t*>(indices.data()), indices.size() * 2});
        auto& b = w.bytes();
        auto put = [&](size_t off, uint32_t v) {
            for (int i = 0; i < 4; ++i) b[4 + off + i] = uint8_t(v >> (8 * i));
        };
        // The shift 0x7FFFFFFF is a marker, not a distance. The buffer is 4 + 128 + 96 + 12 = 240
        // bytes, so the offset becomes 145 and three vertices end at 241, one byte too far.
        uint32_t voff = c.vertex_offset_shift == 0x7FFFFFFF ? uint32_t(b.size() - 3 * 32 + 1) : uint32_t(vat);
        put(4, 42);
        put(8, c.vertex_count);
        put(12, c.index_count);
        put(16, voff);
        // The indices start at 228 and take 12 bytes, ending exactly at 240; a shift of 1 puts
        // them over.
        put(20, uint32_t(int64_t(iat) + c.index_offset_shift));
        b[4 + 24] = 2;
        auto ops = decode_ok(b);
        ASSERT_EQ(ops.size(), 1u);
        const auto& m = ops[0].as<gpu::draw::Mesh>();
        EXPECT_EQ(m.texture, 42u);
        EXPECT_TRUE(m.textured);
        ASSERT_EQ(m.vertices.size(), c.expect_vertices);
        ASSERT_EQ(m.indices.size(), c.expect_indices);
        for (size_t i = 0; i < m.vertices.size(); ++i) EXPECT_EQ(m.vertices[i], vertices[i]);
        for (size_t i = 0; i < m.indices.size(); ++i) EXPECT_EQ(m.indices[i], indices[i]);
    }
}

TEST(DecodeCommandBuffer, ReadsNothingBeyondTheGivenLength) {
    // The text lies in memory just past the range handed to the decoder: it must not count.
    BufferWriter w;
    w.record(OP_DRAW_TEXT);
    size_t at = w.data(std::vector<uint8_t>{'x', 'y'});
    // Appending data left the text record as the current one, so the setters still reach it.
    w.u32(36, uint32_t(at)).u32(40, 2);
    auto& b = w.bytes();
    // The text takes bytes 68 and 69 of 70. A span of 69 bytes cuts off its last byte, and the
    // text must come out empty, not as "x".
    auto ops = decode_ok(std::span<const uint8_t>(b.data(), b.size() - 1));
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].as<gpu::draw::Text>().text, "");
}

TEST(DecodeCommandBuffer, FullWriterBuffer) {
    // The guest-side writer always passes BUF_MAX: MAX_OPS records, text at the tail.
    BufferWriter w;
    // The records fill the buffer to its end with no end record, so the walk has to stop on the
    // length alone. Even positions hold text and odd ones rects.
    for (uint32_t i = 0; i < MAX_OPS; ++i) w.record(i % 2 ? OP_DRAW_RECT : OP_DRAW_TEXT);
    ASSERT_EQ(w.bytes().size(), BUF_MAX);
    auto& b = w.bytes();
    const char tail[] = "score";
    // Overwrites bytes 59 to 63 of the last record, a rect, whose own fields end at byte 36.
    std::memcpy(b.data() + BUF_MAX - 5, tail, 5);
    // Steps by two to patch only the text records, which all point at the same five bytes.
    for (uint32_t i = 0; i < MAX_OPS; i += 2) {
        size_t rec = 4 + size_t(i) * 64;
        uint32_t off = BUF_MAX - 5, len = 5;
        for (int k = 0; k < 4; ++k) {
            b[rec + 36 + k] = uint8_t(off >> (8 * k));
            b[rec + 40 + k] = uint8_t(len >> (8 * k));
        }
    }
    // The last record's tail holds the text bytes; its opcode byte is still a rect.
    auto ops = decode_ok(b);
    ASSERT_EQ(ops.size(), MAX_OPS);
    EXPECT_EQ(ops[0].as<gpu::draw::Text>().text, "score");
    EXPECT_EQ(ops[MAX_OPS - 2].as<gpu::draw::Text>().text, "score");
}

TEST(DecodeCommandBuffer, DataAllowanceBoundsRepeatedRanges) {
    // Many mesh records pointing at one large vertex range: the copies stop at the allowance,
    // and the records are still decoded.
    constexpr uint32_t records = 300;
    constexpr uint32_t vertex_count = 8192;  // 256 KiB per record, 75 MiB in all
    BufferWriter w;
    for (uint32_t i = 0; i < records; ++i) w.record(OP_DRAW_MESH);
    w.record(OP_END);
    size_t at = w.bytes().size();
    w.pad(size_t(vertex_count) * 32);
    auto& b = w.bytes();
    for (uint32_t i = 0; i < records; ++i) {
        size_t rec = 4 + size_t(i) * 64;
        for (int k = 0; k < 4; ++k) {
            // Sets the vertex count at 8 and the vertex offset at 16. The index count stays zero,
            // so vertices alone use up the allowance.
            b[rec + 8 + k] = uint8_t(vertex_count >> (8 * k));
            b[rec + 16 + k] = uint8_t(uint32_t(at) >> (8 * k));
        }
    }
    auto ops = decode_ok(b);
    ASSERT_EQ(ops.size(), records);
    uint64_t copied = 0;
    for (const auto& op : ops) copied += op.as<gpu::draw::Mesh>().vertices.size() * 32;
    // The sum alone would also pass if nothing had been copied. The full first mesh shows that
    // copying took place, and the empty last one that the allowance ran out before the end.
    EXPECT_LE(copied, max_decoded_data_bytes);
    EXPECT_EQ(ops.front().as<gpu::draw::Mesh>().vertices.size(), vertex_count);
    EXPECT_TRUE(ops.back().as<gpu::draw::Mesh>().vertices.empty());
}

// What a record's data becomes once drawn is what counts: a 4 MiB text would be 4M glyph
// instances, eight 4M-index meshes 4M expanded vertices each. Each decodes as empty, with one
// warning for the buffer, while a record that fits still draws.
TEST(DecodeCommandBuffer, DataAllowanceCountsWhatTheDataBecomesWhenDrawn) {
    constexpr uint32_t text_bytes = 4u << 20;
    constexpr uint32_t index_count = 4u << 20;
    BufferWriter w;
    w.record(OP_DRAW_TEXT);
    // The record has just been appended, so the size less one record is where it starts. Kept
    // because its offsets are filled in after the data is in place.
    const size_t big_text = w.bytes().size() - OP_RECORD_SIZE;
    for (int i = 0; i < 8; ++i) w.record(OP_DRAW_MESH);
    w.record(OP_DRAW_TEXT);
    const size_t small_text = w.bytes().size() - OP_RECORD_SIZE;
    w.record(OP_END);
    const size_t text_at = w.data(std::vector<uint8_t>(text_bytes, 'x'));
    // Three vertices are enough, since the cost under test lies in the index count.
    const size_t vertex_at = w.data(std::vector<uint8_t>(3 * 32, 0));
    const size_t index_at = w.data(std::vector<uint8_t>(size_t(index_count) * 2, 0));
    auto& b = w.bytes();
    auto put = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
    };
    put(big_text + 36, uint32_t(text_at));
    put(big_text + 40, text_bytes);
    // Shares the start of the large text but takes only five bytes, so the length alone decides
    // that this record fits.
    put(small_text + 36, uint32_t(text_at));
    put(small_text + 40, 5);
    for (int i = 0; i < 8; ++i) {
        // The meshes follow the first text directly: mesh 0 is at 4 + 64 = 68 and mesh 7 at 4 + 64
        // * 8 = 516.
        const size_t rec = big_text + OP_RECORD_SIZE * size_t(1 + i);
        put(rec + 8, 3);
        put(rec + 12, index_count);
        put(rec + 16, uint32_t(vertex_at));
        put(rec + 20, uint32_t(index_at));
    }
    test::LogCapture capture;
    auto ops = decode_ok(b);
    ASSERT_EQ(ops.size(), 10u);
    EXPECT_TRUE(ops[0].as<gpu::draw::Text>().text.empty());
    for (int i = 1; i <= 8; ++i) EXPECT_TRUE(ops[size_t(i)].as<gpu::draw::Mesh>().indices.empty()) << i;
    // This record comes after nine refused ones, so a refusal must neither end the decoding nor
    // leave too little allowance for five bytes.
    EXPECT_EQ(ops[9].as<gpu::draw::Text>().text, "xxxxx");
    // Nine records were refused, yet the warning appears once per buffer and not once per record.
    EXPECT_EQ(capture.count("command buffer references more than"), 1u);
}

TEST(DecodeCommandBuffer, RandomBytesNeverCrash) {
    // A fixed seed gives the same buffers on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 2047, which includes buffers too short for a header.
        size_t len = rng() % 2048;
        std::vector<uint8_t> bytes(len);
        for (auto& b : bytes) b = uint8_t(rng());
        if (len >= 4 && round % 2 == 0) {  // half with a valid header, to reach the records
            bytes[0] = 0x56; bytes[1] = 0x51; bytes[2] = 0x01; bytes[3] = 0x00;
        }
        // Aim some text and mesh ranges inside the buffer so the copies run too.
        for (size_t o = 4; o + 64 <= len; o += 64) {
            if (rng() % 3 == 0) {
                // The offset may equal len, and offset plus length may pass the end, so ranges
                // both inside and outside the buffer are tried.
                uint32_t off = uint32_t(rng() % (len + 1)), n = uint32_t(rng() % 64);
                std::memcpy(&bytes[o + 36], &off, 4);
                std::memcpy(&bytes[o + 40], &n, 4);
                // The same offset also goes into the fields a mesh reads for its vertices and
                // indices; the opcode stays random, so either reading may apply. The mesh counts
                // at 8 and 12 are left random.
                std::memcpy(&bytes[o + 16], &off, 4);
                std::memcpy(&bytes[o + 20], &off, 4);
            }
        }
        auto r = decode_command_buffer(bytes);
        if (!r.ok()) continue;
        // Each op uses up a whole 64-byte record, so there can't be more of them than that.
        EXPECT_LE(r->size(), len / 64);
        for (const auto& op : *r) {
            EXPECT_LT(uint8_t(op.kind()), gpu::draw_kind_count);
            if (auto* t = op.get_if<gpu::draw::Text>()) {
                // One invalid byte turns into at most the three bytes of U+FFFD, so the text can't
                // grow beyond three times the buffer.
                EXPECT_LE(t->text.size(), len * 3);
            }
            if (auto* b = op.get_if<gpu::draw::SetBlendMode>()) {
                // Holds for a random mode byte because the decoder turns values out of range into
                // 0.
                EXPECT_LT(b->mode, gpu::blend_mode_count);
            }
        }
    }
}

}  // namespace
}  // namespace quorvane::host
