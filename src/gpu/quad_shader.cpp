/*
 * Keeps the WGSL for drawing quads and triangle meshes as three text pieces and joins them into
 * two shader modules, one with all the stages and one with only the small ones. A vertex stage
 * turns a unit corner into a pixel position, passes it through to_clip and hands colour and
 * texture coordinates on; the fragment stage then reads or computes a colour and encodes it for
 * the target where gamma is on. Both modules start with the same prelude, so they share uniforms,
 * bindings and placement arithmetic. Each text is assembled on first request and kept, so callers
 * receive views and own nothing.
 */
#include "gpu/quad_shader.h"

#include <string>

namespace quorvane::gpu {
namespace {

// Texels are read with integer loads and filtered here, never through a sampler: one bind
// group layout then serves the glyph atlas, guest textures, render targets and compute colour
// textures alike, whatever their format's filterability.

// What every stage reads: the frame uniforms, the bound texture, placement and gamma.
constexpr std::string_view prelude = R"wgsl(
struct Uniforms {
    screen_size: vec2<f32>,
    gamma_correct: f32,
    time: f32,
    view_proj: mat4x4<f32>,
    projected: f32,
    _pad0: f32,
    _pad1: f32,
    _pad2: f32,
    scissor: vec4<f32>,
};

@group(0) @binding(0) var<uniform> uniforms: Uniforms;
@group(1) @binding(0) var font_tex: texture_2d<f32>;

fn to_clip(p: vec2<f32>) -> vec4<f32> {
    if (uniforms.projected > 0.5) {
        return uniforms.view_proj * vec4<f32>(p.x, p.y, 0.0, 1.0);
    }
    return vec4<f32>(p.x / uniforms.screen_size.x * 2.0 - 1.0, 1.0 - p.y / uniforms.screen_size.y * 2.0, 0.0, 1.0);
}

// A unit-quad corner placed in the quad, turned about its centre.
fn quad_corner(vert_pos: vec2<f32>, quad_size: vec2<f32>, rotation: f32) -> vec2<f32> {
    var local = vert_pos * quad_size;
    if (abs(rotation) > 0.0001) {
        let c = cos(rotation);
        let s = sin(rotation);
        let centre = quad_size * 0.5;
        let d = local - centre;
        local = centre + vec2<f32>(d.x * c - d.y * s, d.x * s + d.y * c);
    }
    return local;
}

// x^(1/2.2) from square roots, a fit within 0.18/255 of pow on [0, 1] (an 8-bit target rounds
// at most one value in sixteen differently): a software rasteriser pays far less for three
// square roots than for a log and an exp per channel, and every fragment of a plain-surface
// frame pays it.
fn encode_gamma(c: vec3<f32>) -> vec3<f32> {
    let x = max(c, vec3<f32>(0.0));
    let r2 = sqrt(x);
    let r4 = sqrt(r2);
    let r8 = sqrt(r4);
    return 0.92999381 * r2 + 0.14329569 * r4 - 0.02576271 * r8 - 0.04820029 * x;
}

fn apply_gamma(c: vec4<f32>) -> vec4<f32> {
    if (uniforms.gamma_correct > 0.5) {
        return vec4<f32>(encode_gamma(c.rgb), c.a);
    }
    return c;
}

fn level_size(level: i32) -> vec2<f32> {
    return vec2<f32>(textureDimensions(font_tex, level));
}

fn load_texel(p: vec2<i32>, level: i32) -> vec4<f32> {
    let size = vec2<i32>(textureDimensions(font_tex, level));
    return textureLoad(font_tex, clamp(p, vec2<i32>(0, 0), size - vec2<i32>(1, 1)), level);
}

fn nearest_texel(uv: vec2<f32>) -> vec4<f32> {
    return load_texel(vec2<i32>(floor(uv * level_size(0))), 0);
}
)wgsl";

// The general stages: every fragment mode, meshes, the room-plane test and filtering.
constexpr std::string_view general = R"wgsl(
struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) color: vec4<f32>,
    @location(1) uv: vec2<f32>,
    @location(2) mode: f32,
    @location(3) extra: f32,
    @location(4) plane_pos: vec2<f32>,
};

