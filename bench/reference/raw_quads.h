#pragma once
// The reference the quad benchmark measures the renderer against: a minimal Dawn program that
// draws N textured, alpha-blended S-px quads into a W×H offscreen target with one small shader
// and a 12-byte instance, and times each frame until the queue is idle.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"

namespace quorvane::bench::reference {

// The target's encoding: the renderer's offscreen format for each colour policy.
enum class TargetEncoding { Srgb, Unorm };

struct RawQuadsSettings {
    uint32_t quads = 10000;
    uint32_t quad_px = 32;  // also the sprite texture's side: every quad is drawn 1:1
    uint32_t width = 1280;
    uint32_t height = 800;
    TargetEncoding encoding = TargetEncoding::Srgb;
    uint32_t seed = 7;  // quad positions and tints, the same sequence the benchmark gives its own renderer
};

// Where each quad goes and its tint (straight alpha), from `seed`: the reference and the
// renderer draw exactly these.
struct QuadPlacement {
    float x, y;
    float r, g, b, a;
};
std::vector<QuadPlacement> place_quads(const RawQuadsSettings&);

// The sprite both sides draw: side × side RGBA8, a gradient with alternating half-transparent texels.
std::vector<uint8_t> sprite_texels(uint32_t side);

// Owns its own instance, device, target and pipeline. Frame thread only.
class RawQuads {
public:
    static Result<std::unique_ptr<RawQuads>> create(const RawQuadsSettings&);
    ~RawQuads();
    RawQuads(const RawQuads&) = delete;
    RawQuads& operator=(const RawQuads&) = delete;

    // One frame: the instances written again (as a game's would be), one pass, one draw, submit,
    // then a bounded wait for the queue. Returns the milliseconds from start to idle.
    Result<double> frame();

private:
    RawQuads();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvane::bench::reference
