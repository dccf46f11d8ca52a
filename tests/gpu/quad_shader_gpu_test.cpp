/*
 * Draws quads and triangles with the real pipelines on a headless device, then reads the target
 * back and compares single pixels with values worked out by hand. The GPU state is made once for
 * the suite, and a fresh target is made before each test. A test fills a Draw through the
 * fixture's draw(), adjusts its uniforms or texture, submits it with draw_quads or draw_triangles,
 * and only then calls pixels(). Since the state outlives a test, whatever a test adds to it has to
 * be removed again.
 */
#include "gpu/quad_shader.h"

#include <gtest/gtest.h>

#include "gpu/device.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/texture_cache.h"
#include "support/test_support.h"

namespace quorvane::gpu {
namespace {

using namespace test_draw;
using Rgba = std::array<int, 4>;
constexpr uint32_t side = 64;

// A Draw receives just the bare handle of bind_group, so this owner has to stay alive until the
// draw has been submitted.
struct BoundTexture {
    Texture texture;
    TextureView view;
    BindGroup bind_group;
};

// With a single texel, the texture coordinates cannot influence the result, so a test sees which
// shader branch ran and nothing of the sampling position.
BoundTexture one_texel(GpuState& state, std::array<uint8_t, 4> texel) {
    BoundTexture t;
    WGPUTextureDescriptor desc{};
    // The queue write below needs CopyDst, and binding the texture for the shader needs
    // TextureBinding.
    desc.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
    desc.dimension = WGPUTextureDimension_2D;
    desc.size = {1, 1, 1};
    // Unorm without sRGB means the shader reads byte / 255, with no decoding: 128 arrives as about
    // 0.502.
    desc.format = WGPUTextureFormat_RGBA8Unorm;
    desc.mipLevelCount = 1;
    desc.sampleCount = 1;
    t.texture = Texture(wgpuDeviceCreateTexture(state.device.get(), &desc));
    WGPUTexelCopyTextureInfo dst{};
    dst.texture = t.texture.get();
    dst.aspect = WGPUTextureAspect_All;
    const WGPUTexelCopyBufferLayout layout{0, 4, 1};
    const WGPUExtent3D one{1, 1, 1};
    wgpuQueueWriteTexture(state.queue.get(), &dst, texel.data(), 4, &layout, &one);
    t.view = TextureView(wgpuTextureCreateView(t.texture.get(), nullptr));
    t.bind_group = make_texture_bind_group(state, "test_texel", t.view.get());
    return t;
}

// The default tolerance of one step absorbs differences in how a GPU rounds to 8 bits, such as
// 127.5 becoming 127 or 128.
void expect_near(Rgba actual, Rgba expected, int tolerance = 1) {
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(actual[c], expected[c], tolerance)
            << "channel " << c << " of (" << actual[0] << ", " << actual[1] << ", " << actual[2] << ", " << actual[3]
            << ")";
}

// A plain 8-bit target, so the bytes read back are the blended values themselves.
class QuadShader : public ::testing::Test {
protected:
    // A failure to make the device is kept as text here and reported by SetUp, so every test fails
    // with the reason instead of dereferencing a null state.
    static void SetUpTestSuite() {
        auto made = headless_state(SurfaceColorPolicy::LegacyEncoded);
        if (made.ok()) s_state = std::move(*made);
        else s_error = made.error().to_string();
    }
    // Releases the device before the program's static objects are destroyed.
    static void TearDownTestSuite() { s_state.reset(); }
    void SetUp() override {
        ASSERT_TRUE(s_state) << s_error;
        // The target has the state's surface format because a render pipeline can only draw into
        // an attachment of the format it was made for.
        m_target = make_target(*s_state, side, side, s_state->surface_format);
    }