@vertex
fn vs_main(
    @location(0) vert_pos: vec2<f32>,
    @location(1) quad_pos: vec2<f32>,
    @location(2) quad_size: vec2<f32>,
    @location(3) color: vec4<f32>,
    @location(4) uv_pos: vec2<f32>,
    @location(5) uv_size: vec2<f32>,
    @location(6) mode: f32,
    @location(7) rotation: f32,
    @location(8) extra: f32,
) -> VertexOutput {
    let pixel = quad_pos + quad_corner(vert_pos, quad_size, rotation);
    var out: VertexOutput;
    out.position = to_clip(pixel);
    out.plane_pos = pixel;
    out.uv = uv_pos + vert_pos * uv_size;
    out.color = color;
    out.mode = mode;
    out.extra = extra;
    return out;
}

@vertex
fn vs_tri(
    @location(0) pos: vec2<f32>,
    @location(1) uv: vec2<f32>,
    @location(2) color: vec4<f32>,
    @location(3) mode: f32,
) -> VertexOutput {
    var out: VertexOutput;
    out.position = to_clip(pos);
    out.plane_pos = pos;
    out.uv = uv;
    out.color = color;
    out.mode = mode;
    out.extra = 0.0;
    return out;
}

fn outside_plane(p: vec2<f32>) -> bool {
    if (uniforms.projected <= 0.5) {
        return false;
    }
    if (p.x < 0.0 || p.y < 0.0 || p.x > uniforms.screen_size.x || p.y > uniforms.screen_size.y) {
        return true;
    }
    let s = uniforms.scissor;
    return s.z > 0.0 && (p.x < s.x || p.y < s.y || p.x > s.x + s.z || p.y > s.y + s.w);
}

