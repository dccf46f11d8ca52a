/*
 * Checks the privileged functions from their table to a running shell. The table is compared row
 * by row with a written list, registered on a linker, and then used by a shell module that imports
 * every row. The last tests cover how text crosses the border: a result is written to a fixed area
 * of guest memory and returned as one 64-bit word, and an argument is read from a pointer and a
 * length.
 */
#include "privileged/privileged_stubs.h"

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
    // Both sizes are asserted before the loop, which indexes the two lists together and would
    // otherwise run past the shorter one.
    ASSERT_EQ(table.size(), privileged_import_count);
    ASSERT_EQ(expected.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i + 1 << " " << expected[i].module << "." << expected[i].name);
        EXPECT_EQ(table[i].module, expected[i].module);
        EXPECT_EQ(table[i].name, expected[i].name);
        EXPECT_EQ(table[i].params, expected[i].params);
        // A row of any other result kind leaves this empty, which is how a function without a
        // result is written in the list.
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
    // Shows that the first registration did its work, so the failure below comes from names
    // already taken.
    EXPECT_TRUE(linker.is_defined("sys", "unload_mod"));
    EXPECT_FALSE(register_privileged_functions(linker).ok());
}

// Splits a result word into the address in its upper half and the byte length in its lower half.
// The cast to unsigned comes before the shift so that a set top bit is not spread over the
// address.
std::string scratch_text(const wasm::Memory& memory, int64_t word) {
    auto addr = static_cast<uint64_t>(word) >> 32;
    auto len = static_cast<uint64_t>(word) & 0xFFFFFFFFu;
    return std::string(reinterpret_cast<const char*>(memory.data() + addr), len);
}

// The shell's start-up with the privileged modules as its extra imports, as the desktop runs it.
TEST(PrivilegedLinking, AShellImportingEveryEnvAndPrivilegedFunctionStarts) {
    test::TempDir dir;
    // The registration function is handed over as shell_imports, so the privileged rows are linked
    // beside the host's own.
    auto app = TRY_OR_FAIL(host::GuestHost::create(test::read_bytes(test::fixture("privileged/shell_all_imports.wasm")),
                                             (dir.path() / "mods").string(), (dir.path() / "keys" / "k.enc").string(),
                                             {.shell_imports = register_privileged_functions}));
    auto& world = app->guest_world();

    auto status = TRY_OR_FAIL(TRY_OR_FAIL(world.shell.get_typed_func<int64_t()>("status")).call());
    EXPECT_EQ(static_cast<uint64_t>(status) >> 32, 0x4100u);
    // Must be read before the next text result, because unload below is answered at the same
    // address, 0x4100.
    EXPECT_EQ(scratch_text(world.memory, status), "Error: not available");

    EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(world.shell.get_typed_func<int32_t()>("poll")).call()), 0);
    EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(world.shell.get_typed_func<int32_t()>("delete_asset")).call()), -1);
    EXPECT_OK(TRY_OR_FAIL(world.shell.get_typed_func<void()>("add")).call());

    // Checked before the call as well, so the true value below is known to come from unload.
    EXPECT_FALSE(app->host().return_to_menu_requested);
    auto unload = TRY_OR_FAIL(TRY_OR_FAIL(world.shell.get_typed_func<int64_t()>("unload")).call());
    // 18 is the byte length of "Unloaded all mods.".
    EXPECT_EQ(unload, (int64_t{0x4100} << 32) | 18);
    EXPECT_EQ(scratch_text(world.memory, unload), "Unloaded all mods.");
    EXPECT_TRUE(app->host().return_to_menu_requested);
}

class ResultTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
        m_store = TRY_OR_FAIL(wasm::Store::create(engine));
        // One page, 65536 bytes, so the cases below can reach its exact end.
        m_memory = TRY_OR_FAIL(m_store->create_memory(1));
    }
    std::unique_ptr<wasm::Store> m_store;
    std::optional<wasm::Memory> m_memory;
};

TEST_F(ResultTextTest, WritesAtTheScratchAreaAndCutsByBytes) {
    // Empty text still gives a word with the address in it, which keeps it apart from the 0 that
    // means no memory.
    EXPECT_EQ(write_result_text(m_memory, ""), int64_t{0x410000000000});
    std::string long_text(20000, 'x');
    // 'y' is the last byte that fits, at index 0x3EFF, and 'z' the first that is cut.
    long_text[0x3F00 - 1] = 'y';
    long_text[0x3F00] = 'z';
    int64_t word = write_result_text(m_memory, long_text);
    EXPECT_EQ(word, (int64_t{0x4100} << 32) | 0x3F00);
    EXPECT_EQ(m_memory->data()[0x4100 + 0x3F00 - 1], 'y');
    // The area ends at 0x8000. The byte there is untouched: no cut text and no terminator spills
    // over.
    EXPECT_EQ(m_memory->data()[0x4100 + 0x3F00], 0);
    EXPECT_EQ(write_result_text(std::nullopt, "text"), 0);
}

TEST_F(ResultTextTest, ReadsTextArgumentsByTheRangeRule) {
    // 0xFF is never valid in UTF-8, so it is read as U+FFFD and the 3 bytes become 5. The literal
    // is split because "\xFFb" would take the b as another hex digit.
    std::memcpy(m_memory->data() + 100, "a\xFF" "b", 3);
    std::memcpy(m_memory->data() + 65533, "end", 3);
    struct Case {
        int32_t ptr, len;
        std::string_view text;
    };
    // 65533 + 3 = 65536 ends exactly at the end of the page and is accepted. 65534 + 3 passes it
    // by one byte, and the answer is empty text, not the two bytes that exist.
    const Case cases[] = {{100, 3, "a\xEF\xBF\xBD" "b"}, {-1, 3, ""}, {100, -1, ""}, {65533, 3, "end"},
                          {65534, 3, ""}, {100, 0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ptr << "+" << c.len);
        EXPECT_EQ(read_guest_string(m_memory, c.ptr, c.len), c.text);
    }
}

}  // namespace
}  // namespace quorvane::privileged
