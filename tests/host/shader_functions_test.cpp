/*
 * Drives the guest-facing shader, render target and compute texture functions against a real
 * HostState, with a byte vector standing for the guest's memory. A source is copied to address 0,
 * compiled, and judged by the handle returned, the text in the error buffer, the log lines and the
 * counters kept in the state. With a long wait the verdict comes inside the compile call; with a
 * wait of zero the call hands out a handle first and settle_shader_checks must be called until the
 * pending checks are gone. Handles carry a slot number above the low eight bits and a generation
 * in them.
 */
#include "host/shader_functions.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "host/host_state.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view quad_shader = R"(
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
// Valid WGSL without a fragment entry point: the parse succeeds and the pipeline check is what
// objects.
constexpr std::string_view no_fs_main =
    "@vertex fn vs_main(@location(0) v: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(v, 0.0, 1.0); }\n";
constexpr std::string_view missing_semicolon = "fn f() -> i32 {\n  return 1\n}\n";
constexpr std::string_view compute_shader =
    "@group(0) @binding(3) var color: texture_storage_2d<rgba8unorm, write>;\n"
    "@compute @workgroup_size(8, 8) fn main(@builtin(global_invocation_id) id: vec3<u32>) {\n"
    "  textureStore(color, vec2<i32>(id.xy), vec4<f32>(1.0));\n}\n";

// A host state and a guest memory: the source at 0, the error buffer at err_at.
class ShaderFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = TRY_OR_FAIL(HostState::create(m_dir.path() / "mods", "k", std::nullopt));
        // Each compile here waits for its verdict, however loaded the machine.
        m_state->shader_check_wait = std::chrono::minutes(2);
    }

    // Leaves 65536 - 60000 = 5536 bytes for the error text. A source shorter than 60000 bytes does
    // not reach into it.
    static constexpr int32_t err_at = 60000;
    wasm::GuestView view() { return wasm::GuestView(std::span<uint8_t>(m_memory)); }
    // Copies without a bounds check, so a test with a larger source must resize m_memory first.
    int32_t put(std::string_view source) {
        std::memcpy(m_memory.data(), source.data(), source.size());
        return static_cast<int32_t>(source.size());
    }
    int32_t compile(std::string_view source, int32_t err_cap = 256, ShaderKind kind = ShaderKind::Quad) {
        // Clearing comes before the copy: error_text then sees nothing from an earlier compile,
        // and a source long enough to run past err_at is not zeroed in its tail.
        std::fill(m_memory.begin() + err_at, m_memory.end(), 0);
        const int32_t len = put(source);
        return compile_shader(*m_state, view(), kind, 0, len, err_at, err_cap);
    }
    // Reads up to the first zero byte, which is there because compile clears the area and the
    // message is cut to the capacity.
    std::string error_text() const { return std::string(reinterpret_cast<const char*>(m_memory.data() + err_at)); }

    test::TempDir m_dir;
    std::unique_ptr<HostState> m_state;
    std::vector<uint8_t> m_memory = std::vector<uint8_t>(65536);
};

