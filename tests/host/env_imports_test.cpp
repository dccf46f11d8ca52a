/*
 * Pins the table of host functions that guest modules import from "env", then checks how that
 * table behaves once linked. A hand-written copy of the names and signatures is compared with the
 * real table by position, and the same copy drives the check that a linker received each row. The
 * later tests load compiled fixture modules against those imports, first just to link one, then to
 * call sound functions through guest memory with a host state attached to the store. For such
 * calls the order is fixed: link the imports, instantiate the module, then fetch its memory and
 * exports.
 */
#include "host/env_imports.h"

#include <cstring>
#include <fstream>

#include "core/log.h"
#include "host/host_state.h"

#include "support/test_audio_backend.h"
#include "support/test_support.h"
#include "wasm/store.h"

namespace quorvane::host {
namespace {

// One row as the guest sees it: wasm value types only, so a pointer and its length are both plain
// I32. An empty `results` stands for a function that returns nothing.
struct ExpectedRow {
    std::string_view name;
    std::vector<wasm::ValType> params;
    std::vector<wasm::ValType> results;
};

using wasm::ValType::F32;
using wasm::ValType::F64;
using wasm::ValType::I32;
using wasm::ValType::I64;

// Order matters, since rows are compared by index. Swapping audio_pause and audio_resume, which
// share a signature, would still fail on the names. A row added to the host table needs its twin
// at the same position here.
const std::vector<ExpectedRow> expected_rows = {
        {"log_i32", {I32}, {}},
        {"abort", {I32, I32, I32, I32}, {}},
        {"seed", {}, {F64}},
        {"random_bytes", {I32, I32}, {I32}},
        {"frame_begin", {}, {I64}},
        {"frame_reuse", {}, {}},
        {"frame_submit", {I32, I32}, {}},
        {"shader_compile", {I32, I32, I32, I32}, {I32}},
        {"texture_load", {I32, I32}, {I32}},
        {"shader_get_builtin", {I32}, {I32}},
        {"shader_free", {I32}, {}},
        {"host_activity", {}, {I32}},
        {"host_paste_read", {I32, I32}, {I32}},
        {"host_is_web", {}, {I32}},
        {"host_platform", {}, {I32}},
        {"window_size", {I32}, {}},
        {"host_return_to_menu", {}, {}},
        {"host_quit", {}, {}},
        {"guest_log", {I32, I32, I32}, {}},
        {"time_now_micros", {}, {I64}},
        {"local_datetime", {I32}, {I32}},
        {"local_datetime_epoch_ms", {I32, I32, I32, I32, I32, I32, I32, I32}, {I32}},
        {"input_snapshot", {I32, I32}, {I32}},
        {"xr_haptic", {I32, F32, I32}, {}},
        {"keyboard_set_active", {I32}, {}},
        {"keyboard_set_field", {I32, I32, I32}, {}},
        {"keyboard_form_begin", {}, {}},
        {"keyboard_form_field", {I32}, {}},
        {"keyboard_form_commit", {I32}, {}},
        {"keyboard_set_focus", {I32}, {}},
        {"keyboard_poll_focus", {}, {I32}},
        {"keyboard_credential_store", {I32, I32, I32, I32}, {}},
        {"texture_free", {I32}, {}},
        {"texture_info", {I32, I32}, {}},
        {"texture_set_filter", {I32, I32}, {}},
        {"texture_swapped_count", {}, {I32}},
        {"textures_pending", {}, {I32}},
        {"render_target_create", {I32, I32}, {I32}},
        {"render_target_free", {I32}, {}},
        {"perf_budget", {}, {F32}},
        {"perf_stats", {I32, I32}, {I32}},
        {"font_get_builtin", {I32}, {I32}},
        {"measure_text", {I32, F32, I32, I32}, {F32}},
        {"font_metrics", {I32, F32, I32}, {}},
        {"font_free", {I32}, {}},
        {"sound_load", {I32, I32}, {I32}},
        {"sound_free", {I32}, {}},
        {"sound_load_file", {I32, I32}, {I32}},
        {"audio_play", {I32, F32, F32, I32}, {I32}},
        {"audio_play_pan_slide", {I32, F32, F32, F32, I32, I32}, {I32}},
        {"audio_stop", {I32}, {}},
        {"audio_set_volume", {I32, F32}, {}},
        {"audio_pause", {I32}, {}},
        {"audio_resume", {I32}, {}},
        {"audio_set_pitch", {I32, F32}, {}},
        {"audio_is_playing", {I32}, {I32}},
        {"audio_master_volume", {F32}, {}},
        {"storage_read", {I32, I32, I32, I32}, {I32}},
        {"storage_write", {I32, I32, I32, I32}, {I32}},
        {"storage_delete", {I32, I32}, {I32}},
        {"clipboard_write_text", {I32, I32}, {I32}},
        {"share_text", {I32, I32}, {I32}},
        {"url_param", {I32, I32, I32, I32}, {I32}},
        {"http_fetch_start", {I32, I32, I32, I32, I32, I32, I32, I32}, {I32}},
        {"http_fetch_poll", {I32, I32, I32, I32}, {I32}},
        {"http_fetch_close", {I32}, {}},
        {"ws_open", {I32, I32, I32, I32}, {I32}},
        {"ws_poll", {I32, I32, I32, I32}, {I32}},
        {"ws_send_text", {I32, I32, I32}, {I32}},
        {"ws_close", {I32, I32, I32, I32}, {}},
        {"ws_drop", {I32}, {}},
        {"texture_load_file", {I32, I32}, {I32}},
        {"asset_prefetch", {I32, I32}, {}},
        {"font_load_file", {I32, I32}, {I32}},
        {"http_status", {I32}, {I32}},
        {"http_body_len", {I32}, {I32}},
        {"http_read_body", {I32, I32, I32}, {I32}},
        {"http_free", {I32}, {}},
        {"prefers_dark_mode", {}, {I32}},
        {"texture_load_url", {I32, I32}, {I32}},
        {"compute_texture_create", {I32, I32, I32}, {I32}},
        {"font_set_palette", {I32, I32, I32, I32, I32, I32}, {I32}},
        {"font_svg_recolor", {I32, I32, I32, I32, I32, I32, I32}, {I32}},
        {"compute_shader_compile", {I32, I32, I32, I32}, {I32}},
        {"compute_shader_free", {I32}, {}},
        {"compute_texture_free", {I32}, {}},
};

TEST(EnvImportTable, EveryRowHasItsNameAndSignatureInOrder) {
    const auto& table = env_import_table();
    // Both sizes are asserted, not just expected, because the loop indexes the two tables with one
    // `i`; a shorter `expected_rows` would otherwise be read past its end.
    ASSERT_EQ(table.size(), env_import_count);
    ASSERT_EQ(expected_rows.size(), env_import_count);
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i + 1 << " " << expected_rows[i].name);
        EXPECT_EQ(table[i].name, expected_rows[i].name);
        EXPECT_EQ(table[i].type.params, expected_rows[i].params);
        EXPECT_EQ(table[i].type.results, expected_rows[i].results);
    }
}