    Draw draw(WGPURenderPipeline pipeline, bool gamma, WGPUColor clear) const {
        Draw d;
        d.pipeline = pipeline;
        d.uniforms = default_uniforms(side, side, gamma);
        d.clear = clear;
        return d;
    }
    // Returns the whole target as rows of four bytes per pixel, so alpha sits at offset 3 of each
    // pixel.
    std::vector<uint8_t> pixels() { return read_texture(*s_state, m_target.texture.get(), side, side); }

    static inline std::unique_ptr<GpuState> s_state;
    static inline std::string s_error;
    Target m_target;
};

// Both the whole source and its small stages alone (a module of their own).
TEST_F(QuadShader, CompilesWithoutErrorsOrWarnings) {
    for (const std::string_view source : {quad_shader_wgsl(), flat_quad_shader_wgsl()}) {
        ShaderModule module = create_wgsl_module(s_state->device.get(), source, "quad_shader");
        ASSERT_TRUE(module);
        // WebGPU can hand back a non-null module for source that does not compile, so the messages
        // have to be fetched to learn the outcome. Warnings count as failures too.
        auto messages = TRY_OR_FAIL(shader_compilation_messages(s_state->wait_instance.get(), module.get()));
        for (const auto& m : messages)
            ADD_FAILURE() << "line " << m.line << ":" << m.pos << " type " << m.type << ": " << m.text;
    }
    EXPECT_LT(flat_quad_shader_wgsl().size() * 2, quad_shader_wgsl().size());
}

TEST_F(QuadShader, GammaCorrectEncodesSolidColours) {
    // With gamma on, 0.5 becomes 255 × 0.5^(1/2.2), about 186; the piecewise sRGB curve would give
    // 188, which the tolerance of 1 rejects. With gamma off, 0.5 is simply 127.5, rounded to 128.
    struct Case { float gamma; int expected; };
    for (const Case c : {Case{1.0f, 186}, Case{0.0f, 128}}) {
        SCOPED_TRACE(c.gamma);
        const QuadInstance q = quad(0, 0, side, side, {0.5f, 0.5f, 0.5f, 1.0f}, 0);
        draw_quads(*s_state, m_target.view.get(), draw(pipeline(*s_state, QuadPipelineId::Copy), c.gamma > 0.5f, {0, 0, 0, 0}),
                   {&q, 1});
        expect_near(pixel(pixels(), side, 32, 32), {c.expected, c.expected, c.expected, 255});
    }
}

TEST_F(QuadShader, ModesAreChosenByHalfIntegerThresholds) {
    const BoundTexture red = one_texel(*s_state, {255, 0, 0, 128});
    // The values are chosen so that the branches cannot be confused: mask keeps the quad's colour
    // and takes only the texel's alpha of 128, while texel ignores the quad's colour altogether.
    const Rgba solid{128, 64, 191, 255}, mask{128, 64, 191, 128}, texel{255, 0, 0, 128}, clear{0, 0, 0, 0};
    struct Case { float mode; Rgba centre; Rgba corner; };
    // The pairs 0.49 and 0.5, and 2.4 and 2.5, sit on either side of a threshold. Negative modes
    // fall into the solid branch, and from 2.5 a shape is drawn that fills the centre but leaves
    // the corner clear.
    const Case cases[] = {
        {-1.0f, solid, solid}, {0.49f, solid, solid},  {0.5f, mask, mask},   {1.4f, mask, mask},
        {2.0f, texel, texel},  {2.4f, texel, texel},   {2.5f, solid, clear}, {9.5f, texel, texel},
        {42.0f, {55, 0, 0, 128}, {55, 0, 0, 128}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const QuadInstance q = quad(0, 0, side, side, {0.5f, 0.25f, 0.75f, 1.0f}, c.mode);
        // The copy pipeline writes the shader's output without blending, so a zero alpha or an
        // untouched clear shows up directly.
        Draw d = draw(pipeline(*s_state, QuadPipelineId::Copy), false, {0, 0, 0, 0});
        d.texture = red.bind_group.get();
        draw_quads(*s_state, m_target.view.get(), d, {&q, 1});
        const auto px = pixels();
        expect_near(pixel(px, side, 32, 32), c.centre);
        expect_near(pixel(px, side, 0, 0), c.corner);
    }
}

TEST_F(QuadShader, CircleOutlineWidthDecidesCoverage) {
    // The extra value is the outline's width: 0 draws nothing, 0.2 leaves the middle open, and 1
    // reaches the centre and fills the circle.
    struct Case { float extra; bool centre_drawn; bool ring_drawn; };
    for (const Case c : {Case{0.0f, false, false}, Case{1.0f, true, true}, Case{0.2f, false, true}}) {
        SCOPED_TRACE(c.extra);
        const QuadInstance q = quad(0, 0, side, side, {1, 1, 1, 1}, 4, c.extra);
        draw_quads(*s_state, m_target.view.get(), draw(pipeline(*s_state, QuadPipelineId::Copy), false, {0, 0, 0, 0}), {&q, 1});
        const auto px = pixels();
        size_t drawn = 0;
        // Starts at the first alpha byte and steps by pixel. Counting the whole target for width 0
        // also catches a stray hairline that the sampled pixels would miss.
        for (size_t i = 3; i < px.size(); i += 4) drawn += px[i] != 0;
        if (!c.ring_drawn) {
            EXPECT_EQ(drawn, 0u);
        }
        EXPECT_EQ(pixel(px, side, 32, 32)[3] != 0, c.centre_drawn);
        // Pixel (32, 1) lies at mid-width just below the top edge, where even the thin ring
        // passes.
        EXPECT_EQ(pixel(px, side, 32, 1)[3] != 0, c.ring_drawn);
        EXPECT_EQ(pixel(px, side, 0, 0)[3], 0);
    }
}

TEST_F(QuadShader, HexagonsCutTheirCornersOffTheQuad) {
    // Both modes must fill the centre and clear the corners; the middles of the left and top sides
    // then tell the two orientations apart.
    for (float mode : {5.0f, 7.0f}) {
        SCOPED_TRACE(mode);
        const QuadInstance q = quad(0, 0, side, side, {1, 1, 1, 1}, mode);
        draw_quads(*s_state, m_target.view.get(), draw(pipeline(*s_state, QuadPipelineId::Copy), false, {0, 0, 0, 0}), {&q, 1});
        const auto px = pixels();
        EXPECT_EQ(pixel(px, side, 32, 32)[3], 255);
        EXPECT_EQ(pixel(px, side, 0, 0)[3], 0);
        EXPECT_EQ(pixel(px, side, 63, 63)[3], 0);
        // Hexagon A has its straight edges at top and bottom, so the middle of the left side
        // (a cut-off corner) is fully covered; hexagon B is the same turned by 90 degrees.
        const int mid_left = pixel(px, side, 0, 32)[3];
        const int mid_top = pixel(px, side, 32, 0)[3];
        if (mode < 6) {
            EXPECT_EQ(mid_left, 255);
            // Less than 255 is enough, since an edge crossing this pixel may leave it partly
            // covered.
            EXPECT_LT(mid_top, 255);
        } else {
            EXPECT_EQ(mid_top, 255);
            EXPECT_LT(mid_left, 255);
        }
    }
}

TEST_F(QuadShader, PlaneClipAppliesOnlyToProjectedPasses) {
    const QuadInstance q = quad(0, 0, side, side, {1, 1, 1, 1}, 0);
    for (bool projected : {false, true}) {
        SCOPED_TRACE(projected);
        Draw d = draw(pipeline(*s_state, QuadPipelineId::Copy), false, {0, 0, 0, 0});
        // The four values are x, y, width and height, so the box spans pixels 16 to 47. Pixel (32,
        // 32) is inside, (4, 4) is outside on both axes, and (60, 30) is outside on x alone.
        d.uniforms.scissor[0] = 16;
        d.uniforms.scissor[1] = 16;
        d.uniforms.scissor[2] = 32;
        d.uniforms.scissor[3] = 32;
        if (projected) {
            // The flat pixel-to-clip mapping, written as a matrix.
            d.uniforms.projected = 1.0f;
            // Column-major, with the translation at 12 and 13. For x, 0 maps to -1 and 64 to 64 ×
            // 2 / 64 - 1 = 1; y is negated because pixel rows run downwards while clip space runs
            // upwards. Geometry thus lands where the flat pass puts it, leaving the clip as the
            // only difference.
            d.uniforms.view_proj[0] = 2.0f / side;
            d.uniforms.view_proj[5] = -2.0f / side;
            d.uniforms.view_proj[10] = 1.0f;
            d.uniforms.view_proj[12] = -1.0f;
            d.uniforms.view_proj[13] = 1.0f;
            d.uniforms.view_proj[15] = 1.0f;
        }
        draw_quads(*s_state, m_target.view.get(), d, {&q, 1});
        const auto px = pixels();
        EXPECT_EQ(pixel(px, side, 32, 32)[3], 255);
        EXPECT_EQ(pixel(px, side, 4, 4)[3], projected ? 0 : 255);
        EXPECT_EQ(pixel(px, side, 60, 30)[3], projected ? 0 : 255);
    }
}

TEST_F(QuadShader, TrilinearReadsPickTheLevelBySize) {
    // An 8×8 checkerboard: level 0 is black and white, every coarser level mid grey.
    std::vector<uint8_t> checker;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint8_t v = (x + y) % 2 ? 255 : 0;
            checker.insert(checker.end(), {v, v, v, 255});
        }
    ASSERT_TRUE(ensure_texture_gpu(*s_state, 257, CpuTexture{8, 8, checker, false}));
    const GpuTexture& tex = s_state->textures.at(257);
    // Sides of 8, 4, 2 and 1 make four levels. The count is passed on below as the quad's extra
    // value.
    ASSERT_EQ(tex.level_count, 4u);
    Draw d = draw(pipeline(*s_state, QuadPipelineId::Copy), false, {0, 0, 0, 0});
    d.texture = tex.bind_group->get();

    // At 8×8 pixels one texel falls on one pixel, which selects level 0, so the checkerboard must
    // come back exactly and without any blend from the grey levels.
    const QuadInstance own_size = quad(0, 0, 8, 8, {1, 1, 1, 1}, 2, float(tex.level_count));
    draw_quads(*s_state, m_target.view.get(), d, {&own_size, 1});
    auto px = pixels();
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const int v = (x + y) % 2 ? 255 : 0;
            expect_near(pixel(px, side, x, y), {v, v, v, 255});
        }