// smoothstep with the edges in either order (the shapes fall off from inside to outside).
fn edge_step(e0: f32, e1: f32, x: f32) -> f32 {
    let t = clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

fn linear_to_srgb_rgb(c: vec3<f32>) -> vec3<f32> {
    let lo = c * 12.92;
    let hi = 1.055 * pow(max(c, vec3<f32>(0.0031308)), vec3<f32>(1.0 / 2.4)) - 0.055;
    return select(hi, lo, c <= vec3<f32>(0.0031308));
}

fn srgb_to_linear_rgb(c: vec3<f32>) -> vec3<f32> {
    let lo = c / 12.92;
    let hi = pow((max(c, vec3<f32>(0.04045)) + 0.055) / 1.055, vec3<f32>(2.4));
    return select(hi, lo, c <= vec3<f32>(0.04045));
}

fn level_count() -> i32 {
    return i32(textureNumLevels(font_tex));
}

fn bilinear_level(uv: vec2<f32>, level: i32) -> vec4<f32> {
    let source = uv * level_size(level) - vec2<f32>(0.5, 0.5);
    let base = vec2<i32>(floor(source));
    let f = fract(source);
    let t00 = load_texel(base, level);
    let t10 = load_texel(base + vec2<i32>(1, 0), level);
    let t01 = load_texel(base + vec2<i32>(0, 1), level);
    let t11 = load_texel(base + vec2<i32>(1, 1), level);
    return mix(mix(t00, t10, f.x), mix(t01, t11, f.x), f.y);
}

fn bilinear_texture(uv: vec2<f32>) -> vec4<f32> {
    return bilinear_level(uv, 0);
}

fn bilinear_alpha_mask(uv: vec2<f32>) -> f32 {
    return bilinear_level(uv, 0).a;
}

fn premultiply(t: vec4<f32>) -> vec4<f32> {
    return vec4<f32>(t.rgb * t.a, t.a);
}

fn unpremultiply(c: vec4<f32>) -> vec4<f32> {
    if (c.a <= 0.0) {
        return vec4<f32>(0.0, 0.0, 0.0, 0.0);
    }
    return vec4<f32>(c.rgb / c.a, c.a);
}

// Premultiplied before blending, so a transparent neighbour does not darken an opaque texel.
fn bilinear_premultiplied_sum(uv: vec2<f32>, level: i32) -> vec4<f32> {
    let source = uv * level_size(level) - vec2<f32>(0.5, 0.5);
    let base = vec2<i32>(floor(source));
    let f = fract(source);
    let t00 = premultiply(load_texel(base, level));
    let t10 = premultiply(load_texel(base + vec2<i32>(1, 0), level));
    let t01 = premultiply(load_texel(base + vec2<i32>(0, 1), level));
    let t11 = premultiply(load_texel(base + vec2<i32>(1, 1), level));
    return mix(mix(t00, t10, f.x), mix(t01, t11, f.x), f.y);
}

fn bilinear_level_premultiplied(uv: vec2<f32>, level: i32) -> vec4<f32> {
    return unpremultiply(bilinear_premultiplied_sum(uv, level));
}

// Half a level sharper than the usual level choice. The level count comes from the instance,
// so it is clamped to what the bound texture really has.
fn trilinear_texture(uv: vec2<f32>, ddx: vec2<f32>, ddy: vec2<f32>, requested_levels: i32) -> vec4<f32> {
    let levels = clamp(requested_levels, 1, level_count());
    let size0 = level_size(0);
    let rho = max(length(ddx * size0), length(ddy * size0));
    let lod = clamp(log2(max(rho, 0.000001)) - 0.5, 0.0, f32(levels - 1));
    let l0 = i32(floor(lod));
    let l1 = min(l0 + 1, levels - 1);
    let t = fract(lod);
    let c0 = bilinear_premultiplied_sum(uv, l0);
    if (l1 == l0 || t <= 0.0) {
        return unpremultiply(c0);
    }
    let c1 = bilinear_premultiplied_sum(uv, l1);
    return unpremultiply(mix(c0, c1, t));
}

fn encoded_texel(p: vec2<i32>) -> vec4<f32> {
    let t = load_texel(p, 0);
    return vec4<f32>(linear_to_srgb_rgb(t.rgb), t.a);
}

// Filters encoded values, as a fixed-function stage filters the bytes of an sRGB texture.
fn bilinear_texture_encoded_srgb(uv: vec2<f32>) -> vec4<f32> {
    let source = uv * level_size(0) - vec2<f32>(0.5, 0.5);
    let base = vec2<i32>(floor(source));
    let f = fract(source);
    let t00 = encoded_texel(base);
    let t10 = encoded_texel(base + vec2<i32>(1, 0));
    let t01 = encoded_texel(base + vec2<i32>(0, 1));
    let t11 = encoded_texel(base + vec2<i32>(1, 1));
    return mix(mix(t00, t10, f.x), mix(t01, t11, f.x), f.y);
}

fn select_mode(m: f32) -> i32 {
    if (m >= 10.5) { return 11; }
    if (m >= 9.5) { return 10; }
    if (m >= 8.5) { return 9; }
    if (m >= 7.5) { return 8; }
    if (m >= 6.5) { return 7; }
    if (m >= 5.5) { return 6; }
    if (m >= 4.5) { return 5; }
    if (m >= 3.5) { return 4; }
    if (m >= 2.5) { return 3; }
    if (m >= 1.5) { return 2; }
    if (m >= 0.5) { return 1; }
    return 0;
}

fn circle_coverage(uv: vec2<f32>, outline: bool, extra: f32) -> f32 {
    let d = distance(uv, vec2<f32>(0.5, 0.5));
    let outer = edge_step(0.5, 0.49, d);
    if (!outline) {
        return outer;
    }
    let t = extra * 0.5;
    return outer - edge_step(0.5 - t, 0.49 - t, d);
}

fn hexagon_coverage(uv: vec2<f32>, turned: bool, outline: bool, extra: f32) -> f32 {
    var p = abs(uv - vec2<f32>(0.5, 0.5));
    if (turned) {
        p = p.yx;
    }
    let d = max(0.8660254 * p.x + 0.5 * p.y, p.y) - 0.5;
    let outer = edge_step(0.0, -0.01, d);
    if (!outline) {
        return outer;
    }
    let t = extra * 0.5;
    return outer - edge_step(-t, -t - 0.01, d);
}

fn shade_fragment(in: VertexOutput) -> vec4<f32> {
    // Derivatives first, in uniform control flow; only the trilinear reads use them.
    let ddx = dpdx(in.uv);
    let ddy = dpdy(in.uv);
    if (outside_plane(in.plane_pos)) {
        discard;
    }
    let mode = select_mode(in.mode);
    let color = in.color;
    switch mode {
        case 0: {
            return apply_gamma(color);
        }
        case 1: {
            var mask = nearest_texel(in.uv).a;
            if (in.extra > 0.5) {
                mask = bilinear_alpha_mask(in.uv);
            }
            return apply_gamma(vec4<f32>(color.rgb, color.a * mask));
        }
        case 2: {
            var tex = nearest_texel(in.uv);
            if (in.extra >= 1.5) {
                tex = trilinear_texture(in.uv, ddx, ddy, i32(round(in.extra)));
            }
            return apply_gamma(vec4<f32>(tex.rgb, tex.a * color.a));
        }
        case 3, 4, 5, 6, 7, 8: {
            var coverage = 0.0;
            if (mode == 3 || mode == 4) {
                coverage = circle_coverage(in.uv, mode == 4, in.extra);
            } else {
                coverage = hexagon_coverage(in.uv, mode >= 7, mode == 6 || mode == 8, in.extra);
            }
            if (coverage < 0.01) {
                discard;
            }
            return apply_gamma(vec4<f32>(color.rgb, color.a * coverage));
        }
        case 9: {
            let tex = bilinear_texture_encoded_srgb(in.uv);
            let encoded = clamp(tex.rgb * linear_to_srgb_rgb(color.rgb) * 2.0, vec3<f32>(0.0), vec3<f32>(1.0));
            var rgb = srgb_to_linear_rgb(encoded);
            if (uniforms.gamma_correct > 0.5) {
                rgb = encoded;
            }
            return vec4<f32>(rgb, tex.a * color.a);
        }
        case 10: {
            let tex = bilinear_texture(in.uv);
            return vec4<f32>(tex.rgb, tex.a * color.a);
        }
        default: {
            let levels = i32(round(max(1.0, in.extra)));
            let tex = trilinear_texture(in.uv, ddx, ddy, levels);
            let encoded = clamp(linear_to_srgb_rgb(tex.rgb) * color.rgb, vec3<f32>(0.0), vec3<f32>(1.0));
            return apply_gamma(vec4<f32>(srgb_to_linear_rgb(encoded), tex.a * color.a));
        }
    }
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    return shade_fragment(in);
}

// Premultiplied: the source-atop blend's fixed source factor is the destination's alpha.
@fragment
fn fs_source_atop(in: VertexOutput) -> @location(0) vec4<f32> {
    let c = shade_fragment(in);
    return vec4<f32>(c.rgb * c.a, c.a);
}

@fragment
fn fs_full_viewport_rt(in: VertexOutput) -> @location(0) vec4<f32> {
    let tex = bilinear_texture(in.uv);
    return vec4<f32>(tex.rgb, tex.a * in.color.a);
}
)wgsl";

