/*
 * Calls the host's font functions directly, with a FontHostState and a plain byte vector in the
 * place of guest memory, so no wasm module is involved. SetUp loads the built-in fonts; a test
 * then puts text or a path into memory, calls a function and checks the returned number, the
 * floats written back or the log lines. Fonts are reached by handle, and freeing or recolouring
 * one must also drop glyphs from the atlas cache that all fonts share. The loading tests cover
 * which folder wins, which paths are refused, and how repeated loads share one build under a
 * common memory budget.
 */
#include "host/font_functions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "core/memory_budget.h"
#include "gpu/font_test_support.h"
#include "gpu/glyph_advance.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;

constexpr size_t memory_bytes = 64 * 1024;

class FontFunctionsTest : public ::testing::Test {
protected:
    // The handles 257 to 1537 used as plain numbers in the tests come from this call.
    void SetUp() override { load_builtin_fonts(m_state); }

    // Puts `text` into guest memory at `at` and returns (ptr, len).
    std::pair<int32_t, int32_t> put(std::string_view text, size_t at = 0x100) {
        // Nothing checks the range: at plus the text's size has to stay within the 64 KiB.
        std::memcpy(m_memory.data() + at, text.data(), text.size());
        return {int32_t(at), int32_t(text.size())};
    }
    float measure(int32_t handle, float size, std::string_view text) {
        auto [ptr, len] = put(text);
        return measure_text(m_state, m_memory, handle, size, ptr, len);
    }
    // Gives the expected value for one character. The font must be a real handle here, so tests
    // write 257 where the guest would pass 0.
    float advance(uint32_t font, uint32_t cp, float size) {
        return gpu::glyph_advance(m_state.fonts, m_state.glyph_atlas, font, cp, size);
    }
    std::array<float, 3> metrics_at(int32_t handle, float size, int32_t out_ptr) {
        font_metrics(m_state, m_memory, handle, size, out_ptr);
        std::array<float, 3> out{};
        // Reads back only if all 12 bytes, three floats, lie in memory, and gives zeros otherwise.
        // The sign is checked before the cast, and the sum is made in size_t so that INT32_MAX +
        // 12 does not overflow.
        if (out_ptr >= 0 && size_t(out_ptr) + 12 <= m_memory.size()) std::memcpy(out.data(), m_memory.data() + out_ptr, 12);
        return out;
    }
    // Paths are tried against the mods folder, here m_dir, and against the active mod's folder
    // inside it.
    int32_t load_file(std::string_view path, std::string_view active_mod = "game") {
        auto [ptr, len] = put(path, 0x800);
        return font_load_file(m_state, ModFolders{m_dir.path(), active_mod}, m_memory, ptr, len);
    }
    void copy_fixture(std::string_view name, const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy_file(test::fixture(name), to, fs::copy_options::overwrite_existing);
    }

    test::TempDir m_dir;
    FontHostState m_state;
    std::vector<uint8_t> m_memory = std::vector<uint8_t>(memory_bytes);
};

TEST_F(FontFunctionsTest, BuiltinIdsGiveTheirHandles) {
    struct Case { int32_t id; int32_t handle; };
    // Each handle is (id + 1) * 256 + 1, so id 2 gives 769. Ids outside 0 to 5 give 0, which names
    // no font of its own.
    const Case cases[] = {{0, 257}, {1, 513}, {2, 769}, {3, 1025}, {4, 1281}, {5, 1537},
                          {-1, 0},  {6, 0},   {INT32_MIN, 0}, {INT32_MAX, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(font_get_builtin(m_state, c.id), c.handle);
    }
    // The default is the font with id 0.
    EXPECT_EQ(m_state.default_font, 257u);
}

TEST_F(FontFunctionsTest, MeasureTextSumsAdvancesWithHandleZeroAsTheDefault) {
    // The line break is measured like any other character. The terms stand in text order, since
    // the floats are compared exactly and the order of addition can change the last bits.
    const float expected = advance(257, 'H', 18) + advance(257, 'i', 18) + advance(257, '\n', 18);
    EXPECT_EQ(measure(0, 18, "Hi\n"), expected);
    EXPECT_EQ(measure(257, 18, "Hi\n"), expected);
    EXPECT_EQ(measure(769, 18, ""), 0.0f);
    // One invalid byte is measured as U+FFFD.
    EXPECT_EQ(measure(769, 18, "A\xFF" "B"), advance(769, 'A', 18) + advance(769, 0xFFFD, 18) + advance(769, 'B', 18));
    EXPECT_EQ(measure(769, 18, "\xE2\x82"), advance(769, 0xFFFD, 18));  // a cut-off sequence is one U+FFFD
    // C3 A9 decodes to the one code point U+00E9, so a single advance is counted for two bytes.
    EXPECT_EQ(measure(769, 18, "\xC3\xA9"), advance(769, 0xE9, 18));
}

TEST_F(FontFunctionsTest, MeasureTextOfABadRangeIsZero) {
    struct Case { int32_t ptr, len; };
    // A negative pointer, a negative length, a range ending one byte past memory (65534 + 3 =
    // 65537), and a sum too large for 32 bits.
    const Case cases[] = {{-1, 4}, {0, -1}, {int32_t(memory_bytes) - 2, 3}, {INT32_MAX, INT32_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.ptr, c.len));
        EXPECT_EQ(measure_text(m_state, m_memory, 0, 18, c.ptr, c.len), 0.0f);
    }
}