    // Two texels per pixel give log2(2) = 1, so level 1 is read. Its grey is 0.5, which appears as
    // 128 because gamma is off.
    const QuadInstance half_size = quad(0, 0, 4, 4, {1, 1, 1, 1}, 2, float(tex.level_count));
    draw_quads(*s_state, m_target.view.get(), d, {&half_size, 1});
    px = pixels();
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) expect_near(pixel(px, side, x, y), {128, 128, 128, 255}, 3);
    // The state is shared by the suite, so the entry would otherwise remain for later tests. The
    // reference tex and the bind group in d are no longer valid after this.
    s_state->textures.clear();
}

TEST_F(QuadShader, RgbOnlyBlendKeepsDestinationAlpha) {
    // An opaque source gives the same colour under both pipelines, so only alpha tells them apart:
    // 0.25 is kept as 64 by the first and replaced by 255 under the second.
    const QuadInstance q = quad(0, 0, side, side, {1, 0, 0, 1}, 0);
    draw_quads(*s_state, m_target.view.get(), draw(pipeline(*s_state, QuadPipelineId::AlphaRgbOnly), false, {0, 0, 1, 0.25}),
               {&q, 1});
    expect_near(pixel(pixels(), side, 10, 10), {255, 0, 0, 64});
    draw_quads(*s_state, m_target.view.get(), draw(pipeline(*s_state, QuadPipelineId::Alpha), false, {0, 0, 1, 0.25}), {&q, 1});
    expect_near(pixel(pixels(), side, 10, 10), {255, 0, 0, 255});
}

