/*
 * Feeds WGSL to guard_wgsl and checks both the text it rewrites and the sources it refuses. The
 * rewrite threads one turn counter through an entry point and its callees, so that endless loops
 * end with a break or an early return. Several tests pass the guarded text on to a compiler, since
 * it must still be valid WGSL. Others search it for exact fragments, compare the reported loop,
 * turn and workgroup counts, or look for the reason in a refusal. The last test uses the check
 * queue, which guards and compiles by itself.
 */
#include "gpu/wgsl_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "gpu/wgsl_check.h"
#include "support/test_support.h"

namespace quorvane::gpu {
namespace {

// Counts occurrences that do not overlap. part must not be empty: the search would then match at
// the same place again and the loop would not end.
size_t count_of(std::string_view text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Line breaks as WGSL counts them, CR LF once.
size_t lines_of(std::string_view text) {
    // CR LF is met once as LF and once as CR, so the pairs are taken off again. A text with one CR
    // LF and one lone CR gives 1 + 2 - 1 = 2.
    size_t n = 0;
    for (std::string_view lb : {"\n", "\v", "\f", "\u0085", "\u2028", "\u2029"}) n += count_of(text, lb);
    return n + count_of(text, "\r") - count_of(text, "\r\n");
}

// The vertex half of a quad shader, with no loops and no calls to guest functions, so the counts
// in the tests come from the fragment alone. Fragments take Out, declared here, as their input.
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

std::string quad(std::string_view fragment) { return std::string(quad_prelude) + std::string(fragment); }

// Every loop form WGSL has, and calls, each guarded and still compiling: the counter, its
// pointer, the breaks, the early returns and the final returns are valid WGSL wherever they stand.
TEST(GuardWgsl, EveryLoopFormAndCallStillCompiles) {
    auto checker = TRY_OR_FAIL(WgslChecker::create());
    struct Case {
        std::string_view name;
        std::string_view fragment;  // fs_main and what it calls
        uint32_t loops;
        // With a loop anywhere this is the fixed bound. Without one it is the number of calls
        // made: fs_main makes two calls of twice, each making two of looped, so 2 * (1 + 2) = 6.
        uint32_t turns;
    };
    const Case cases[] = {
        {"loop on a uniform that never breaks",
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {\n"
         "  var x = i.uv.x;\n  loop { if (u.time < 0.0) { break; } x = fract(x * 1.618); }\n"
         "  return vec4<f32>(x);\n}\n",
         1, max_guest_shader_turns},
        {"for with continue",
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {\n  var x = 0.0;\n"
         "  for (var n = 0u; n < 10u; n++) { if (n == 3u) { continue; } x += 0.1; }\n  return vec4<f32>(x);\n}\n",
         1, max_guest_shader_turns},
        {"while, nested in a loop with continuing",
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {\n  var x = 0.0; var k = 0;\n"
         "  loop {\n    while x < 1.0 { x += 0.25; }\n    continuing { k += 1; break if k > 4; }\n  }\n"
         "  return vec4<f32>(x);\n}\n",
         2, max_guest_shader_turns},
        {"a function left only by a return from its loop",
         "fn spin(v: f32) -> f32 {\n  var x = v;\n  loop { x = x * 0.5; if (x < 0.001) { return x; } }\n}\n"
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> { return vec4<f32>(spin(i.uv.x)); }\n",
         1, max_guest_shader_turns},
        {"a struct returned from a loop, attributes on the loop and its body",
         "struct Hit { d: f32, n: i32 };\n"
         "fn march(o: vec2<f32>,) -> Hit {\n  var h: Hit;\n"
         "  @diagnostic(off, derivative_uniformity) loop @diagnostic(off, derivative_uniformity) "
         "{ h.n += 1; if (h.n > 64) { return h; } }\n}\n"
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> { return vec4<f32>(f32(march(i.uv,).n)); }\n",
         1, max_guest_shader_turns},
        {"loops in comments and names that look like them are left alone; calls add up",
         "// loop { } for (;;) {} while true {}\n/* loop { /* nested */ } */\n"
         "fn looped(forward: f32) -> f32 { return forward; }\n"
         "fn twice(x: f32) -> f32 { return looped(x) + looped(x * 2.0); }\n"
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> { return vec4<f32>(twice(i.uv.x), twice(1.0), 0.0, 1.0); }\n",
         0, 6},
        {"a derivative after a uniform loop and a call stays in uniform control flow",
         "fn add(a: f32) -> f32 { var s = 0.0; for (var n = 0; n < 4; n++) { s += a; } return s; }\n"
         "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {\n  var s = 0.0;\n"
         "  for (var n = 0; n < 8; n++) { s += add(u.time); }\n  let w = fwidth(i.uv.x);\n"
         "  return vec4<f32>(s, w, 0.0, 1.0);\n}\n",
         2, max_guest_shader_turns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = quad(c.fragment);
        const GuardedWgsl guarded = TRY_OR_FAIL(guard_wgsl(source));
        EXPECT_EQ(guarded.loops, c.loops);
        EXPECT_EQ(guarded.work.turns, c.turns);
        // The guard gives each loop one break of its own. The first case already has one in the
        // guest's text, so its count goes from 1 to 2.
        EXPECT_EQ(count_of(guarded.source, "break; }"), count_of(source, "break; }") + c.loops) << guarded.source;
        // With no line added or lost, a compiler message about the guarded text names the line the
        // guest wrote.
        EXPECT_EQ(lines_of(guarded.source), lines_of(source));
        const WgslVerdict v = TRY_OR_FAIL(checker->check(guarded.source, ShaderUse::Quad));
        EXPECT_TRUE(v.errors.empty()) << (v.errors.empty() ? "" : v.errors[0]) << "\n" << guarded.source;
        EXPECT_FALSE(v.pipeline_error) << v.pipeline_error.value_or("");
    }
}

TEST(GuardWgsl, ComputeShadersWithBarriersInLoopsAndCallsStillCompile) {
    auto checker = TRY_OR_FAIL(WgslChecker::create());
    // WGSL requires a barrier to stand in uniform control flow. The counter's checks end up ahead
    // of barriers here, so they must depend on nothing that may differ between invocations, or the
    // compiler rejects the result.
    const std::string source =
        "var<workgroup> tile: array<u32, 64>;\n"
        "@group(0) @binding(3) var color: texture_storage_2d<rgba8unorm, write>;\n"
        "fn settle(li: u32, step: u32) { tile[li] = step; workgroupBarrier(); }\n"
        "@compute @workgroup_size(8, 8) fn main(@builtin(local_invocation_index) li: u32,\n"
        "                                       @builtin(global_invocation_id) id: vec3<u32>) {\n"
        "  for (var step = 0u; step < 4u; step++) { settle(li, step); workgroupBarrier(); }\n"
        "  workgroupBarrier();\n"
        "  textureStore(color, vec2<i32>(id.xy), vec4<f32>(f32(tile[li])));\n}\n";
    const GuardedWgsl guarded = TRY_OR_FAIL(guard_wgsl(source));
    EXPECT_EQ(guarded.loops, 1u);
    EXPECT_EQ(guarded.work.workgroup_invocations, 64u);
    const WgslVerdict v = TRY_OR_FAIL(checker->check(guarded.source, ShaderUse::Compute));
    EXPECT_TRUE(v.errors.empty()) << (v.errors.empty() ? "" : v.errors[0]) << "\n" << guarded.source;
}

// The separators a loop can hide behind: WGSL's every blank space before its body, and every
// line break ending a comment before it. Each is counted, and Dawn's compiler reads the guarded
// source the same way (it compiles). A character that is no WGSL blank is refused, not read as
// part of a name.
TEST(GuardWgsl, LoopsBehindEveryBlankAndLineBreakAreCounted) {
    auto checker = TRY_OR_FAIL(WgslChecker::create());
    const std::string_view blanks[] = {" ", "\t", "\n", "\v", "\f", "\r", "\r\n", "\u0085", "\u200E", "\u200F", "\u2028", "\u2029"};
    // The blanks above less the space, the tab and the two direction marks, which end no line:
    // after those the loop would stay inside the comment.
    const std::string_view line_breaks[] = {"\n", "\v", "\f", "\r", "\r\n", "\u0085", "\u2028", "\u2029"};
    // The loop has no way out of its own. before_loop lands right in front of the keyword,
    // before_body between the keyword and its brace.
    auto endless = [](std::string_view before_loop, std::string_view before_body) {
        return quad(fmt::format("@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {{\n  var x = i.uv.x;\n"
                                "  {}loop{}{{ x = fract(x * 1.5); }}\n  return vec4<f32>(x);\n}}\n",
                                before_loop, before_body));
    };
    std::vector<std::pair<std::string, std::string>> cases;  // name, source
    for (std::string_view b : blanks) cases.emplace_back(fmt::format("blank {:?}", b), endless("", b));
    for (std::string_view lb : line_breaks) cases.emplace_back(fmt::format("line break {:?}", lb), endless(fmt::format("// note{}", lb), " "));
    for (const auto& [name, source] : cases) {
        SCOPED_TRACE(name);
        const GuardedWgsl guarded = TRY_OR_FAIL(guard_wgsl(source));
        EXPECT_EQ(guarded.loops, 1u);
        const WgslVerdict v = TRY_OR_FAIL(checker->check(guarded.source, ShaderUse::Quad));
        EXPECT_TRUE(v.errors.empty()) << (v.errors.empty() ? "" : v.errors[0]);
    }
    struct Refused {
        std::string_view name;
        std::string source;
        std::string_view message;
    };
    // Block comments nest, so two openings with one closing leave one open. U+2030 has 0x30, the
    // code of the digit 0, as its low byte, so a test on the truncated character would take it for
    // a digit.
    const Refused refused[] = {
        {"a no-break space", endless("", "\u00A0"), "U+00A0 is not part of any WGSL token"},
        {"a zero-width space", endless("", "\u200B"), "U+200B is not part of any WGSL token"},
        {"a word joiner in a name", endless("", " ") + "fn lo\u2060op() {}", "U+2060 is not part of any WGSL token"},
        {"a byte no token starts with", endless("", " ") + "#", "U+0023 is not part of any WGSL token"},
        {"a sign whose low byte is a digit's", endless("", " ") + "\u2030", "U+2030 is not part of any WGSL token"},
        {"an unclosed block comment", endless("/* /* */ ", " "), "a block comment is not closed"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        const Result<GuardedWgsl> guarded = guard_wgsl(r.source);
        ASSERT_FALSE(guarded.ok());
        EXPECT_NE(guarded.error().to_string().find(r.message), std::string::npos) << guarded.error().to_string();
    }
    // Names are WGSL's: letters of any script, and a loop after one is still found.
    const GuardedWgsl named = TRY_OR_FAIL(guard_wgsl("fn größe(ŝ: f32) -> f32 { var 値 = ŝ; loop { 値 += 1.0; } }"));
    EXPECT_EQ(named.loops, 1u);
}

TEST(GuardWgsl, RefusesTypesPastTheCapOrOfSizesItCannotWorkOut) {
    struct Case {
        std::string_view name;
        std::string source;
        bool refused;
    };
    std::string nested = "struct S0 { a: array<f32, 4096> };\n";
    // S0 takes 4096 * 4 = 16384 bytes, exactly the cap. Each level holds 16 of the one below, so
    // S1 already takes 256 KiB and S4 reaches 16^4 * 16 KiB = 1 GiB.
    for (int level = 1; level <= 4; ++level) {
        nested += fmt::format("struct S{} {{", level);
        for (int m = 0; m < 16; ++m) nested += fmt::format(" m{}: S{},", m, level - 1);
        nested += " };\n";
    }
    nested += "fn f() -> f32 { var s: S4; return s.m0.m0.m0.m0.a[0]; }";
    // The two block rows turn on scope: a constant of the function still hides the module's N = 4
    // once an inner block ends, while one declared in the block does not outlive it. The vec4
    // workgroup tile is 1024 * 16 = 16384 bytes, right at the cap, and passes; array<vec3<f32>,
    // 2048> takes 32768, since its elements stand 16 bytes apart. A count that cannot be worked
    // out is refused, but a runtime-sized array has no count to judge and is accepted.
    const Case cases[] = {
        {"the constructor indexed at once", "fn f(k: i32) -> vec4<f32> { return array<vec4<f32>, 67108864>()[k]; }", true},
        {"a module constant count", "const N = 1u << 26u;\nfn f() { let a = array<f32, N>(); }", true},
        {"a constant expression", "const A = 4096; const B = A * (A + 1);\nvar<private> p: array<u32, B>;", true},
        {"a constant inside the function", "fn f() -> f32 { const N = 67108864; var a: array<f32, N>; return a[0]; }", true},
        {"a function constant shadowing a small one", "const N = 4;\nfn f() { const N = 67108864; var a: array<f32, N>; }", true},
        {"a function constant still in scope after a block",
         "const N = 4;\nfn f() { const N = 67108864; if true { const M = 1; } var a: array<f32, N>; }", true},
        {"a block's constant out of scope after it",
         "const N = 4;\nfn f() { if true { const N = 67108864; } var a: array<f32, N>; }", false},
        {"a conversion", "fn f() { var a: array<f32, u32(67108864)>; }", true},
        {"behind a line separator", "const\u2028N = 67108864;\nfn f() { var a: array<f32,\u2029N>; }", true},
        {"through an alias", "alias Big = array<mat4x4f, 1000000>;\nfn f() { var b: Big; }", true},
        {"an alias shadowing a predeclared type", "alias vec4f = array<f32, 1000000>;\nfn f() { var b: array<vec4f, 2>; }", true},
        {"inside a struct", "struct S { a: array<vec3<f32>, 2048> };\nfn f() { let s = S(); }", true},
        {"structs nested over a 16 KiB array", nested, true},
        {"a member's size attribute", "struct S { @size(1073741824) a: f32 };\nfn f() { var s: S; }", true},
        {"nested arrays", "fn f() { var a: array<array<f32, 1024>, 1024>; }", true},
        {"a hexadecimal count", "fn f() { var a: array<u32, 0x100000u>; }", true},
        {"an override's default", "override n: u32 = 67108864;\nvar<workgroup> t: array<f32, n>;", true},
        {"an override without a default", "override n: u32;\nvar<workgroup> t: array<f32, n>;", true},
        {"a count it cannot work out", "fn f() { var a: array<f32, vec2u(4u).x>; }", true},
        {"an array whose type is inferred", "fn f() -> f32 { return array(1.0, 2.0)[0]; }", true},
        {"a struct that holds itself", "struct S { a: array<S, 2> };", true},
        {"the workgroup tile a device offers", "var<workgroup> t: array<vec4<f32>, 1024>;", false},
        {"a small value array", "fn f() -> f32 { return array<f32, 4>(1.0, 2.0, 3.0, 4.0)[2]; }", false},
        {"a runtime-sized array", "@group(0) @binding(0) var<storage> b: array<f32>;", false},
        {"a small override", "override n: u32 = 4;\nvar<workgroup> t: array<f32, n>;", false},
        {"constants of other types beside", "const c = vec3f(1.0);\nconst K = 8;\nfn f() { const v = 1.5; var a: array<f32, K * 2>; }", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<GuardedWgsl> guarded = guard_wgsl(c.source);
        EXPECT_EQ(!guarded.ok(), c.refused) << (guarded.ok() ? guarded->source : guarded.error().to_string());
    }
    EXPECT_EQ(guard_wgsl("fn f(k: i32) -> vec4<f32> {\n return array<vec4<f32>, 67108864>()[k]; }").error().to_string(),
              "line 2: array<vec4<f32>, 67108864> takes 1073741824 bytes; a shader's types may take at most 16384");
}

TEST(GuardWgsl, WorksOutTheComputeEntryPointsWorkgroupSize) {
    struct Case {
        std::string_view source;
        std::optional<uint64_t> invocations;  // none: refused
    };
    // Only main counts, so the 16 of other is ignored and 4 * 4 * 2 = 32. Sizes left out are 1. W
    // = 16 gives 16 * 8 * 1 = 128, and an override stands at its default, 8 * 2 = 16; with no
    // default there is nothing to multiply and the shader is refused.
    const Case cases[] = {
        {"@compute @workgroup_size(8, 8) fn main() {}", 64},
        {"@compute @workgroup_size(16) fn other() {}\n@compute @workgroup_size(4, 4, 2) fn main() {}", 32},
        {"const W = 16u;\n@compute @workgroup_size(W, W / 2, 1,) fn main() {}", 128},
        {"override w: u32 = 8;\n@compute @workgroup_size(w, u32(2)) fn main() {}", 16},
        {"@compute\u2028@\u200Eworkgroup_size(256,\u0085256) fn main() {}", 65536},
        {"override w: u32;\n@compute @workgroup_size(w) fn main() {}", std::nullopt},
        {"@compute @workgroup_size(vec2u(4u).x) fn main() {}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const Result<GuardedWgsl> guarded = guard_wgsl(c.source);
        if (!c.invocations) {
            EXPECT_FALSE(guarded.ok());
            continue;
        }
        ASSERT_TRUE(guarded.ok()) << guarded.error().to_string();
        EXPECT_EQ(guarded->work.workgroup_invocations, c.invocations);
    }
}

// One counter for the whole invocation: a loop that calls a looping function shares it with
// the callee, so their turns together stop at the bound, however deep the calls go.
TEST(GuardWgsl, TurnsOfLoopsAndCallsShareOneCounter) {
    // inner never leaves its loop, and it is called from a loop in a function that is itself
    // called from a loop. With a counter each, the three could take 4096 * 4096 * 4096 turns,
    // about 69 billion.
    const GuardedWgsl guarded = TRY_OR_FAIL(guard_wgsl(
        "fn inner(x: f32) -> f32 { var y = x; loop { y += 1.0; } }\n"
        "fn middle(x: f32) -> f32 { var s = 0.0; for (var i = 0; i < 4096; i++) { s += inner(x); } return s; }\n"
        "@fragment fn fs_main() -> @location(0) vec4f { var t = 0.0; while true { t += middle(t); } return vec4f(t); }"));
    EXPECT_EQ(guarded.loops, 3u);
    EXPECT_EQ(guarded.work.turns, max_guest_shader_turns);
    // The entry point owns the counter and lends it; the others take it and count on it.
    EXPECT_NE(guarded.source.find("fs_main() -> @location(0) vec4f { var qv_turns: u32 = 0u;"), std::string::npos)
        << guarded.source;
    EXPECT_NE(guarded.source.find("middle(t, &qv_turns)"), std::string::npos) << guarded.source;
    EXPECT_NE(guarded.source.find("inner(x, qv_turns_left)"), std::string::npos) << guarded.source;
    // The test comes before the increment, so once the bound is reached a call returns the zero
    // value of its type at once and the counter stays put.
    EXPECT_NE(guarded.source.find("fn inner(x: f32, qv_turns_left: ptr<function, u32>) -> f32 { if (*qv_turns_left) >= "
                                  "4096u { return f32(); } (*qv_turns_left) += 1u;"),
              std::string::npos)
        << guarded.source;
    // Two in each of inner and middle, one on entry and one in the loop. fs_main starts with a
    // fresh counter, so it needs only the one in its loop.
    EXPECT_EQ(count_of(guarded.source, "(*qv_turns_left) >= 4096u"), 4u);
    EXPECT_EQ(count_of(guarded.source, "qv_turns >= 4096u"), 1u);

    // Without loops the turns are the calls a chain makes, counted through every path.
    const GuardedWgsl calls = TRY_OR_FAIL(guard_wgsl(
        "fn g() -> f32 { return 1.0; }\nfn f() -> f32 { return g() + g() + g(); }\n"
        "@fragment fn fs_main() -> @location(0) vec4f { return vec4f(f() + f()); }"));
    // fs_main calls f two times, and each f calls g three times: 2 * (1 + 3) = 8.
    EXPECT_EQ(calls.work.turns, 8u);
    EXPECT_EQ(TRY_OR_FAIL(guard_wgsl("@fragment fn fs_main() -> @location(0) vec4f { return vec4f(1.0); }")).work.turns, 0u);

    // a and b call each other, so the chain has no end and its turns could not be added up.
    const Result<GuardedWgsl> recursive = guard_wgsl("fn a(n: i32) -> i32 { return b(n); }\nfn b(n: i32) -> i32 { return a(n); }");
    ASSERT_FALSE(recursive.ok());
    EXPECT_NE(recursive.error().to_string().find("calls itself"), std::string::npos);
}

// The zero value a function returns early is its return type written on one line, whatever
// comments and line breaks the guest put inside it.
TEST(GuardWgsl, AReturnTypeAcrossLinesAddsNoLine) {
    // Three breaks lie inside the type: LF, CR LF and U+2028. Copied as it stands, the type would
    // add them to the early return; joined into one line with the comment kept, the note would
    // swallow the rest.
    const std::string source = "fn f() -> array<\n  f32, // four\r\n  4\u2028> { loop { } }";
    const GuardedWgsl guarded = TRY_OR_FAIL(guard_wgsl(source));
    EXPECT_EQ(lines_of(guarded.source), lines_of(source));
    EXPECT_NE(guarded.source.find("return array< f32, 4 >(); }"), std::string::npos) << guarded.source;
}

TEST(GuardWgsl, NamesItsCounterApartFromTheGuests) {
    // The guest's qv_turns stands in the same scope as the counter, where WGSL allows a name only
    // once, so the counter has to take a different one.
    const GuardedWgsl guarded = TRY_OR_FAIL(guard_wgsl("@fragment fn f() -> @location(0) vec4f { var qv_turns = 1; loop { break; } return vec4f(); }"));
    EXPECT_NE(guarded.source.find("var qv_turnsq: u32 = 0u; var qv_turns = 1; loop { if qv_turnsq >= "), std::string::npos)
        << guarded.source;
}

// The guard's own work stays linear: plain loops by the thousand, constants that build on each
// other, types nested past any need. Each returns (a hang or a blown memory would fail the run).
TEST(GuardWgsl, ItsOwnWorkStaysBounded) {
    std::string loops = "@fragment fn fs_main() -> @location(0) vec4f { var x = 0.0;";
    while (loops.size() < 150'000) loops += " loop { x += 1.0; }";
    loops += " return vec4f(x); }";
    const GuardedWgsl guarded = TRY_OR_FAIL(guard_wgsl(loops));
    // Each loop adds 19 characters, which puts some 7890 of them in the text. The factor of 4
    // below holds only if each loop costs a fixed piece of added text.
    EXPECT_GT(guarded.loops, 7000u);
    EXPECT_LT(guarded.source.size(), loops.size() * 4);

    std::string constants = "const c0 = 2;\n";
    // Each constant names the one before it three times: c1 = 2 * 2 + 2 = 6, c2 = 6 * 6 + 6 = 42,
    // and by c6 the exact value no longer fits 64 bits. Worked out afresh at every mention, c59
    // would take on the order of 3^59 steps, so a value has to be computed once and kept.
    for (int i = 1; i < 60; ++i) constants += fmt::format("const c{} = c{} * c{} + c{};\n", i, i - 1, i - 1, i - 1);
    constants += "var<private> a: array<f32, c59 % 7 + 1>;\n";
    EXPECT_TRUE(guard_wgsl(constants).ok());

    std::string deep = "var<private> a: ";
    // A count of 1 at each level keeps the whole type at 4 bytes, so the size cap has nothing to
    // object to and only the depth of 20000 can get it refused.
    for (int i = 0; i < 20'000; ++i) deep += "array<";
    deep += "f32";
    for (int i = 0; i < 20'000; ++i) deep += ", 1>";
    deep += ";";
    const Result<GuardedWgsl> refused = guard_wgsl(deep);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("nest too deep"), std::string::npos) << refused.error().to_string();
}

// After a loop whose turns differ between pixels, the shared counter does too, and a derivative in
// a later loop or call is no longer in uniform control flow for the compiler: where the guest's
// own shader compiles, the queued check lets the guarded one say so, and it compiles.
TEST(GuardWgsl, DerivativesAfterALoopOfVaryingTurnsStillCompile) {
    auto queue = TRY_OR_FAIL(WgslCheckQueue::start());
    const std::string prelude = quad(
        "@group(1) @binding(0) var t: texture_2d<f32>;\n@group(1) @binding(1) var sm: sampler;\n"
        "fn look(uv: vec2f) -> vec4f { return textureSample(t, sm, uv); }\n");
    for (std::string_view after : {"for (var k = 0; k < 4; k++) { c += textureSample(t, sm, i.uv); }", "c = look(i.uv);"}) {
        SCOPED_TRACE(after);
        const std::string source = prelude + fmt::format(
            "@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {{\n  var x = 0.0; while x < i.uv.x {{ x += 0.1; }}\n"
            "  var c = vec4f(); {}\n  return c * x;\n}}\n", after);
        // The queue gets the guest's source, not a guarded one, and returns the guarded text with
        // its verdict. The wait is limited to two minutes, so a stuck check fails the test rather
        // than hanging it.
        const auto verdict = queue->check(source, ShaderUse::Quad)->wait(std::chrono::minutes(2));
        ASSERT_TRUE(verdict && *verdict);
        EXPECT_TRUE((*verdict)->errors.empty()) << (*verdict)->errors[0];
        EXPECT_FALSE((*verdict)->refusal);
        // A WGSL directive must come before all declarations. It goes in front of the first line
        // without a break of its own, so line numbers hold.
        EXPECT_TRUE((*verdict)->guarded.source.starts_with("diagnostic(off, derivative_uniformity); "));
        EXPECT_EQ((*verdict)->guarded.loops, after.starts_with("for") ? 2u : 1u);
    }
}

}  // namespace
}  // namespace quorvane::gpu