TEST_F(FontFunctionsTest, FreeingTheDefaultFontFallsBackToHalfTheSize) {
    font_free(m_state, 257);
    // Handle 0 still means the freed default, so each character counts as half the size: 3 * 10 =
    // 30.
    EXPECT_EQ(measure(0, 20, "abc"), 30.0f);
    EXPECT_EQ(measure(0, 20, "\xC3\xA9"), 10.0f);  // per code point, not per byte
    font_free(m_state, 257);  // a second free does nothing
    font_free(m_state, 0);
    // The repeated free and the free of handle 0 must leave the other built-in fonts usable.
    EXPECT_EQ(font_get_builtin(m_state, 1), 513);
    EXPECT_GT(measure(513, 20, "abc"), 0.0f);
}

TEST_F(FontFunctionsTest, FreeDropsTheFontsCachedGlyphs) {
    gpu::glyph_cache_insert(m_state.glyph_atlas.cache, {513, 'a', 2000}, gpu::GlyphRecord{});
    // The two keys differ only in the font, so what is left afterwards shows that the removal goes
    // by font.
    gpu::glyph_cache_insert(m_state.glyph_atlas.cache, {769, 'a', 2000}, gpu::GlyphRecord{});
    font_free(m_state, 513);
    EXPECT_EQ(m_state.glyph_atlas.cache.count({513, 'a', 2000}), 0u);
    EXPECT_EQ(m_state.glyph_atlas.cache.count({769, 'a', 2000}), 1u);
}

TEST_F(FontFunctionsTest, MetricsOfADeadHandleAreTheDefaults) {
    // A freed handle and one that was not given out, 12345, are treated alike.
    font_free(m_state, 769);
    EXPECT_EQ(metrics_at(769, 20, 0x200), (std::array<float, 3>{12.0f, 24.0f, 16.0f}));
    EXPECT_EQ(metrics_at(12345, 20, 0x200), (std::array<float, 3>{12.0f, 24.0f, 16.0f}));
}

TEST_F(FontFunctionsTest, MetricsComeFromTheFont) {
    const auto m = metrics_at(0, 20, 0x200);  // the mono face: 600-unit advance, 984 / -273 / 0
    // The fallback metrics have the same 12 here, so only the next two values prove that the font
    // was read.
    EXPECT_FLOAT_EQ(m[0], 12.0f);
    // The line height is ascent, descent and gap together, 984 + 273 + 0 = 1257 units. At size 20
    // with 1000 units to the em the scale is 0.02, which gives 25.14 where the fallback has 24.
    EXPECT_FLOAT_EQ(m[1], 1257 * 0.02f);
    EXPECT_FLOAT_EQ(m[2], 984 * 0.02f);
}