TEST_F(ShaderFunctionsTest, RenderTargetSidesAndHandles) {
    struct Case { int32_t w, h; bool made; };
    // Sides from 1 to 4096 are accepted; one bad side is enough to refuse, whichever it is.
    const Case cases[] = {{4096, 4096, true}, {4097, 10, false}, {0, 10, false}, {-1, 10, false}, {10, 4097, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const int32_t handle = make_render_target(*m_state, c.w, c.h);
        EXPECT_EQ(handle != 0, c.made);
        if (handle) free_render_target(*m_state, handle);
    }
    m_state->freed_render_targets.clear();

    // A second state has handed out no handles yet, so the exact numbers below can be expected.
    auto fresh = TRY_OR_FAIL(HostState::create(m_dir.path() / "mods2", "k", std::nullopt));
    test::LogCapture log;
    const int32_t first = make_render_target(*fresh, 64, 32);
    // 2560257 is 10001 * 256 + 1: slot 10001, the first of the render target range, in generation
    // 1.
    EXPECT_EQ(first, 2'560'257);
    EXPECT_EQ(log.count_exact("render_target_create: 64x32 -> handle 2560257"), 1u);
    free_render_target(*fresh, first);
    free_render_target(*fresh, first);  // stale: nothing
    free_render_target(*fresh, 0);
    // Three calls leave one record: the repeated handle and 0 add nothing. The record keeps the
    // size along with the handle.
    ASSERT_EQ(fresh->freed_render_targets.size(), 1u);
    EXPECT_EQ(fresh->freed_render_targets[0].handle, 2'560'257u);
    EXPECT_EQ(fresh->freed_render_targets[0].width, 64u);
    EXPECT_EQ(fresh->freed_render_targets[0].height, 32u);
    // The freed slot 10001 is used again with generation 2, so the number differs from the stale
    // handle by one.
    EXPECT_EQ(make_render_target(*fresh, 8, 8), 2'560'258);
}

TEST_F(ShaderFunctionsTest, ComputeTextureSidesAndKinds) {
    test::LogCapture log;
    // 8192 is the longest side allowed here, twice that of a render target. The handle is 20001 *
    // 256 + 1, the first slot of the compute texture range.
    EXPECT_EQ(make_compute_texture(*m_state, 8192, 1, 1), 5'120'257);
    EXPECT_EQ(log.count_exact("compute_texture_create: 8192x1 kind=Color -> handle 5120257"), 1u);
    struct Case { int32_t w, h, kind; };
    // One bad value per row: a side over 8192, a kind above 1, a zero side, a negative side and a
    // negative kind.
    for (const Case& c : {Case{8193, 1, 0}, Case{16, 16, 2}, Case{0, 4, 0}, Case{4, -1, 1}, Case{4, 4, -1}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " kind " << c.kind);
        EXPECT_EQ(make_compute_texture(*m_state, c.w, c.h, c.kind), 0);
    }
    EXPECT_EQ(log.count("compute_texture_create"), 1u);  // refusals are silent
    free_compute_texture(*m_state, 5'120'257);
    free_compute_texture(*m_state, 5'120'257);
    // The second free finds a stale handle, so the list holds the texture once and it is not
    // released twice.
    EXPECT_EQ(m_state->freed_compute_textures, (std::vector<uint32_t>{5'120'257}));
}

TEST_F(ShaderFunctionsTest, InvalidUtf8IsRefusedWithTheMessageCutToTheCapacity) {
    struct Case { int32_t cap; std::string_view text; };
    // A capacity of 10 keeps the first ten characters, with the count taken in bytes. Zero and
    // negative capacities still refuse the source but write no text.
    for (const Case& c : {Case{10, "invalid UT"}, Case{64, "invalid UTF-8 in shader source"}, Case{0, ""},
                          Case{-1, ""}}) {
        SCOPED_TRACE(c.cap);
        // 0xC3 opens a two-byte sequence and 0x28 cannot continue one, so the source fails before
        // it is parsed as WGSL.
        EXPECT_EQ(compile("\xC3\x28", c.cap), 0);
        EXPECT_EQ(error_text(), c.text);
    }
}

TEST_F(ShaderFunctionsTest, BadRangesAnswerZeroAndWriteNothing) {
    put(quad_shader);
    struct Case { int32_t ptr, len; };
    // The third range ends at 65630, past the 65536 bytes of memory. The last would wrap to a
    // negative end in 32-bit arithmetic, so the sum has to be made in a wider type or avoided.
    for (const Case& c : {Case{-1, 10}, Case{0, -1}, Case{65530, 100}, Case{0x7fffffff, 2}}) {
        SCOPED_TRACE(testing::Message() << c.ptr << "+" << c.len);
        EXPECT_EQ(compile_shader(*m_state, view(), ShaderKind::Quad, c.ptr, c.len, err_at, 64), 0);
        // The error buffer itself is valid here, yet a bad source range is answered by the 0
        // alone.
        EXPECT_EQ(error_text(), "");
    }
    // An error buffer that does not fit whole gets nothing, and nothing past the memory is touched.
    put("\xC3\x28");
    // The source is invalid UTF-8, so there is a message to deliver, but 65530 + 30 is 24 bytes
    // too far. The message is dropped whole instead of being cut to the six bytes that remain.
    EXPECT_EQ(compile_shader(*m_state, view(), ShaderKind::Quad, 0, 2, 65530, 30), 0);
    EXPECT_TRUE(std::all_of(m_memory.begin() + 65530, m_memory.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(compile_shader(*m_state, view(), ShaderKind::Quad, 0, 2, -5, 30), 0);
}

TEST_F(ShaderFunctionsTest, DawnDecidesWhatCompiles) {
    test::LogCapture log;
    EXPECT_EQ(compile(missing_semicolon), 0);
    EXPECT_EQ(error_text().rfind("3:1: expected ';'", 0), 0u) << error_text();
    EXPECT_EQ(log.count("shader_compile: parse failed: 3:1: expected ';'"), 1u) << log.all();
    // The five bytes allowed are filled by the position "3:1: ", with none kept back for a
    // terminator.
    EXPECT_EQ(compile(missing_semicolon, 5), 0);
    EXPECT_EQ(error_text(), "3:1: ");

    // 257 is 1 * 256 + 1. The two failed compiles before it used up no slot.
    EXPECT_EQ(compile(quad_shader), 257);
    EXPECT_EQ(log.count_exact(fmt::format("shader_compile: validated OK, {} bytes, up to 0 turns an invocation", quad_shader.size())), 1u);

    // A source that parses but fails the pipeline check still gets a handle, slot 2, and an empty
    // error buffer; the objection goes to the log as a warning.
    const int32_t deferred = compile(no_fs_main);
    EXPECT_EQ(deferred, 513);
    EXPECT_EQ(error_text(), "");
    const auto lines = log.messages({.level = log::Level::Warn});
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("shader_compile: ")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with("; deferring to GPU pipeline validation")) << lines.back();
    EXPECT_EQ(log.count_exact(fmt::format("shader_compile: validated OK, {} bytes, up to 0 turns an invocation", no_fs_main.size())), 1u);
    // Without loops there is nothing to bound, so the kept text equals the guest's own.
    EXPECT_EQ(*m_state->shaders.get(513), no_fs_main);

    // Compute shaders have their own handle range: 7680257 is 30001 * 256 + 1, although two quad
    // shaders are already live.
    EXPECT_EQ(compile(compute_shader, 256, ShaderKind::Compute), 7'680'257);
    EXPECT_EQ(log.count_exact(fmt::format("compute_shader_compile: validated OK, {} bytes, up to 0 turns an invocation",
                                              compute_shader.size())), 1u);
    // The quad source has no compute entry point, so this compile is deferred and takes slot
    // 30002.
    EXPECT_EQ(compile(quad_shader, 256, ShaderKind::Compute), 7'680'513);
    // One "validated OK" line from the first compute compile, then a deferral and a "validated OK"
    // line from the second.
    EXPECT_EQ(log.count("compute_shader_compile: "), 3u) << log.all();  // a deferral too
}

TEST_F(ShaderFunctionsTest, BuiltinAndFree) {
    struct Case { int32_t id, handle; };
    // Built-in 0 answers handle 1, which lies below 256 and so cannot equal a compiled shader's
    // handle, the first of which is 257. Other ids answer 0.
    for (const Case& c : {Case{0, 1}, Case{1, 0}, Case{-1, 0}}) EXPECT_EQ(builtin_shader(c.id), c.handle);
    const int32_t h = compile(quad_shader);
    ASSERT_NE(h, 0);
    EXPECT_EQ(m_state->shader_source_bytes, quad_shader.size());
    free_shader(*m_state, ShaderKind::Quad, h);
    free_shader(*m_state, ShaderKind::Quad, h);
    // Freeing the built-in handle must change nothing, like the repeated free above.
    free_shader(*m_state, ShaderKind::Quad, 1);
    EXPECT_EQ(m_state->shaders.get(h), nullptr);
    // Exactly 0 shows that the size was taken off once; a second subtraction would have wrapped
    // the unsigned count.
    EXPECT_EQ(m_state->shader_source_bytes, 0u);
    EXPECT_NE(compile(quad_shader), h);  // the reused slot has a new generation
}

TEST_F(ShaderFunctionsTest, SourceCapsHoldBeforeAnythingIsCopied) {
    // Room for a source one byte over the limit of 1048576, plus a page, so the range is valid and
    // size is the reason for the refusal.
    m_memory.resize(max_shader_source_bytes + 1 + 4096);
    test::LogCapture log;
    // The error buffer lies at 0, on top of the source, so the message overwrites the start of
    // what was offered.
    EXPECT_EQ(compile_shader(*m_state, view(), ShaderKind::Quad, 0, max_shader_source_bytes + 1, 0, 200), 0);
    const std::string_view expected = "shader source is 1048577 bytes; the limit is 1048576";
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(m_memory.data()), expected.size()), expected);
    EXPECT_EQ(log.count("shader_compile: shader source is 1048577 bytes; the limit is 1048576"), 1u);

    m_memory.assign(65536, 0);
    // Sets the counter by hand to leave 10 bytes of the 16 MiB, which spares the test from
    // compiling that much source.
    m_state->shader_source_bytes = max_live_shader_source_bytes - 10;
    EXPECT_EQ(compile(quad_shader), 0);
    EXPECT_EQ(error_text(), fmt::format("shader sources would take {} bytes; the limit is 16777216",
                                        max_live_shader_source_bytes - 10 + quad_shader.size()));
    // With the counter back at 0 the same source compiles, so the total was the reason and the
    // refusal left nothing behind.
    m_state->shader_source_bytes = 0;
    EXPECT_NE(compile(quad_shader), 0);
}

