/*
 * Checks the table of privileged functions and its registration with a wasm linker, first as plain
 * data and then through a running shell. One test compares the table row by row with an included
 * list. The linking tests hand register_privileged_functions to a bare linker, or to
 * GuestHost::create as its shell_imports, and then call the shell's exports or load mods beside
 * it. Text results arrive as one 64-bit word, which scratch_text turns back into a string.
 */
#include "privileged/import_table.h"

#include <cstring>

#include "host/guest_host.h"
#include "support/test_support.h"
#include "wasm/store.h"

namespace quorvane::privileged {
namespace {

TEST(PrivilegedImportTable, NamesAndSignaturesInDefinitionOrder) {
    struct Row {
        std::string_view module, name;
        uint32_t params;
        std::vector<wasm::ValType> results;
    };
    using wasm::ValType::I32;
    using wasm::ValType::I64;
    const std::vector<Row> expected = {
#include "expected_privileged_rows.inc"
    };
    const auto& table = privileged_import_table();
    ASSERT_EQ(table.size(), privileged_import_count);
    // The loop indexes both lists with the same i, so a size mismatch has to end the test here; a
    // shorter expected list would be read past its end.
    ASSERT_EQ(expected.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i + 1 << " " << expected[i].module << "." << expected[i].name);
        EXPECT_EQ(table[i].module, expected[i].module);
        EXPECT_EQ(table[i].name, expected[i].name);
        EXPECT_EQ(table[i].params, expected[i].params);
        // A row of kind None matches neither test below and leaves the list empty, which stands
        // for a function without a result.
        std::vector<wasm::ValType> results;
        if (table[i].result == ResultKind::Value) results = {I32};
        if (table[i].result == ResultKind::Text || table[i].result == ResultKind::Value64) results = {I64};
        EXPECT_EQ(results, expected[i].results);
    }
}

TEST(PrivilegedLinking, DefiningTwiceFails) {
    auto engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
    wasm::Linker linker(engine);
    ASSERT_OK(register_privileged_functions(linker));
    EXPECT_TRUE(linker.is_defined("sys", "unload_mod"));
    // The linker still holds the names from the first call, so the second must report an error
    // instead of replacing them.
    EXPECT_FALSE(register_privileged_functions(linker).ok());
}

// Splits a result word: 0x410000000012 gives address 0x4100 and length 0x12, 18 bytes. The word
// must come from this same memory, since the range is read directly.
std::string scratch_text(const wasm::Memory& memory, int64_t word) {
    auto addr = static_cast<uint64_t>(word) >> 32;
    auto len = static_cast<uint64_t>(word) & 0xFFFFFFFFu;
    return std::string(reinterpret_cast<const char*>(memory.data() + addr), len);
}

// The shell's start-up with the privileged modules as its extra imports, as the desktop runs it.
TEST(PrivilegedLinking, AShellImportingEveryEnvAndPrivilegedFunctionStarts) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(host::GuestHost::create(test::read_bytes(test::fixture("privileged/shell_all_imports.wasm")),
                                             (dir.path() / "mods").string(), (dir.path() / "keys" / "k.enc").string(),
                                             {.shell_imports = register_privileged_functions}));
    auto& world = app->guest_world();

    auto status = TRY_OR_FAIL(TRY_OR_FAIL(world.shell.get_typed_func<int64_t()>("status")).call());
    EXPECT_EQ(static_cast<uint64_t>(status) >> 32, 0x4100u);
    // The default mod's two generated files, not yet committed.
    EXPECT_EQ(scratch_text(world.memory, status), "A  env.ts\nA  tsconfig.json");

    EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(world.shell.get_typed_func<int32_t()>("poll")).call()), 0);
    EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(world.shell.get_typed_func<int32_t()>("delete_asset")).call()), -1);
    EXPECT_OK(TRY_OR_FAIL(world.shell.get_typed_func<void()>("add")).call());

    // Checked before the call too, so that the true below can only come from unloading.
    EXPECT_FALSE(app->host().return_to_menu_requested);
    auto unload = TRY_OR_FAIL(TRY_OR_FAIL(world.shell.get_typed_func<int64_t()>("unload")).call());
    // 18 is the byte length of "Unloaded all mods.", in the low half of the word.
    EXPECT_EQ(unload, (int64_t{0x4100} << 32) | 18);
    EXPECT_EQ(scratch_text(world.memory, unload), "Unloaded all mods.");
    EXPECT_TRUE(app->host().return_to_menu_requested);
}

// The privileged modules are the shell module's alone: a mod naming one of their functions links
// only against a loaded mod of that name, while the shell's own import of the same name resolves.
TEST(PrivilegedLinking, AModImportingAPrivilegedNameNeedsALibraryModOfThatName) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(host::GuestHost::create(test::read_bytes(test::fixture("privileged/shell_all_imports.wasm")),
                                             (dir.path() / "mods").string(), (dir.path() / "keys" / "k.enc").string(),
                                             {.shell_imports = register_privileged_functions}));
    const auto user = test::read_bytes(test::fixture("privileged/mod_imports_llm_send.wasm"));
    // The same bytes are loaded again at the end, so only the library mod loaded in between can
    // explain the different outcome.
    auto refused = host::load_mod_bytes(*app, "user", user);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("llm"), std::string::npos) << refused.error().to_string();

    ASSERT_OK(host::load_mod_bytes(*app, "llm", test::read_bytes(test::fixture("privileged/mod_llm_library.wasm"))));
    EXPECT_OK(host::load_mod_bytes(*app, "user", user));
}

}  // namespace
}  // namespace quorvane::privileged