TEST(LinkEnvImports, DefinesEveryRowOnce) {
    auto engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
    wasm::Linker linker(engine);
    ASSERT_OK(link_env_imports(linker));
    for (const auto& row : expected_rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(linker.is_defined("env", row.name));
    }
    // Names outside the table must stay undefined. With no "memory" under "env", a module that
    // imports its memory from there would not link.
    EXPECT_FALSE(linker.is_defined("env", "font_load"));
    EXPECT_FALSE(linker.is_defined("env", "memory"));

    // Linking twice into one linker must fail, not silently replace the definitions. The error is
    // expected to name log_i32, the first row, where the second pass meets its first duplicate.
    auto again = link_env_imports(linker);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().to_string().find("log_i32"), std::string::npos) << again.error().to_string();
}

// A module need not import the whole table. No host state is set on the store here, so linking and
// instantiating this fixture must work without one.
TEST(LinkEnvImports, ModuleImportingSomeRowsLinks) {
    auto engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
    auto store = TRY_OR_FAIL(wasm::Store::create(engine));
    std::ifstream in(test::fixture("host/mod_basic.wasm"), std::ios::binary);
    // The stream-buffer iterators copy raw bytes without skipping whitespace, which wasm needs. If
    // the fixture cannot be opened the vector is empty, and the failure shows up when the module
    // is built.
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto module = TRY_OR_FAIL(wasm::module_from_bytes(engine, bytes, "mod wasm"));
    wasm::Linker linker(engine);
    ASSERT_OK(link_env_imports(linker));
    EXPECT_OK(linker.instantiate(*store, *module));
}