TEST_F(ShaderFunctionsTest, GuestImagesShareOneBudget) {
    test::LogCapture log;
    // 32 render targets of 4096 x 4096 x 4 bytes fill the 2 GiB exactly.
    std::vector<int32_t> targets;
    // One target takes 4096 * 4096 * 4 = 67108864 bytes, and 32 of them make 2147483648. The limit
    // itself may be reached.
    for (int i = 0; i < 32; ++i) targets.push_back(make_render_target(*m_state, 4096, 4096));
    EXPECT_TRUE(std::none_of(targets.begin(), targets.end(), [](int32_t h) { return h == 0; }));
    EXPECT_EQ(make_render_target(*m_state, 1, 1), 0);
    EXPECT_EQ(make_compute_texture(*m_state, 1, 1, 0), 0);
    // The 1x1 target would add 4 bytes to the full budget, which gives the 2147483652 in the
    // message.
    EXPECT_EQ(log.count_exact("render_target_create: 1x1 refused: guest GPU images would take 2147483652 bytes; "
                              "the limit is 2147483648"),
              1u);
    EXPECT_EQ(log.count("refused: guest GPU images"), 1u);  // once per host state
    // Freeing gives the budget back: 16 render targets make room for one 8192 x 8192 State texture.
    for (int i = 0; i < 16; ++i) free_render_target(*m_state, targets[i]);
    // The 16 freed targets return 1 GiB, and 8192 * 8192 pixels of 16 bytes take all of it, so the
    // next 1x1 texture is refused again.
    EXPECT_NE(make_compute_texture(*m_state, 8192, 8192, 0), 0);
    EXPECT_EQ(make_compute_texture(*m_state, 1, 1, 1), 0);
}

