/*
 * Runs a table of quad and compute shaders through one WgslChecker to see that it keeps three
 * outcomes apart: source that does not compile, source that compiles but cannot serve its intended
 * use, and source that does both.
 */
#include "gpu/wgsl_check.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quorvane::gpu {
namespace {

// Its entry points carry names and inputs that fit a quad pipeline. The vertex stage maps pixels,
// y down, to clip space: on an 800x600 screen px (400, 150) gives (0, 0.5).
constexpr std::string_view quad_shader_ok = R"(
struct Uniforms { screen_size: vec2<f32>, gamma_correct: f32, time: f32 };
@group(0) @binding(0) var<uniform> u: Uniforms;
struct Out { @builtin(position) pos: vec4<f32>, @location(0) color: vec4<f32> };
@vertex fn vs_main(@location(0) v: vec2<f32>, @location(1) p: vec2<f32>, @location(2) s: vec2<f32>,
                   @location(3) c: vec4<f32>) -> Out {
    var o: Out;
    let px = p + v * s;
    o.pos = vec4<f32>(px.x / u.screen_size.x * 2.0 - 1.0, 1.0 - px.y / u.screen_size.y * 2.0, 0.0, 1.0);
    o.color = c;
    return o;
}
@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> { return i.color; }
)";

TEST(WgslChecker, TellsErrorsMisfitsAndGoodShadersApart) {
    auto checker = TRY_OR_FAIL(WgslChecker::create());
    struct Case {
        std::string_view name;
        std::string_view source;
        ShaderUse use;
        std::string_view error;     // a fragment of the first error; empty for none
        bool misfit;
    };
    // The missing semicolon shows up at 3:1 because the compiler meets the closing brace there
    // before it can object. Sources that fail to compile are not misfits: pipeline_error must stay
    // empty for them.
    const Case cases[] = {
        {"good quad", quad_shader_ok, ShaderUse::Quad, "", false},
        {"missing semicolon", "fn f() -> i32 {\n  return 1\n}\n", ShaderUse::Quad, "3:1: expected ';'", false},
        {"type error", "fn f() -> u32 {\n  let x: u32 = 1.5;\n  return x;\n}\n", ShaderUse::Quad, "2:", false},
        {"no fs_main", "@vertex fn vs_main() -> @builtin(position) vec4<f32> { return vec4<f32>(); }\n", ShaderUse::Quad, "",
         true},
        {"good compute",
         "@group(0) @binding(3) var color: texture_storage_2d<rgba8unorm, write>;\n"
         "@compute @workgroup_size(8, 8) fn main(@builtin(global_invocation_id) id: vec3<u32>) {\n"
         "  textureStore(color, vec2<i32>(id.xy), vec4<f32>(1.0));\n}\n",
         ShaderUse::Compute, "", false},
        {"compute without main", "@compute @workgroup_size(1) fn other() {}\n", ShaderUse::Compute, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WgslVerdict v = TRY_OR_FAIL(checker->check(c.source, c.use));
        if (c.error.empty()) {
            EXPECT_TRUE(v.errors.empty()) << (v.errors.empty() ? "" : v.errors[0]);
        } else {
            ASSERT_FALSE(v.errors.empty());
            // Only the first error is compared, so later ones that follow from it do not matter.
            EXPECT_NE(v.errors[0].find(c.error), std::string::npos) << v.errors[0];
        }
        EXPECT_EQ(v.pipeline_error.has_value(), c.misfit) << v.pipeline_error.value_or("");
    }
}

}  // namespace
}  // namespace quorvane::gpu
