#include "gpu/wgsl_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "gpu/wgsl_check.h"
#include "support/test_support.h"

namespace quorvane::gpu {
namespace {

size_t count_of(std::string_view text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

constexpr std::string_view quad_prelude = R"(
struct Uniforms { screen_size: vec2<f32>, gamma_correct: f32, time: f32 };
@group(0) @binding(0) var<uniform> u: Uniforms;
struct Out { @builtin(position) pos: vec4<f32>, @location(0) uv: vec2<f32> };
@vertex fn vs_main(@location(0) v: vec2<f32>, @location(1) p: vec2<f32>, @location(2) s: vec2<f32>) -> Out {
    var o: Out;
    o.pos = vec4<f32>(p + v * s, 0.0, 1.0);
    o.uv = v;
    return o;
}
)";

// Every loop form WGSL has, each bounded and still compiling: the counters, the breaks and the
// final returns are valid WGSL wherever a loop may stand.
TEST(BoundLoops, EveryLoopFormStillCompiles) {
    auto checker = TRY_OR_FAIL(WgslChecker::create());
    struct Case {
        std::string_view name;
        std::string_view fragment;  // fs_main and what it calls
        uint32_t loops;
    };
    const Case cases[] = {
        {"loop on a uniform that never breaks",
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {\n"
         "  var x = i.uv.x;\n  loop { if (u.time < 0.0) { break; } x = fract(x * 1.618); }\n"
         "  return vec4<f32>(x);\n}\n",
         1},
        {"for with continue",
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {\n  var x = 0.0;\n"
         "  for (var n = 0u; n < 10u; n++) { if (n == 3u) { continue; } x += 0.1; }\n  return vec4<f32>(x);\n}\n",
         1},
        {"while, nested in a loop with continuing",
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {\n  var x = 0.0; var k = 0;\n"
         "  loop {\n    while x < 1.0 { x += 0.25; }\n    continuing { k += 1; break if k > 4; }\n  }\n"
         "  return vec4<f32>(x);\n}\n",
         2},
        {"a function left only by a return from its loop",
         "fn spin(v: f32) -> f32 {\n  var x = v;\n  loop { x = x * 0.5; if (x < 0.001) { return x; } }\n}\n"
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> { return vec4<f32>(spin(i.uv.x)); }\n",
         1},
        {"a struct returned from a loop, an attribute on the loop",
         "struct Hit { d: f32, n: i32 };\n"
         "fn march(o: vec2<f32>) -> Hit {\n  var h: Hit;\n"
         "  @diagnostic(off, derivative_uniformity) loop { h.n += 1; if (h.n > 64) { return h; } }\n}\n"
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> { return vec4<f32>(f32(march(i.uv).n)); }\n",
         1},
        {"loops in comments and names that look like them are left alone",
         "// loop { } for (;;) {} while true {}\n/* loop { /* nested */ } */\n"
         "fn looped(forward: f32) -> f32 { return forward; }\n"
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> { return vec4<f32>(looped(i.uv.x)); }\n",
         0},
        {"a derivative after a uniform loop stays in uniform control flow",
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {\n  var s = 0.0;\n"
         "  for (var n = 0; n < 8; n++) { s += u.time; }\n  let w = fwidth(i.uv.x);\n"
         "  return vec4<f32>(s, w, 0.0, 1.0);\n}\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = std::string(quad_prelude) + std::string(c.fragment);
        const BoundedWgsl bounded = bound_loops(source);
        EXPECT_EQ(bounded.loops, c.loops);
        EXPECT_EQ(count_of(bounded.source, "break; }"), count_of(source, "break; }") + c.loops) << bounded.source;
        EXPECT_EQ(count_of(bounded.source, "\n"), count_of(source, "\n"));
        const WgslVerdict v = TRY_OR_FAIL(checker->check(bounded.source, ShaderUse::Quad));
        EXPECT_TRUE(v.errors.empty()) << (v.errors.empty() ? "" : v.errors[0]) << "\n" << bounded.source;
        EXPECT_FALSE(v.pipeline_error) << v.pipeline_error.value_or("");
    }
}

TEST(BoundLoops, ComputeShadersWithBarriersInLoopsStillCompile) {
    auto checker = TRY_OR_FAIL(WgslChecker::create());
    const std::string source =
        "var<workgroup> tile: array<u32, 64>;\n"
        "@group(0) @binding(3) var color: texture_storage_2d<rgba8unorm, write>;\n"
        "@compute @workgroup_size(8, 8) fn main(@builtin(local_invocation_index) li: u32,\n"
        "                                       @builtin(global_invocation_id) id: vec3<u32>) {\n"
        "  for (var step = 0u; step < 4u; step++) { tile[li] = step; workgroupBarrier(); }\n"
        "  textureStore(color, vec2<i32>(id.xy), vec4<f32>(f32(tile[li])));\n}\n";
    const BoundedWgsl bounded = bound_loops(source);
    EXPECT_EQ(bounded.loops, 1u);
    const WgslVerdict v = TRY_OR_FAIL(checker->check(bounded.source, ShaderUse::Compute));
    EXPECT_TRUE(v.errors.empty()) << (v.errors.empty() ? "" : v.errors[0]) << "\n" << bounded.source;
}

TEST(BoundLoops, NamesItsCountersApartFromTheGuests) {
    const BoundedWgsl bounded = bound_loops("fn f() { var qv_loop_0 = 1; loop { break; } }");
    EXPECT_EQ(bounded.source.find("var qv_loop_0: u32"), std::string::npos) << bounded.source;
    EXPECT_NE(bounded.source.find("fn f() { var qv_loopq_0: u32 = 0u; var qv_loop_0 = 1; loop { if qv_loopq_0 >= "),
              std::string::npos)
        << bounded.source;
}

TEST(OversizedArray, RefusesArraysPastTheCapWhateverTheirSpelling) {
    struct Case {
        std::string_view name;
        std::string_view source;
        bool refused;
    };
    const Case cases[] = {
        {"the constructor indexed at once", "fn f(k: i32) -> vec4<f32> { return array<vec4<f32>, 67108864>()[k]; }", true},
        {"a module constant count", "const N = 1u << 26u;\nfn f() { let a = array<f32, N>(); }", true},
        {"a constant expression", "const A = 4096; const B = A * (A + 1);\nvar<private> p: array<u32, B>;", true},
        {"through an alias", "alias Big = array<mat4x4f, 1000000>;\nfn f() { var b: Big; }", true},
        {"inside a struct", "struct S { a: array<vec3<f32>, 2048> };\nfn f() { let s = S(); }", true},
        {"nested arrays", "fn f() { var a: array<array<f32, 1024>, 1024>; }", true},
        {"a hexadecimal count", "fn f() { var a: array<u32, 0x100000u>; }", true},
        {"the workgroup tile a device offers", "var<workgroup> t: array<vec4<f32>, 1024>;", false},
        {"a small value array", "fn f() -> f32 { return array<f32, 4>(1.0, 2.0, 3.0, 4.0)[2]; }", false},
        {"a runtime-sized array", "@group(0) @binding(0) var<storage> b: array<f32>;", false},
        {"a count it cannot work out", "override n: u32 = 4;\nvar<workgroup> t: array<f32, n>;", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> why = oversized_array(c.source);
        EXPECT_EQ(why.has_value(), c.refused) << why.value_or("");
    }
    EXPECT_EQ(oversized_array("fn f(k: i32) -> vec4<f32> { return array<vec4<f32>, 67108864>()[k]; }"),
              "array<vec4<f32>, 67108864> takes 1073741824 bytes; a shader's arrays may take at most 16384");
}

TEST(WorkgroupInvocations, MultipliesTheEntryPointsSizes) {
    struct Case {
        std::string_view source;
        std::optional<uint64_t> invocations;
    };
    const Case cases[] = {
        {"@compute @workgroup_size(8, 8) fn main() {}", 64},
        {"@compute @workgroup_size(16) fn other() {}\n@compute @workgroup_size(4, 4, 2) fn main() {}", 32},
        {"const W = 16u;\n@compute @workgroup_size(W, W / 2, 1,) fn main() {}", 128},
        {"override w: u32 = 8;\n@compute @workgroup_size(w) fn main() {}", std::nullopt},
        {"@compute fn main() {}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(workgroup_invocations(c.source, "main"), c.invocations);
    }
}

}  // namespace
}  // namespace quorvane::gpu