// Uses lstat so that a link would be judged itself and not through its target; the mask drops the
// file type bits.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST_F(ShaderFunctionsTest, DebugCopiesArePrivateAndNeverFollowALink) {
    const fs::path home = m_dir.path() / "home";
    fs::create_directories(home);
    // The debug copies go below the log's home folder, so it is pointed into the test's own
    // directory first.
    log::Settings settings;
    settings.home = home.string();
    ASSERT_TRUE(log::init(settings));
    const fs::path folder = home / "quorvane" / "logs" / "shaders";

    test::LogCapture log;
    ASSERT_NE(compile(quad_shader), 0);
    EXPECT_EQ(test::read_text(folder / "last_shader.wgsl"), quad_shader);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "last_shader.wgsl"), 0600u);
    EXPECT_EQ(log.count_exact("shader_compile: wrote WGSL to " + (folder / "last_shader.wgsl").string()), 1u);
    // A failed source goes to a file of its own, so the last one that compiled stays readable
    // beside it.
    EXPECT_EQ(compile(missing_semicolon), 0);
    EXPECT_EQ(test::read_text(folder / "last_failed_shader.wgsl"), missing_semicolon);
    EXPECT_EQ(mode_of(folder / "last_failed_shader.wgsl"), 0600u);

    test::write_text(m_dir.path() / "victim", "untouched");
    fs::remove(folder / "last_shader.wgsl");
    // The next compile finds a link where its debug copy belongs. Following it would overwrite
    // "victim"; the compile has to succeed all the same, since the copy is just an aid.
    fs::create_symlink(m_dir.path() / "victim", folder / "last_shader.wgsl");
    EXPECT_NE(compile(no_fs_main), 0);
    EXPECT_EQ(test::read_text(m_dir.path() / "victim"), "untouched");
    // The log settings outlast this test while its home folder belongs to the fixture, so the
    // defaults are put back.
    log::init(log::Settings{});
}


