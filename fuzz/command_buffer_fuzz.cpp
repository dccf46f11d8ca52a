// libFuzzer target: any bytes handed to frame submission must decode to a clean error or a
// list of well-formed records, and the carry pass over that list must hold its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "host/command_buffer.h"
#include "host/frame_submit.h"

using namespace quorvane::host;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    auto decoded = decode_command_buffer(bytes);
    if (!decoded.ok()) return 0;
    check(decoded->size() <= size / OP_RECORD_SIZE);
    for (const gpu::DrawOp& op : *decoded) {
        check(uint8_t(op.kind()) < gpu::draw_kind_count);
        if (auto* b = op.get_if<gpu::draw::SetBlendMode>()) check(b->mode < gpu::blend_mode_count);
        if (auto* m = op.get_if<gpu::draw::Mesh>()) {
            check(m->vertices.size() * sizeof(gpu::MeshVertex) <= size);
            check(m->indices.size() * 2 <= size);
        }
        if (auto* t = op.get_if<gpu::draw::Text>()) check(t->text.size() <= size * 3);
    }

    // Treat the decoded list as last submit's list and carry it under a submit of itself:
    // odd handles are live. The carried part must be balanced and end in blend mode 0.
    FrameDrawState state;
    state.draw_list = clone_draw_list(*decoded);
    auto live = [](uint32_t h) { return (h & 1) != 0; };
    size_t carried = apply_frame_submit(state, clone_draw_list(*decoded), live);
    check(carried <= max_carried_ops);
    check(state.draw_list.size() == carried + decoded->size());
    int depth = 0;
    uint8_t blend = 0;
    for (size_t i = 0; i < carried; ++i) {
        const gpu::DrawOp& op = state.draw_list[i];
        if (op.is<gpu::draw::BeginRenderTarget>()) {
            check(live(op.as<gpu::draw::BeginRenderTarget>().render_target));
            ++depth;
        } else if (op.is<gpu::draw::EndRenderTarget>()) {
            check(--depth >= 0);
        } else if (op.is<gpu::draw::SetBlendMode>()) {
            blend = op.as<gpu::draw::SetBlendMode>().mode;
        } else {
            check(depth > 0);
        }
    }
    check(depth == 0);
    check(blend == 0);
    return 0;
}
