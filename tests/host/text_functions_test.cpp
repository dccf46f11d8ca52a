/*
 * Checks that a guest module reaches the host's font functions through its env imports and gets
 * the same answers as the host state read directly. The fixture builds the state, engine, store,
 * linker and instance in that order, and the store is handed a raw pointer to the state. Each test
 * fetches typed exports from the instance, passes strings through guest memory as pointer and
 * length, and compares the outcome with m_state, a direct host call or fixed values. Bad pointers
 * and freed handles must give zero or no effect, not a trap.
 */
#include "host/text_functions.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "gpu/glyph_advance.h"
#include "host/env_imports.h"
#include "host/font_functions.h"
#include "host/host_state.h"

#include "support/test_support.h"
#include "wasm/store.h"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;

// A guest module calling the font rows of the env table, over a real host state.
class TextRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = TRY_OR_FAIL(HostState::create(m_dir.path() / "mods", "k", std::nullopt));
        m_engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
        m_store = TRY_OR_FAIL(wasm::Store::create(m_engine));
        m_store->set_data(m_state.get());
        std::ifstream in(test::fixture("host/mod_text_rows.wasm"), std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto module = TRY_OR_FAIL(wasm::module_from_bytes(m_engine, bytes, "text rows"));
        wasm::Linker linker(m_engine);
        // The host functions must be in the linker before instantiate, which resolves the module's
        // imports against them.
        ASSERT_OK(link_env_imports(linker));
        m_instance = TRY_OR_FAIL(linker.instantiate(*m_store, *module));
        m_memory = TRY_OR_FAIL(m_instance->get_memory("memory"));
    }

    template <typename Sig>
    wasm::TypedFunc<Sig> func(std::string_view name) {
        auto f = m_instance->get_typed_func<Sig>(name);
        EXPECT_TRUE(f.ok()) << name;
        return std::move(f).value();
    }
    // Puts `text` into guest memory at `at` and returns (ptr, len).
    std::pair<int32_t, int32_t> put(std::string_view text, size_t at) {
        // There is no bounds check and no terminator is written: the caller picks an offset that
        // fits, and the guest sees only the returned length.
        std::memcpy(m_memory->data() + at, text.data(), text.size());
        return {int32_t(at), int32_t(text.size())};
    }
    FontStateView fonts() {
        return FontStateView(m_state->fonts, m_state->glyph_atlas, m_state->builtin_fonts, m_state->default_font);
    }

    test::TempDir m_dir;
    // Declared ahead of the store, instance and memory, so it is destroyed after them; the store
    // was given only a raw pointer to it.
    std::unique_ptr<HostState> m_state;
    std::shared_ptr<wasm::Engine> m_engine;
    std::unique_ptr<wasm::Store> m_store;
    std::optional<wasm::Instance> m_instance;
    std::optional<wasm::Memory> m_memory;
};

TEST_F(TextRowsTest, MeasureAndMetricsUseTheLoadedFonts) {
    auto measure = func<float(int32_t, float, int32_t, int32_t)>("call_measure_text");
    const auto [ptr, len] = put("Hi", 0x100);
    // The width of a string is the plain sum of its glyph advances at size 20. The comparison is
    // exact, so the host must add the same floats. Font 0 in the guest call stands for the default
    // font used here.
    const float expected = gpu::glyph_advance(m_state->fonts, m_state->glyph_atlas, m_state->default_font, 'H', 20) +
                           gpu::glyph_advance(m_state->fonts, m_state->glyph_atlas, m_state->default_font, 'i', 20);
    EXPECT_GT(expected, 0.0f);
    EXPECT_EQ(TRY_OR_FAIL(measure.call(0, 20.0f, ptr, len)), expected);
    // A pointer of -1 is 0xFFFFFFFF as an unsigned address, far outside memory. In the next call
    // 0xFFFF + 2 is 65537, one byte past a 64 KiB page. Both must measure as 0.
    EXPECT_EQ(TRY_OR_FAIL(measure.call(0, 20.0f, -1, len)), 0.0f);
    EXPECT_EQ(TRY_OR_FAIL(measure.call(0, 20.0f, 0xFFFF, 2)), 0.0f);  // leaves memory

    auto metrics = func<void(int32_t, float, int32_t)>("call_font_metrics");
    std::vector<uint8_t> direct(64);
    // The same function run on a host buffer gives the reference bytes; the guest's copy at 0x200
    // must match its first 12.
    font_metrics(fonts(), direct, 0, 20.0f, 0);
    EXPECT_OK(metrics.call(0, 20.0f, 0x200));
    EXPECT_EQ(std::memcmp(m_memory->data() + 0x200, direct.data(), 12), 0);
    // Two zeroed buffers would also compare equal, so the first float is checked to be positive.
    float advance = 0;
    std::memcpy(&advance, m_memory->data() + 0x200, 4);
    EXPECT_GT(advance, 0.0f);
    EXPECT_OK(metrics.call(0, 20.0f, 0xFFFF - 4));  // too close to the end: nothing written, no trap
}