// What a compile keeps is the source with its loops bounded; a value array past the cap is
// refused at once, before Dawn's compiler would take the machine's memory making it.
TEST_F(ShaderFunctionsTest, KeptSourcesHaveTheirLoopsBoundedAndHugeArraysAreRefused) {
    test::LogCapture log;
    // Replacing zero characters at the first "return" inserts the loop into vs_main before its
    // last statement.
    const std::string looping = std::string(quad_shader).replace(
        std::string(quad_shader).find("return"), 0, "var k = 0; loop { if (k > 3) { break; } k += 1; }\n    ");
    const int32_t h = compile(looping);
    ASSERT_NE(h, 0) << error_text() << log.all();
    const std::string* kept = m_state->shaders.get(static_cast<uint32_t>(h));
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(kept->find("var qv_turns: u32 = 0u;"), std::string::npos) << *kept;
    // The counter follows the kept text, which is longer than the guest's because of the added
    // turn counter. The log line below gives the length as the guest wrote it.
    EXPECT_EQ(m_state->shader_source_bytes, kept->size());
    EXPECT_EQ(shader_work(*m_state, static_cast<uint32_t>(h)).turns, gpu::max_guest_shader_turns);
    EXPECT_EQ(log.count_exact(fmt::format("shader_compile: validated OK, {} bytes, up to 4096 turns an invocation",
                                          looping.size())),
              1u)
        << log.all();

    const std::string array_shader = std::string(quad_shader).replace(
        std::string(quad_shader).find("return"), 0, "let big = array<vec4<f32>, 67108864>()[i32(p.x)];\n    ");
    EXPECT_EQ(compile(array_shader), 0);
    // 67108864 elements of 16 bytes are 1073741824 bytes, 65536 times the 16384 allowed.
    EXPECT_EQ(error_text(), "line 11: array<vec4<f32>, 67108864> takes 1073741824 bytes; a shader's types may take at most 16384");
    EXPECT_EQ(log.count("shader_compile: refused: line 11: array<vec4<f32>, 67108864> takes 1073741824 bytes"), 1u)
        << log.all();
}

