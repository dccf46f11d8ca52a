// Decode throughput of a full guest command buffer (8,192 records, the size the guest-side
// writer always passes), and the cost of a submit that carries render-target blocks.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <vector>

#include "host/command_buffer.h"
#include "host/frame_submit.h"

namespace {

using namespace quorvane::host;

void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A frame like a card game's: mostly sprites and rects, some text, a blend change now and then.
std::vector<uint8_t> full_buffer() {
    std::vector<uint8_t> b(BUF_MAX, 0);
    put_u32(b, 0, CMDBUF_MAGIC | uint32_t(CMDBUF_VERSION) << 16);
    const char label[] = "Pell Wick 12";
    const uint32_t text_at = BUF_MAX - 16;
    for (uint32_t i = 0; i < MAX_OPS; ++i) {
        size_t rec = CMDBUF_HEADER_SIZE + size_t(i) * OP_RECORD_SIZE;
        if (rec + OP_RECORD_SIZE > text_at) break;  // the last record's tail holds the text
        uint8_t op = i % 8 == 7 ? OP_DRAW_TEXT : i % 64 == 5 ? OP_SET_BLEND_MODE : i % 3 ? OP_DRAW_SPRITE : OP_DRAW_RECT;
        b[rec] = op;
        for (size_t f = 8; f < 64; f += 4) put_u32(b, rec + f, std::bit_cast<uint32_t>(float(i + f)));
        if (op == OP_DRAW_TEXT) {
            put_u32(b, rec + 36, text_at);
            put_u32(b, rec + 40, sizeof(label) - 1);
        }
        if (op == OP_SET_BLEND_MODE) b[rec + 4] = uint8_t(i % 7);
    }
    std::memcpy(b.data() + text_at, label, sizeof(label) - 1);
    return b;
}

void BM_DecodeFullBuffer(benchmark::State& state) {
    const auto buffer = full_buffer();
    size_t records = 0;
    for (auto _ : state) {
        auto ops = decode_command_buffer(buffer);
        records = ops->size();
        benchmark::DoNotOptimize(ops);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(records));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer.size()));
    state.counters["records"] = double(records);
}
BENCHMARK(BM_DecodeFullBuffer)->Unit(benchmark::kMicrosecond);

// A second submit in one frame over a list that holds `range(0)` live render-target blocks of
// 100 records each in front of on-screen drawing.
void BM_SubmitCarryingBlocks(benchmark::State& state) {
    const int64_t blocks = state.range(0);
    std::vector<quorvane::gpu::DrawOp> old;
    for (int64_t b = 0; b < blocks; ++b) {
        old.emplace_back(quorvane::gpu::draw::SetBlendMode{.mode = uint8_t(b % 7)});
        old.emplace_back(quorvane::gpu::draw::BeginRenderTarget{.render_target = (10001u << 8) | 1});
        for (int i = 0; i < 98; ++i) old.emplace_back(quorvane::gpu::draw::Sprite{.texture = 257, .x = float(i)});
        old.emplace_back(quorvane::gpu::draw::EndRenderTarget{});
    }
    for (int i = 0; i < 4000; ++i) old.emplace_back(quorvane::gpu::draw::Rect{.x = float(i)});
    const auto decoded = decode_command_buffer(full_buffer());
    RenderTargetLive live = [](uint32_t) { return true; };
    FrameDrawState frame;
    for (auto _ : state) {
        state.PauseTiming();
        frame.draw_list = clone_draw_list(old);  // the last submit's list is released here, untimed
        auto fresh = clone_draw_list(*decoded);
        state.ResumeTiming();
        benchmark::DoNotOptimize(apply_frame_submit(frame, std::move(fresh), live));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(old.size()));
}
BENCHMARK(BM_SubmitCarryingBlocks)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