TEST_F(TextRowsTest, FilesLoadFromTheModsFolderAndFree) {
    fs::create_directories(m_dir.path() / "mods");
    fs::copy_file(test::fixture("fonts/colr.ttf"), m_dir.path() / "mods" / "colr.ttf");
    auto load = func<int32_t(int32_t, int32_t)>("call_font_load_file");
    const auto [ptr, len] = put("colr.ttf", 0x300);
    const int32_t handle = TRY_OR_FAIL(load.call(ptr, len));
    ASSERT_NE(handle, 0);
    ASSERT_NE(m_state->fonts.get(uint32_t(handle)), nullptr);
    const auto [bad_ptr, bad_len] = put("../colr.ttf", 0x400);
    EXPECT_EQ(TRY_OR_FAIL(load.call(bad_ptr, bad_len)), 0);

    auto palette = func<int32_t(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)>("call_font_set_palette");
    // The arguments are the handle, the palette entry and then red, green, blue and alpha. The
    // result is 1 when the entry was set and 0 when the handle is dead, as after the free below.
    EXPECT_EQ(TRY_OR_FAIL(palette.call(handle, 0, 1, 2, 3, 4)), 1);
    // The font's own palette; the file's, shared by its other loads, is left as it was.
    EXPECT_EQ(m_state->fonts.get(uint32_t(handle))->palette->at(0), (gpu::Rgba8{1, 2, 3, 4}));
    EXPECT_NE(m_state->fonts.get(uint32_t(handle))->colr->palette.at(0), (gpu::Rgba8{1, 2, 3, 4}));
    auto recolor = func<int32_t(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t)>("call_font_svg_recolor");
    EXPECT_EQ(TRY_OR_FAIL(recolor.call(handle, 0, 0, 0, 1, 1, 1)), 0);  // no SVG table

    auto free_font = func<void(int32_t)>("call_font_free");
    EXPECT_OK(free_font.call(handle));
    EXPECT_EQ(m_state->fonts.get(uint32_t(handle)), nullptr);
    EXPECT_EQ(TRY_OR_FAIL(palette.call(handle, 0, 1, 2, 3, 4)), 0);
    EXPECT_OK(free_font.call(handle));  // twice: harmless
}

TEST_F(TextRowsTest, BuiltinIdsGiveTheHostStatesHandles) {
    auto builtin = func<int32_t(int32_t)>("call_font_get_builtin");
    struct Case { int32_t id; int32_t handle; };
    // Both valid rows fit 256 * (id + 1) + 1: id 0 gives 257 and id 5 gives 1537. Ids just outside
    // 0 to 5 give 0, which is no font handle here.
    const Case cases[] = {{0, 257}, {5, 1537}, {6, 0}, {-1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(TRY_OR_FAIL(builtin.call(c.id)), c.handle);
    }
}

}  // namespace
}  // namespace quorvane::host
