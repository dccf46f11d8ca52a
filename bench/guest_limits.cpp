// Frames a hostile guest can submit, from its command buffer to an idle GPU on a 1280×800
// headless target: a 4 MiB text record and eight mesh records of 4M indices (both past the
// per-buffer data allowance, so they decode as empty with one warning), and the heaviest text
// and mesh the allowance still lets through. Target: each of the two hostile frames under 2 s on
// lavapipe; the two at the allowance show what a guest may legitimately cost.
// Then what the fill count (the covered pixels the planner adds up for the fill budget) costs on
// a frame of 10,000 sprites, against the host side of that frame (decoding the command buffer,
// planning, encoding and submission). Target: under 2 %.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_frames.h"
#include "bench_stats.h"
#include "gpu/builtin_fonts.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/render_encode.h"
#include "gpu/texture_cache.h"
#include "host/command_buffer.h"

using namespace quorvane;
using namespace quorvane::gpu;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int measured_frames = 3;
constexpr double target_ms = 2000.0;

void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put_f32(std::vector<uint8_t>& b, size_t at, float v) { std::memcpy(b.data() + at, &v, 4); }

// A buffer of `records` records at the front and `data` bytes of text or mesh arrays after them.
std::vector<uint8_t> buffer_with(size_t records, size_t data) {
    std::vector<uint8_t> b(host::CMDBUF_HEADER_SIZE + (records + 1) * host::OP_RECORD_SIZE + data, 0);
    put_u32(b, 0, host::CMDBUF_MAGIC | uint32_t(host::CMDBUF_VERSION) << 16);
    return b;
}
size_t record_at(size_t i) { return host::CMDBUF_HEADER_SIZE + i * host::OP_RECORD_SIZE; }

std::vector<uint8_t> text_frame(uint32_t bytes) {
    auto b = buffer_with(1, bytes);
    const size_t text_at = record_at(2);
    const size_t r = record_at(0);
    b[r] = host::OP_DRAW_TEXT;
    put_f32(b, r + 8, 10);
    put_f32(b, r + 12, 30);
    put_f32(b, r + 16, 16);
    for (size_t c = 20; c <= 32; c += 4) put_f32(b, r + c, 1);
    put_u32(b, r + 36, uint32_t(text_at));
    put_u32(b, r + 40, bytes);
    for (size_t i = 0; i < bytes; ++i) b[text_at + i] = uint8_t('A' + i % 26);
    return b;
}

// `meshes` records sharing one small triangle's three vertices and one index array of `indices`.
std::vector<uint8_t> mesh_frame(size_t meshes, uint32_t indices) {
    constexpr size_t vertex_bytes = 32;
    auto b = buffer_with(meshes, 3 * vertex_bytes + size_t(indices) * 2);
    const size_t vertices_at = record_at(meshes + 1);
    const size_t indices_at = vertices_at + 3 * vertex_bytes;
    const float corners[3][2] = {{100, 100}, {108, 100}, {104, 108}};  // small: the cost is per vertex, not fill
    for (size_t v = 0; v < 3; ++v) {
        put_f32(b, vertices_at + v * vertex_bytes, corners[v][0]);
        put_f32(b, vertices_at + v * vertex_bytes + 4, corners[v][1]);
        for (size_t c = 16; c < 32; c += 4) put_f32(b, vertices_at + v * vertex_bytes + c, 1);
    }
    for (uint32_t i = 0; i < indices; ++i) {
        const uint16_t index = uint16_t(i % 3);
        std::memcpy(b.data() + indices_at + size_t(i) * 2, &index, 2);
    }
    for (size_t m = 0; m < meshes; ++m) {
        const size_t r = record_at(m);
        b[r] = host::OP_DRAW_MESH;
        put_u32(b, r + 8, 3);
        put_u32(b, r + 12, indices);
        put_u32(b, r + 16, uint32_t(vertices_at));
        put_u32(b, r + 20, uint32_t(indices_at));
    }
    return b;
}

constexpr int fill_frames = 30;
constexpr int fill_sprites = 10000;
constexpr int fill_plans = 200;  // plans with and without the count, interleaved
constexpr double fill_target_share = 0.02;

// `fill_sprites` 32-px sprites of texture 0x101 at random places on 1280×800, as a guest submits them.
std::vector<uint8_t> sprite_frame() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> x(0, 1248), y(0, 768);
    auto b = buffer_with(fill_sprites, 0);
    for (size_t i = 0; i < fill_sprites; ++i) {
        const size_t r = record_at(i);
        b[r] = host::OP_DRAW_SPRITE;
        put_u32(b, r + 4, 0x101);
        put_f32(b, r + 8, x(rng));
        put_f32(b, r + 12, y(rng));
        put_f32(b, r + 16, 32);
        put_f32(b, r + 20, 32);
        put_f32(b, r + 32, 1);
        put_f32(b, r + 36, 1);
        for (size_t c = 48; c <= 60; c += 4) put_f32(b, r + c, 1);
    }
    return b;
}