// Without an output device the audio rows answer 0, and sound files are still looked up under
// the mods folder with the guest path rules.
TEST(LinkEnvImports, SoundFilesAreLookedUpAndConfinedWithoutAMixer) {
    test::TempDir dir;
    test::TestAudioBackend no_device({48000, 2});
    // The backend refuses to open, yet creating the state must still succeed, just with no
    // `audio`.
    auto state = TRY_OR_FAIL(HostState::create(dir.path() / "mods", "k", std::nullopt, no_device.opener(/*refuse=*/true)));
    ASSERT_FALSE(state->audio);
    // The content is deliberately undecodable: without a mixer, finding the file must be enough to
    // produce no error.
    test::write_text(dir.path() / "mods" / "default" / "beep.ogg", "not really ogg");
    test::write_text(dir.path() / "secret.ogg", "outside");
    // The link's own path lies inside the mods folder and only its target is outside, so checking
    // the path text for ".." would not catch it.
    std::filesystem::create_symlink(dir.path() / "secret.ogg", dir.path() / "mods" / "default" / "leak.ogg");
    auto engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
    auto store = TRY_OR_FAIL(wasm::Store::create(engine));
    // The store gets a raw pointer. `state` is declared before `store`, so it is destroyed after
    // it and the pointer stays valid for the guest calls.
    store->set_data(state.get());
    std::ifstream in(test::fixture("host/mod_sound.wasm"), std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto module = TRY_OR_FAIL(wasm::module_from_bytes(engine, bytes, "mod wasm"));
    wasm::Linker linker(engine);
    ASSERT_OK(link_env_imports(linker));
    auto instance = TRY_OR_FAIL(linker.instantiate(*store, *module));
    auto memory = TRY_OR_FAIL(instance.get_memory("memory"));
    auto load_file = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t, int32_t)>("call_sound_load_file"));

    // The call returns 0 for every case, so the logged error is what tells a file that was found
    // from one that was not.
    struct Case {
        std::string_view path;
        bool not_found;
    };
    const Case cases[] = {{"beep.ogg", false}, {"default/beep.ogg", false}, {"missing.ogg", true},
                          {"../secret.ogg", true}, {"/etc/passwd", true},
                          {"leak.ogg", true},     {"default/leak.ogg", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh capture per case keeps an earlier case's error out of this count.
        test::LogCapture capture;
        // The path is written without a terminator and its length is passed separately. After
        // "default/beep.ogg" (16 bytes), "missing.ogg" overwrites just 11, leaving "p.ogg" behind
        // it, which the length keeps out of the name.
        std::memcpy(memory.data() + 64, c.path.data(), c.path.size());
        EXPECT_EQ(TRY_OR_FAIL(load_file.call(64, static_cast<int32_t>(c.path.size()))), 0);
        const auto errors = capture.messages({.level = log::Level::Error});
        EXPECT_EQ(errors.size(), c.not_found ? 1u : 0u);
        // The size check above does not stop the test, so the emptiness test guards `errors[0]`.
        // The message must repeat the path as the guest gave it, not a resolved host path.
        if (c.not_found && !errors.empty()) {
            EXPECT_EQ(errors[0], "sound_load_file: not found: " + std::string(c.path));
        }
    }
    // Playing must also return normally with no mixer; a trap in the call would fail the test
    // before the value is compared.
    auto play = TRY_OR_FAIL(instance.get_typed_func<int32_t(int32_t)>("call_audio_play"));
    EXPECT_EQ(TRY_OR_FAIL(play.call(257)), 0);
}

}  // namespace
}  // namespace quorvane::host