// A check that outlives the compile's wait lets the guest go on with a handle; the verdict, once
// there, decides whether the shader is ever drawn.
TEST_F(ShaderFunctionsTest, ACheckThatOutlivesItsCompileDecidesLater) {
    // With no wait, compile returns a handle while the check is still pending.
    m_state->shader_check_wait = std::chrono::milliseconds(0);
    test::LogCapture log;
    const std::string looping = std::string(quad_shader).replace(
        std::string(quad_shader).find("return"), 0, "loop { }\n    ");
    // The array's length stands behind a constant, and the compile below returns a handle all the
    // same: this refusal arrives with the later verdict.
    const std::string hidden_size = std::string(quad_shader).replace(
        std::string(quad_shader).find("return"), 0, "const N = 67108864; var a: array<f32, N>;\n    ");
    // A large source first holds the checks' worker for a while (Dawn reads it for seconds), so
    // the verdicts of the three after it cannot come while their compiles look.
    std::string held;
    // The numbered names keep the functions distinct, as WGSL refuses two of one name; doubled
    // braces print as single ones.
    for (int i = 0; held.size() < 300'000; ++i) held += fmt::format("fn g{}(x: f32) -> f32 {{ return x * {}.0; }}\n", i, i);
    // The source is far longer than the usual 65536 bytes and put does not check. It also covers
    // err_at, so error_text means nothing for this compile.
    m_memory.resize(held.size() + 4096);
    ASSERT_NE(compile(held), 0);
    const int32_t good = compile(looping);
    const int32_t bad = compile(missing_semicolon);
    const int32_t large = compile(hidden_size);
    for (int32_t h : {good, bad, large}) {
        ASSERT_NE(h, 0);
        EXPECT_EQ(shader_acceptance(*m_state, static_cast<uint32_t>(h)), gpu::ShaderAcceptance::Checking);
    }
    test::wait_until(
        [&] {
            // Verdicts enter the state through this call, so the wait has to repeat it; merely
            // sleeping would leave shader_checks filled.
            settle_shader_checks(*m_state, std::chrono::steady_clock::now());
            return m_state->shader_checks.empty();
        },
        "the shader checks' verdicts", std::chrono::minutes(2));
    EXPECT_EQ(shader_acceptance(*m_state, static_cast<uint32_t>(good)), gpu::ShaderAcceptance::Accepted);
    EXPECT_EQ(shader_acceptance(*m_state, static_cast<uint32_t>(bad)), gpu::ShaderAcceptance::Refused);
    EXPECT_EQ(shader_acceptance(*m_state, static_cast<uint32_t>(large)), gpu::ShaderAcceptance::Refused);
    // The compile has long returned, so the message names the handle; the error buffer can no
    // longer carry it.
    EXPECT_EQ(log.count(fmt::format("shader_compile: parse failed for shader {}: 3:1: expected ';'", bad)), 1u)
        << log.all();
    EXPECT_EQ(log.count(fmt::format("shader_compile: refused for shader {}: line 11: array<f32, N> takes", large)), 1u)
        << log.all();
    // The accepted one is kept in its guarded form from its verdict on, and counted so.
    const std::string* kept = m_state->shaders.get(static_cast<uint32_t>(good));
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(kept->find("loop { if qv_turns >= 4096u { break; }"), std::string::npos) << *kept;
    // Handle 257 is the large source compiled first, and its share is taken off. The rest is the
    // guarded text of the accepted shader plus both refused sources as written: a refused one
    // counts until the guest frees it.
    EXPECT_EQ(m_state->shader_source_bytes - m_state->shaders.get(257)->size(),
              kept->size() + missing_semicolon.size() + hidden_size.size());
    EXPECT_EQ(shader_work(*m_state, static_cast<uint32_t>(good)).turns, gpu::max_guest_shader_turns);
    free_shader(*m_state, ShaderKind::Quad, bad);
    // Freeing drops the refusal record, and a handle without a record reads as Accepted. Ask for
    // acceptance before the free, not after.
    EXPECT_EQ(shader_acceptance(*m_state, static_cast<uint32_t>(bad)), gpu::ShaderAcceptance::Accepted);
    free_shader(*m_state, ShaderKind::Quad, large);
    EXPECT_TRUE(m_state->refused_shaders.empty());
}

// The guarded copy is what stays, so it is what the cap on live sources counts: a source that
// fits as the guest wrote it but not guarded is refused, at once or once its verdict comes.
TEST_F(ShaderFunctionsTest, TheGuardedCopyStaysUnderTheSourceCap) {
    std::string loops = std::string(quad_shader);
    std::string body;
    // The 400 loops take 16 characters apiece as written, and the guard put into every loop adds
    // more than that again.
    for (int i = 0; i < 400; ++i) body += "loop { break; } ";
    loops.replace(loops.find("return"), 0, body);
    for (std::chrono::milliseconds wait : {std::chrono::milliseconds(60'000), std::chrono::milliseconds(0)}) {
        SCOPED_TRACE(wait.count());
        m_state->shader_check_wait = wait;
        // Leaves room for the source as written and 100 bytes more. The guard text "if qv_turns >=
        // 4096u { break; }" alone is 31 characters, so 400 guards need over 12000.
        m_state->shader_source_bytes = max_live_shader_source_bytes - loops.size() - 100;
        const int32_t h = compile(loops);
        // Returns at once when the compile already had its verdict, so both waits can share the
        // code below.
        test::wait_until(
            [&] {
                settle_shader_checks(*m_state, std::chrono::steady_clock::now());
                return m_state->shader_checks.empty();
            },
            "the shader check's verdict", std::chrono::minutes(2));
        if (h != 0) EXPECT_EQ(shader_acceptance(*m_state, static_cast<uint32_t>(h)), gpu::ShaderAcceptance::Refused);
        else EXPECT_EQ(error_text().rfind("shader sources would take ", 0), 0u) << error_text();
        // With the long wait the compile itself refuses and answers 0; with none the guest already
        // holds a handle, and the shader is marked refused instead.
        EXPECT_EQ(h == 0, wait.count() > 0);
        EXPECT_LE(m_state->shader_source_bytes, max_live_shader_source_bytes);
        if (h != 0) free_shader(*m_state, ShaderKind::Quad, h);
    }
}

// Each kind of GPU handle keeps to its own range: a full table refuses, and says so once a second.
TEST_F(ShaderFunctionsTest, AFullRenderTargetTableRefusesTheNextTarget) {
    int32_t last = 0;
    // 1x1 targets take 4 bytes each, about 40 KB for all 9999, so the table fills up long before
    // the image budget.
    for (uint32_t i = 0; i < gpu_handle_slots; ++i) last = make_render_target(*m_state, 1, 1);
    // The last slot is 10000 + 9999 = 19999, one short of the slot range where compute textures
    // begin.
    EXPECT_EQ(static_cast<uint32_t>(last) >> 8, render_target_handle_base + gpu_handle_slots);
    test::LogCapture log;
    EXPECT_EQ(make_render_target(*m_state, 1, 1), 0);
    EXPECT_EQ(make_render_target(*m_state, 1, 1), 0);
    // Two refusals in quick succession give one line.
    EXPECT_EQ(log.count_exact("render_target_create: refused: 9999 render targets are live, the most there may be"), 1u)
        << log.all();
    EXPECT_LT(static_cast<uint32_t>(last) >> 8, compute_texture_handle_base);
}

}  // namespace
}  // namespace quorvane::host