// The fill count's share of the host side of a frame of 10,000 sprites (decoding its command
// buffer, planning, encoding and submitting): its planning with the count and without,
// interleaved. False when a frame failed.
bool report_fill_count(GpuState& state, FrameRenderer& renderer, FontTable& fonts, GlyphAtlas& atlas, uint32_t font) {
    std::vector<uint8_t> pixels(32 * 32 * 4, 200);
    ensure_texture_gpu(state, 0x101, CpuTexture{32, 32, pixels, false});
    const std::vector<uint8_t> buffer = sprite_frame();
    std::vector<double> host_ms;
    std::vector<DrawOp> ops;
    for (int f = 0; f < fill_frames + 3; ++f) {
        const auto t0 = Clock::now();
        auto decoded = host::decode_command_buffer(buffer);
        if (!decoded.ok()) {
            std::fprintf(stderr, "Error: %s\n", decoded.error().to_string().c_str());
            return false;
        }
        const double decode_ms = bench::ms_since(t0);
        ops = std::move(decoded).value();
        if (!bench::draw_until_idle(renderer, state, ops, fonts, atlas, font)) return false;
        if (f >= 3)  // after warming: the pipelines
            host_ms.push_back(decode_ms + renderer.last_cpu_times().plan_ms + renderer.last_cpu_times().encode_ms);
    }
    PlanSettings counted = plan_settings(state);
    PlanSettings uncounted = counted;
    uncounted.fill_limit_pixels = no_fill_budget;
    const TextResources text{&fonts, &atlas, font};
    std::vector<double> with_ms, without_ms;
    double pixels_counted = 0;
    for (int i = 0; i < fill_plans; ++i) {
        auto t0 = Clock::now();
        pixels_counted = plan_frame(ops, counted, text).fill_pixels;
        with_ms.push_back(bench::ms_since(t0));
        t0 = Clock::now();
        plan_frame(ops, uncounted, text);
        without_ms.push_back(bench::ms_since(t0));
    }
    const double host = bench::median(host_ms);
    const double cost = std::max(0.0, bench::median(with_ms) - bench::median(without_ms));
    const double share = cost / host;
    std::printf("fill count of a frame of %d sprites (%.0f pixels): %.4f ms of a %.3f ms host-side frame, %.2f %% "
                "(target < %.0f %%: %s)\n",
                fill_sprites, pixels_counted, cost, host, share * 100, fill_target_share * 100,
                share < fill_target_share ? "met" : "missed");
    return true;
}

}  // namespace

int main() {
    auto made = bench::frame_gpu_state();
    if (!made) return 1;
    GpuState& state = *made;
    FontTable fonts;
    const auto builtin = load_builtin_fonts(fonts);
    GlyphAtlas atlas;
    FrameRenderer renderer;

    struct Case {
        const char* name;
        std::vector<uint8_t> buffer;
        bool has_target;
    };
    // Just inside the allowance: 64 MiB over 65 bytes per text byte, and over 50 per index.
    const uint32_t allowed_text = uint32_t(host::max_decoded_data_bytes / host::text_byte_drawn_bytes) - 1;
    const uint32_t allowed_indices =
        uint32_t((host::max_decoded_data_bytes - 3 * host::mesh_vertex_drawn_bytes) / host::mesh_index_drawn_bytes) /
        3 * 3;
    std::vector<Case> cases;
    cases.push_back({"text record of 4 MiB", text_frame(4u << 20), true});
    cases.push_back({"8 meshes of 4M indices", mesh_frame(8, 4u << 20), true});
    cases.push_back({"text at the allowance", text_frame(allowed_text), false});
    cases.push_back({"mesh at the allowance", mesh_frame(1, allowed_indices), false});

    std::printf("command buffer to GPU idle, 1280x800, median of %d frames (target < %.0f ms for the first two):\n",
                measured_frames, target_ms);
    bool all_met = true;
    for (const Case& c : cases) {
        std::vector<double> ms;
        for (int f = 0; f <= measured_frames; ++f) {
            const auto t0 = Clock::now();
            auto ops = host::decode_command_buffer(c.buffer);
            if (!ops.ok()) {
                std::fprintf(stderr, "Error: %s\n", ops.error().to_string().c_str());
                return 1;
            }
            if (!bench::draw_until_idle(renderer, state, *ops, fonts, atlas, builtin[0])) return 1;
            if (f > 0) ms.push_back(bench::ms_since(t0));  // the first frame warms the atlas
        }
        const double m = bench::median(ms);
        if (c.has_target) all_met = all_met && m < target_ms;
        std::printf("  %-24s %9.1f ms  (%zu bytes submitted)\n", c.name, m, c.buffer.size());
    }
    std::printf("target %s\n", all_met ? "met" : "missed");
    return report_fill_count(state, renderer, fonts, atlas, builtin[0]) ? 0 : 1;
}