// The small stages of the common draws (first_pipelines in pipelines.h), a module of their own
// so the first pipelines need not wait for the general stages to be parsed.
constexpr std::string_view flat = R"wgsl(
// The common draws' own stages: plain rectangles, 1:1 (or nearest) sprites and text on unprojected
// passes, which need neither the mode switch, the plane test, derivatives nor the varyings
// only the other modes read.
struct FlatOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) color: vec4<f32>,
    @location(1) uv: vec2<f32>,
};

// Where a corner of an unprojected quad lands, and what it carries to its fragments.
fn place_flat(vert_pos: vec2<f32>, quad_pos: vec2<f32>, quad_size: vec2<f32>, color: vec4<f32>,
              uv_pos: vec2<f32>, uv_size: vec2<f32>, rotation: f32) -> FlatOutput {
    var out: FlatOutput;
    out.position = to_clip(quad_pos + quad_corner(vert_pos, quad_size, rotation));
    out.uv = uv_pos + vert_pos * uv_size;
    out.color = color;
    return out;
}

@vertex
fn vs_flat(
    @location(0) vert_pos: vec2<f32>,
    @location(1) quad_pos: vec2<f32>,
    @location(2) quad_size: vec2<f32>,
    @location(3) color: vec4<f32>,
    @location(4) uv_pos: vec2<f32>,
    @location(5) uv_size: vec2<f32>,
    @location(7) rotation: f32,
) -> FlatOutput {
    return place_flat(vert_pos, quad_pos, quad_size, color, uv_pos, uv_size, rotation);
}

// What uniforms.gamma_correct says, fixed when the pipeline is made for its target format: on a
// software rasteriser a branch on a uniform costs every fragment, where a constant leaves only
// the path taken.
override flat_encodes_gamma: bool = false;

