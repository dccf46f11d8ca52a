// Any bytes a guest hands to frame submission: they decode to a clean error or a list of
// well-formed records within the decoder's caps, and the carry pass over that list holds its
// invariants.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/log.h"
#include "core/utf8.h"
#include "fuzz_check.h"
#include "host/command_buffer.h"
#include "host/frame_submit.h"

using namespace quorvane;
using namespace quorvane::host;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::set_filter("off");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    auto decoded = decode_command_buffer(bytes);
    if (!decoded.ok()) {
        FUZZ_REQUIRE(size < CMDBUF_HEADER_SIZE || data[0] != 0x56 || data[1] != 0x51 || data[2] != 1 || data[3] != 0,
                     "a buffer with a good header was refused");
        return 0;
    }
    FUZZ_REQUIRE(decoded->size() <= size / OP_RECORD_SIZE, "more records than the buffer holds");
    uint64_t drawn = 0;
    for (const gpu::DrawOp& op : *decoded) {
        FUZZ_REQUIRE(uint8_t(op.kind()) < gpu::draw_kind_count, "unknown draw kind");
        if (auto* b = op.get_if<gpu::draw::SetBlendMode>())
            FUZZ_REQUIRE(b->mode < gpu::blend_mode_count, "blend mode out of range");
        if (auto* m = op.get_if<gpu::draw::Mesh>()) {
            FUZZ_REQUIRE(m->vertices.size() * sizeof(gpu::MeshVertex) <= size, "mesh vertices past the buffer");
            FUZZ_REQUIRE(m->indices.size() * 2 <= size, "mesh indices past the buffer");
            drawn += m->vertices.size() * mesh_vertex_drawn_bytes + m->indices.size() * mesh_index_drawn_bytes;
        }
        if (auto* t = op.get_if<gpu::draw::Text>()) {
            FUZZ_REQUIRE(core::is_valid_utf8(t->text), "text is not valid UTF-8");
            // Each byte becomes at most U+FFFD's three.
            FUZZ_REQUIRE(t->text.size() <= size * 3, "text longer than its bytes allow");
        }
    }
    // Meshes alone: a text is charged by its bytes in the buffer, which sanitizing may grow.
    FUZZ_REQUIRE(drawn <= max_decoded_data_bytes, "decoded mesh data past the allowance");

    // Treat the decoded list as last submit's list and carry it under a submit of itself:
    // odd handles are live. The carried part must be balanced and end in blend mode 0.
    FrameDrawState state;
    state.draw_list = clone_draw_list(*decoded);
    count_ops(state, decoded->size());
    count_ops(state, decoded->size());
    FUZZ_REQUIRE(state.ops_this_frame == 2 * decoded->size() && state.ops_peak == state.ops_this_frame,
                 "op counters off");
    auto live = [](uint32_t h) { return (h & 1) != 0; };
    size_t carried = apply_frame_submit(state, clone_draw_list(*decoded), live);
    FUZZ_REQUIRE(carried <= max_carried_ops, "carried past the cap");
    FUZZ_REQUIRE(state.draw_list.size() == carried + decoded->size(), "submit lost or added records");
    int depth = 0;
    uint8_t blend = 0;
    for (size_t i = 0; i < carried; ++i) {
        const gpu::DrawOp& op = state.draw_list[i];
        if (op.is<gpu::draw::BeginRenderTarget>()) {
            FUZZ_REQUIRE(live(op.as<gpu::draw::BeginRenderTarget>().render_target), "carried a dead target");
            ++depth;
        } else if (op.is<gpu::draw::EndRenderTarget>()) {
            FUZZ_REQUIRE(--depth >= 0, "carried an unmatched end");
        } else if (op.is<gpu::draw::SetBlendMode>()) {
            blend = op.as<gpu::draw::SetBlendMode>().mode;
        } else {
            FUZZ_REQUIRE(depth > 0, "carried on-screen drawing");
        }
    }
    FUZZ_REQUIRE(depth == 0, "carried an unclosed target");
    FUZZ_REQUIRE(blend == 0, "carried part leaves a blend mode behind");
    return 0;
}