TEST_F(QuadShader, EachPipelineBlendsWithItsFactors) {
    // Source (0.8, 0.6, 0.4, 0.6) over destination (0.2, 0.4, 0.6, 128/255).
    using Id = QuadPipelineId;
    // For alpha, the usual result is 0.6 + 0.4 × 0.5 = 0.8, or 204. Additive sums to 1.1 and
    // clamps at 255, copy stores the source's 153, and the RGB-only and atop pipelines keep the
    // destination's 128.
    struct Case { const char* name; Id pipeline; bool mesh; Rgba expected; };
    // Red, worked through: alpha is 0.8 × 0.6 + 0.2 × 0.4 = 0.56, or 143; additive 0.8 × 0.6 + 0.2
    // = 0.68, or 173; multiply 0.8 × 0.2 + 0.2 × 0.4 = 0.24, or 61; screen 0.8 + 0.2 × (1 - 0.8) =
    // 0.84, or 214; atop 0.8 × 0.6 × 0.5 + 0.2 × 0.4 = 0.32, or 82. The small stages first encode
    // 0.8 to about 0.904, which gives 159.
    const Case cases[] = {
        {"full_viewport_rt", Id::FullViewportRt, false, {173, 194, 214, 204}},
        {"quad_alpha", Id::Alpha, false, {143, 133, 122, 204}},
        {"quad_additive", Id::Additive, false, {173, 194, 214, 255}},
        {"quad_multiply", Id::Multiply, false, {61, 102, 122, 204}},
        {"quad_screen", Id::Screen, false, {214, 194, 194, 204}},
        {"quad_copy", Id::Copy, false, {204, 153, 102, 153}},
        {"quad_alpha_rgb_only", Id::AlphaRgbOnly, false, {143, 133, 122, 128}},
        {"quad_source_atop", Id::SourceAtop, false, {82, 87, 92, 128}},
        {"tri_pipeline", Id::Tri, true, {143, 133, 122, 204}},
        {"tri_source_atop", Id::TriSourceAtop, true, {82, 87, 92, 128}},
        // The small stages take their gamma from the pipeline, made for this plain target: they
        // encode the source whatever the uniform says.
        {"quad_solid_alpha", Id::SolidAlpha, false, {159, 162, 162, 204}},
        {"quad_glyph_alpha", Id::GlyphAlpha, false, {159, 162, 162, 204}},
    };
    const std::array<float, 4> source{0.8f, 0.6f, 0.4f, 0.6f};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Writing the clear alpha as 128 / 255 makes it an exact byte, so pipelines that keep it
        // must return 128.
        const Draw d = draw(pipeline(*s_state, c.pipeline), false, {0.2, 0.4, 0.6, 128.0 / 255.0});
        if (c.mesh) {
            std::vector<TriVertex> verts;
            // Two triangles cover the target and meet on the diagonal x + y = 64. The pixel
            // checked below, (20, 40), lies inside the first one, clear of the shared edge.
            for (auto [x, y] : {std::pair{0.f, 0.f}, {64.f, 0.f}, {0.f, 64.f}, {64.f, 0.f}, {64.f, 64.f}, {0.f, 64.f}}) {
                TriVertex v{};
                v.pos[0] = x;
                v.pos[1] = y;
                for (int i = 0; i < 4; ++i) v.color[i] = source[i];
                verts.push_back(v);
            }
            draw_triangles(*s_state, m_target.view.get(), d, verts);
        } else {
            const QuadInstance q = quad(0, 0, side, side, source, 0);
            draw_quads(*s_state, m_target.view.get(), d, {&q, 1});
        }
        expect_near(pixel(pixels(), side, 20, 40), c.expected);
    }
}

}  // namespace
}  // namespace quorvane::gpu