fn flat_gamma(c: vec4<f32>) -> vec4<f32> {
    if (flat_encodes_gamma) {
        return vec4<f32>(encode_gamma(c.rgb), c.a);
    }
    return c;
}

@fragment
fn fs_solid(in: FlatOutput) -> @location(0) vec4<f32> {
    return flat_gamma(in.color);
}

@fragment
fn fs_sprite(in: FlatOutput) -> @location(0) vec4<f32> {
    let tex = nearest_texel(in.uv);
    return flat_gamma(vec4<f32>(tex.rgb, tex.a * in.color.a));
}

// Text on unprojected passes: alpha-mask glyphs (mode 1) and colour glyphs (mode 2), both read
// at the atlas's base level without filtering, as the general stage reads them.
struct GlyphOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) color: vec4<f32>,
    @location(1) uv: vec2<f32>,
    @location(2) mode: f32,
};

@vertex
fn vs_glyph(
    @location(0) vert_pos: vec2<f32>,
    @location(1) quad_pos: vec2<f32>,
    @location(2) quad_size: vec2<f32>,
    @location(3) color: vec4<f32>,
    @location(4) uv_pos: vec2<f32>,
    @location(5) uv_size: vec2<f32>,
    @location(6) mode: f32,
    @location(7) rotation: f32,
) -> GlyphOutput {
    let placed = place_flat(vert_pos, quad_pos, quad_size, color, uv_pos, uv_size, rotation);
    return GlyphOutput(placed.position, placed.color, placed.uv, mode);
}

@fragment
fn fs_glyph(in: GlyphOutput) -> @location(0) vec4<f32> {
    let tex = nearest_texel(in.uv);
    if (in.mode >= 1.5) {
        return flat_gamma(vec4<f32>(tex.rgb, tex.a * in.color.a));
    }
    return flat_gamma(vec4<f32>(in.color.rgb, in.color.a * tex.a));
}
)wgsl";

}  // namespace

std::string_view quad_shader_wgsl() {
    static const std::string whole = std::string(prelude) + std::string(general) + std::string(flat);
    // The view points into the static string, so it stays valid after the return and repeated
    // calls give the same address; with a plain local it would dangle at once. It ends with the
    // program's static objects, so a destructor that runs at exit should not rely on it. A worked
    // case for the text's trilinear reads: a texture shrunk four times has rho = 4, log2 gives 2,
    // less the half level is 1.5, so levels 1 and 2 are mixed equally, provided at least three
    // levels exist.
    return whole;
}

// This module compiles only while the flat piece calls nothing but itself and the prelude:
// to_clip, quad_corner, nearest_texel and encode_gamma. A call to a helper in the general piece
// would still compile in the whole module and fail here. The stages suit only part of what the
// general ones draw. They have no plane test, so on a projected pass to_clip would still apply
// view_proj but nothing outside the plane or its scissor would be discarded. They also take no
// extra, so a glyph or sprite that asks for filtering through it would come out unfiltered.
std::string_view flat_quad_shader_wgsl() {
    // A separate static from the whole text, so asking for the small module first does not
    // assemble the large one. An edit to the prelude reaches both modules, and so does its uniform
    // layout: view_proj starts at byte 16, projected at 80 and scissor at 96, for 112 bytes in
    // total. The three pads carry projected up to the 16-byte alignment scissor needs, so the
    // buffer written for it must keep those offsets. Gamma differs: the flat stages follow
    // flat_encodes_gamma, which stays false unless the pipeline sets it, and its value must agree
    // with uniforms.gamma_correct to match the general stages.
    static const std::string small = std::string(prelude) + std::string(flat);
    // Same lifetime as the view of the whole text, and also to be passed on with its length. The
    // vertex inputs in this text keep the location numbers of vs_main, which is why vs_flat goes
    // from 5 to 7: rotation stays at 7 and mode's 6 is left out, so one instance layout can feed
    // either module. Renumbering one stage would make it read another field. The glyph split at
    // 1.5 likewise has to match select_mode: mode 1 multiplies alphas, so colour alpha 0.5 and
    // mask 0.5 give 0.25, while mode 2 takes its rgb from the texture.
    return small;
}

}  // namespace quorvane::gpu
