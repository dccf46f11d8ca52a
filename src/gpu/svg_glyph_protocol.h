#pragma once
#include <cstdint>
#include <cstring>
#include <span>

// What the runtime and its SVG glyph helper (quorvane-svg-glyphs) say to each other over the
// helper's stdin and stdout: the helper's four-byte mark once it is ready, then one request and
// one reply at a time. Every number is a little-endian u32.
namespace quorvane::gpu::svg_glyph_protocol {

constexpr uint32_t protocol_magic = 0x47535651;  // "QVSG"
constexpr const char* helper_name = "quorvane-svg-glyphs";

// The helper's whole address space: a document that needs more fails alone, and the helper
// starts again for the next one.
constexpr uint64_t helper_memory_bytes = uint64_t{1} << 30;
// Largest document and canvas side the helper accepts: a glyph document of the largest size a
// font may hold, with room for the root tag the runtime rewrites.
constexpr uint32_t max_document_bytes = (8u << 20) + (64u << 10);
constexpr uint32_t max_canvas_px = 8192;
constexpr uint32_t max_element_id_bytes = 64;

// Then `document_bytes` of SVG text and `element_bytes` of an element reference ("#glyph5"):
// with one, only that element is drawn, where the whole document would draw it.
struct Request {
    uint32_t magic = protocol_magic;
    uint32_t document_bytes = 0;
    uint32_t canvas_width = 0;
    uint32_t canvas_height = 0;
    uint32_t element_bytes = 0;
    uint32_t max_ink_px = 0;  // ink wider or taller than this is refused, not sent
    // Processor time the drawing may take: past it the helper ends with exit_cpu_limit. Counted
    // in processor time, not on the clock, so a busy machine does not fail a glyph that a
    // quiet one draws.
    uint32_t cpu_limit_ms = 0;
    // 1: draw the document of the last request that drew, kept parsed; no document follows
    // (`document_bytes` is 0). A glyph of a document that many share costs no copy of it.
    uint32_t reuse_document = 0;
};

constexpr int exit_cpu_limit = 124;
// The same while the document was being read: no glyph of it can be drawn within the limit.
constexpr int exit_cpu_limit_reading = 125;

// DocumentFailed: the document itself does not parse, so no glyph it holds will draw.
enum class Status : uint32_t { Drawn = 0, Failed = 1, DocumentFailed = 2 };

// Drawn: then width × height premultiplied RGBA pixels, rows top to bottom, of the box (x, y,
// width, height) of the canvas that holds every pixel with alpha; an empty box when none has.
// Failed and DocumentFailed: then `message_bytes` of text saying why.
struct Reply {
    uint32_t magic = protocol_magic;
    uint32_t status = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t message_bytes = 0;
};

static_assert(sizeof(Request) == 32 && sizeof(Reply) == 28);

// Both ends run on little-endian x86-64: a header is its struct's bytes.
template <typename Header>
inline Header read_header(std::span<const uint8_t> bytes) {
    Header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
}

}  // namespace quorvane::gpu::svg_glyph_protocol