TEST_F(FontFunctionsTest, MetricsAreWrittenOnlyInsideMemory) {
    // The three floats take 12 bytes, so 65524 is the last address where they fit.
    const int32_t last = int32_t(memory_bytes) - 12;
    EXPECT_EQ(metrics_at(12345, 20, last)[0], 12.0f);
    // Clears what the valid call above wrote, so any byte that is not zero later comes from a
    // refused one.
    std::fill(m_memory.begin(), m_memory.end(), 0);
    // Only the last byte would fall outside, and still nothing may be written, not even the floats
    // that fit.
    font_metrics(m_state, m_memory, 12345, 20, last + 1);
    font_metrics(m_state, m_memory, 12345, 20, -4);
    font_metrics(m_state, m_memory, 12345, 20, INT32_MAX);
    EXPECT_TRUE(std::all_of(m_memory.begin(), m_memory.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(FontFunctionsTest, LoadFilePrefersTheModsFolderOverTheActiveMod) {
    // Two different fonts share one name, and only this one has colour tables, so colr tells which
    // file was loaded.
    copy_fixture("fonts/colr.ttf", m_dir.path() / "shared.ttf");
    copy_fixture("fonts/plain.ttf", m_dir.path() / "game" / "shared.ttf");
    copy_fixture("fonts/plain.ttf", m_dir.path() / "game" / "fonts" / "own.ttf");
    test::LogCapture logs;
    const int32_t shared = load_file("shared.ttf");
    ASSERT_NE(shared, 0);
    EXPECT_TRUE(m_state.fonts.get(uint32_t(shared))->colr);
    // Not present in the mods folder itself, so it is found in the active mod's folder.
    const int32_t own = load_file("fonts/own.ttf");
    ASSERT_NE(own, 0);
    EXPECT_FALSE(m_state.fonts.get(uint32_t(own))->colr);
    EXPECT_EQ(logs.matching("font_load_file"),
              (std::vector<std::string>{
                  fmt::format("INFO runtime::wasm_imports font_load_file: shared.ttf -> handle {}", shared),
                  fmt::format("INFO runtime::wasm_imports font_load_file: fonts/own.ttf -> handle {}", own)}));
}

TEST_F(FontFunctionsTest, LoadFileFailuresGiveZero) {
    test::write_text(m_dir.path() / "game" / "junk.ttf", "not a font at all");
    // A TrueType file cut short: its signature reads, FreeType refuses the rest.
    std::vector<uint8_t> damaged = test::read_bytes(test::fixture("fonts/plain.ttf"));
    damaged.resize(200);
    test::write_text(m_dir.path() / "game" / "fonts" / "damaged.ttf", std::string(damaged.begin(), damaged.end()));
    struct Case {
        std::string_view path;
        std::vector<std::string_view> log;
    };
    // A path that is refused or not found logs one error and ends there. A file that is found but
    // cannot be read as a font logs the error and then the usual line with handle 0. A folder
    // counts as not found, and a line break in a path is logged as \x0a so that it cannot start a
    // new log line.
    const Case cases[] = {
        {"missing.ttf", {"ERROR runtime::wasm_imports font_load_file: not found: missing.ttf"}},
        // Each names the file it was loading, then the cause.
        {"junk.ttf",
         {"ERROR runtime::wasm_imports font_load_file: junk.ttf: unknown font signature; not a TrueType or OpenType file",
          "INFO runtime::wasm_imports font_load_file: junk.ttf -> handle 0"}},
        {"fonts/damaged.ttf",
         {"ERROR runtime::wasm_imports font_load_file: fonts/damaged.ttf: unknown file format",
          "INFO runtime::wasm_imports font_load_file: fonts/damaged.ttf -> handle 0"}},
        {"../outside.ttf", {"ERROR runtime::wasm_imports font_load_file: path leaves the mods folder: ../outside.ttf"}},
        {"/etc/hostname", {"ERROR runtime::wasm_imports font_load_file: path leaves the mods folder: /etc/hostname"}},
        {"game", {"ERROR runtime::wasm_imports font_load_file: not found: game"}},
        {"a\nb.ttf", {"ERROR runtime::wasm_imports font_load_file: not found: a\\x0ab.ttf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        test::LogCapture logs;
        EXPECT_EQ(load_file(c.path), 0);
        // The whole log is compared, so an extra line fails the case as much as a missing one.
        EXPECT_EQ(logs.lines(), std::vector<std::string>(c.log.begin(), c.log.end()));
    }
    test::LogCapture logs;
    // An empty path and a range outside memory give 0 without logging.
    EXPECT_EQ(font_load_file(m_state, ModFolders{m_dir.path(), "game"}, m_memory, 0x800, 0), 0);
    EXPECT_EQ(font_load_file(m_state, ModFolders{m_dir.path(), "game"}, m_memory, -5, 4), 0);
    EXPECT_TRUE(logs.lines().empty());
}

// A link is followed before the check: one that leads out of the mods folder is refused as a
// path that leaves it, one that stays inside the mod's folder loads.
TEST_F(FontFunctionsTest, LoadFileRefusesALinkOutOfTheModsFolder) {
    test::TempDir outside;
    copy_fixture("fonts/plain.ttf", outside.path() / "secret.ttf");
    copy_fixture("fonts/plain.ttf", m_dir.path() / "game" / "fonts" / "own.ttf");
    fs::create_symlink(outside.path() / "secret.ttf", m_dir.path() / "game" / "leak.ttf");
    // Links a whole folder, so the link sits in the middle of the path and looking at the last
    // part alone would miss it.
    fs::create_directory_symlink(outside.path(), m_dir.path() / "game" / "out");
    fs::create_symlink(m_dir.path() / "game" / "fonts" / "own.ttf", m_dir.path() / "game" / "alias.ttf");
    struct Case {
        std::string_view path;
        bool loads;
    };
    // The links that lead out are tried both from the active mod's folder and, with "game/" in
    // front, from the mods folder, as either lookup could follow them.
    const Case cases[] = {{"leak.ttf", false}, {"game/leak.ttf", false}, {"out/secret.ttf", false},
                          {"game/out/secret.ttf", false}, {"alias.ttf", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        test::LogCapture logs;
        const int32_t handle = load_file(c.path);
        if (c.loads) {
            EXPECT_NE(handle, 0);
            continue;
        }
        EXPECT_EQ(handle, 0);
        // The same message as for "../outside.ttf", naming the path as the guest wrote it and not
        // where the link leads.
        EXPECT_EQ(logs.matching("font_load_file"),
                  std::vector<std::string>{"ERROR runtime::wasm_imports font_load_file: path leaves the mods folder: " +
                                           std::string(c.path)});
    }
}

TEST_F(FontFunctionsTest, SixtyLoadsOfOneBigFontShareItsBytes) {
    // A 60 MB colour font: a real one with padding after its tables, which no reader looks at.
    copy_fixture("fonts/colr.ttf", m_dir.path() / "game" / "big.ttf");
    fs::resize_file(m_dir.path() / "game" / "big.ttf", 60u << 20);
    // Reset after the file is made, so that the peak covers only the loads.
    ASSERT_TRUE(test::reset_peak_resident());
    // Other loaded fonts may be counted already, so only the difference is judged.
    const uint64_t before = gpu::loaded_font_bytes();
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        const int32_t handle = load_file("big.ttf");
        ASSERT_NE(handle, 0);
        ASSERT_TRUE(m_state.fonts.get(uint32_t(handle))->colr);
    }
    // The bytes and what one build of them holds beyond (the face, the tables), counted once.
    const uint64_t held = gpu::loaded_font_bytes() - before;
    EXPECT_GE(held, 60u << 20);
    // Less than 1 MiB may come on top of the file's 60 MiB, however many handles point to it.
    EXPECT_LT(held, (60u << 20) + (1u << 20));
    // Sixty separate copies would take 3600 MiB. If the peak cannot be read, the largest value
    // takes its place and the test fails instead of passing unseen.
    EXPECT_LT(test::peak_resident_bytes().value_or(UINT64_MAX), 512ull << 20);
}

// A font whose character map covers every code point, and a colour font: 200 loads of each
// share the face, the map and the tables one build made, and the process hardly grows.
TEST_F(FontFunctionsTest, TwoHundredReloadsOfOneFontShareWhatItsLoadBuilt) {
    for (std::string_view name : {"cmap_every.ttf", "svg_shapes.ttf"}) {
        SCOPED_TRACE(name);
        copy_fixture("fonts/" + std::string(name), m_dir.path() / "game" / name);
        const int32_t first = load_file(name);
        ASSERT_NE(first, 0);
        const gpu::LoadedFont& font = *m_state.fonts.get(uint32_t(first));
        // Kept as bare pointers to compare identity: a reload has to return the very same objects,
        // not equal ones.
        const auto* face = font.font.get();
        const auto* svg = font.svg.get();
        if (name == "cmap_every.ttf") {
            // A glyph this close to the end of the code point range shows that the large map was
            // really read.
            EXPECT_NE(face->glyph_index(0x10FFFD), 0u);
        } else {
            EXPECT_NE(svg, nullptr);
        }
        // Taken after the first load, so the 200 that follow must add nothing at all.
        const uint64_t budget = gpu::loaded_font_bytes();
        // An unreadable value becomes 0 here and the maximum below; either way the growth looks
        // too large and the test fails.
        const uint64_t resident = test::resident_bytes().value_or(0);
        for (int i = 0; i < 200; ++i) {
            const int32_t handle = load_file(name);
            ASSERT_NE(handle, 0) << i;
            const gpu::LoadedFont& again = *m_state.fonts.get(uint32_t(handle));
            ASSERT_EQ(again.font.get(), face) << i;
            ASSERT_EQ(again.svg.get(), svg) << i;
        }
        EXPECT_EQ(gpu::loaded_font_bytes(), budget);
        const uint64_t after = test::resident_bytes().value_or(UINT64_MAX);
        // Subtracting the smaller of the two gives 0 if the process shrank, where a plain unsigned
        // difference would wrap to a huge number.
        EXPECT_LT(after - std::min(after, resident), uint64_t{20} << 20);
    }
}

TEST_F(FontFunctionsTest, LoadsPastTheFontBudgetGiveZeroWithOneWarning) {
    copy_fixture("fonts/plain.ttf", m_dir.path() / "game" / "plain.ttf");
    const std::vector<uint8_t> plain = test::read_bytes(m_dir.path() / "game" / "plain.ttf");
    // Takes the whole budget except 16 bytes, far too little for a font. The budget is shared by
    // the process, so what is already loaded has to be subtracted first.
    gpu::FontBytes held = gpu::reserve_font_bytes(core::font_budget().limit() - gpu::loaded_font_bytes() - 16);
    ASSERT_TRUE(held);
    {
        test::LogCapture logs;
        EXPECT_EQ(load_file("plain.ttf"), 0);
        // Loading from bytes is held to the same budget, with its own wording and without a file
        // name.
        EXPECT_EQ(gpu::font_load(m_state.fonts, plain), 0u);
        const auto warnings = logs.messages({.level = log::Level::Warn});
        ASSERT_EQ(warnings.size(), 2u) << logs.all();
        EXPECT_TRUE(warnings[0].starts_with("font_load_file: plain.ttf refused: loaded fonts hold ")) << warnings[0];
        EXPECT_TRUE(warnings[1].starts_with("font_load refused: font data: loaded fonts hold ")) << warnings[1];
        // Unlike a file that cannot be parsed, a refusal for the budget logs no line with handle
        // 0.
        EXPECT_EQ(logs.lines().size(), 2u) << logs.all();
    }
    // Gives the reserved bytes back; the same file loading afterwards shows that the refusals left
    // nothing behind.
    held.reset();
    EXPECT_NE(load_file("plain.ttf"), 0);
}

// Adds a font with a colour palette and one with SVG glyphs, both loaded from the mods folder
// through the same path as a guest's load.
class FontColourTest : public FontFunctionsTest {
protected:
    void SetUp() override {
        // The base has to run first, as the tests here also use built-in handle 257.
        FontFunctionsTest::SetUp();
        copy_fixture("fonts/colr.ttf", m_dir.path() / "colr.ttf");
        copy_fixture("fonts/svg_gzip.ttf", m_dir.path() / "svg.ttf");
        m_colr = load_file("colr.ttf");
        m_svg = load_file("svg.ttf");
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests can rely
        // on both handles.
        ASSERT_NE(m_colr, 0);
        ASSERT_NE(m_svg, 0);
    }
    std::string svg_doc(char ch) {
        const gpu::LoadedFont* font = m_state.fonts.get(uint32_t(m_svg));
        auto doc = gpu::svg_table_lookup(*font->svg, font->font->glyph_index(uint32_t(ch)));
        return doc ? std::string(doc->begin(), doc->end()) : std::string("<none>");
    }
    int32_t m_colr = 0;
    int32_t m_svg = 0;
};

TEST_F(FontColourTest, SetPaletteTakesTheLow16BitsOfTheIndex) {
    // Puts a glyph into the cache so that there is something for the palette change to clear.
    gpu::glyph_cache_insert(m_state.glyph_atlas.cache, {uint32_t(m_colr), 'A', 2000}, gpu::GlyphRecord{});
    const uint64_t version = m_state.glyph_atlas.version;
    // 65538 has 2 in its low 16 bits, so entry 2 is set. The colour parts are cut to their low 8
    // bits in the same way: 0x101 becomes 1.
    EXPECT_EQ(font_set_palette(m_state, m_colr, 65536 + 2, 0x101, 2, 3, 4), 1);
    const auto& palette = *m_state.fonts.get(uint32_t(m_colr))->palette;
    EXPECT_EQ(palette[2], (gpu::Rgba8{1, 2, 3, 4}));
    EXPECT_EQ(palette[0], (gpu::Rgba8{255, 0, 0, 255}));
    EXPECT_TRUE(m_state.glyph_atlas.cache.empty());
    // The version goes up by exactly one for a change, along with the emptied cache.
    EXPECT_EQ(m_state.glyph_atlas.version, version + 1);
}

TEST_F(FontColourTest, SetPaletteRefusesWhatItCannotSet) {
    struct Case { std::string_view name; int32_t handle; int32_t index; };
    // The palette has three entries, so 3 is the first index past it. The low 16 bits of -1 are
    // 65535, which is past it too.
    const Case cases[] = {{"index equal to the length", m_colr, 3}, {"negative index", m_colr, -1},
                          {"font without a palette", m_svg, 0},     {"built-in font", 257, 0},
                          {"handle 0", 0, 0},                      {"stale handle", m_colr + 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(font_set_palette(m_state, c.handle, c.index, 1, 2, 3, 4), 0);
    }
}

TEST_F(FontColourTest, SvgRecolorReplacesBothCasesOnceThenFindsNothing) {
    // The document must hold both spellings beforehand, or their absence afterwards would prove
    // nothing.
    ASSERT_NE(svg_doc('B').find("#AABBCC"), std::string::npos);
    ASSERT_NE(svg_doc('B').find("#aabbcc"), std::string::npos);
    gpu::glyph_cache_insert(m_state.glyph_atlas.cache, {uint32_t(m_svg), 'B', 2000}, gpu::GlyphRecord{});
    const uint64_t version = m_state.glyph_atlas.version;
    EXPECT_EQ(font_svg_recolor(m_state, m_svg, 0xAA, 0xBB, 0xCC, 0x01, 0x02, 0xFE), 1);
    const std::string doc = svg_doc('B');
    EXPECT_EQ(doc.find("#AABBCC"), std::string::npos);
    EXPECT_EQ(doc.find("#aabbcc"), std::string::npos);
    // The new colour is written in lower case, and the second search starts one character further
    // on to find the other replaced place.
    const size_t first = doc.find("#0102fe");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(doc.find("#0102fe", first + 1), std::string::npos);
    EXPECT_TRUE(m_state.glyph_atlas.cache.empty());
    EXPECT_EQ(m_state.glyph_atlas.version, version + 1);
    // The old colour is gone by now, so the same call finds nothing to replace and returns 0.
    EXPECT_EQ(font_svg_recolor(m_state, m_svg, 0xAA, 0xBB, 0xCC, 0x01, 0x02, 0xFE), 0);
}

TEST_F(FontColourTest, SvgRecolorLeavesCompressedDocumentsAndOtherFontsAlone) {
    const std::string before = svg_doc('A');
    // Shows that the colour is there in the readable text, so the 0 below does not come from a
    // colour that is missing.
    ASSERT_NE(before.find("#ff0000"), std::string::npos);
    EXPECT_EQ(font_svg_recolor(m_state, m_svg, 0xFF, 0, 0, 0, 0, 0), 0);  // "A" is stored gzip-compressed
    EXPECT_EQ(svg_doc('A'), before);
    EXPECT_EQ(font_svg_recolor(m_state, m_colr, 0xAA, 0xBB, 0xCC, 0, 0, 0), 0);
    // The default and the built-in font also answer 0.
    EXPECT_EQ(font_svg_recolor(m_state, 0, 0xAA, 0xBB, 0xCC, 0, 0, 0), 0);
    EXPECT_EQ(font_svg_recolor(m_state, 257, 0xAA, 0xBB, 0xCC, 0, 0, 0), 0);
}

}  // namespace
}  // namespace quorvane::host
