#include "privileged/calling.h"

#include <cstring>
#include <stdexcept>

#include "privileged/build_jobs.h"
#include "privileged/import_table.h"
#include "privileged_shell.h"
#include "support/test_support.h"
#include "wasm/store.h"

namespace quorvane::privileged {
namespace {

using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;

class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
        m_store = TRY_OR_FAIL(wasm::Store::create(m_engine));
        m_memory = TRY_OR_FAIL(m_store->create_memory(1));
    }
    std::shared_ptr<wasm::Engine> m_engine;
    std::unique_ptr<wasm::Store> m_store;
    std::optional<wasm::Memory> m_memory;
};

TEST_F(MemoryTest, WritesResultsAtTheScratchAreaAndCutsByBytes) {
    EXPECT_EQ(write_result_text(m_memory, ""), int64_t{0x410000000000});
    std::string long_text(20000, 'x');
    long_text[0x3F00 - 1] = 'y';
    long_text[0x3F00] = 'z';
    int64_t word = write_result_text(m_memory, long_text);
    EXPECT_EQ(word, (int64_t{0x4100} << 32) | 0x3F00);
    EXPECT_EQ(m_memory->data()[0x4100 + 0x3F00 - 1], 'y');
    EXPECT_EQ(m_memory->data()[0x4100 + 0x3F00], 0);
    EXPECT_EQ(write_result_text(std::nullopt, "text"), 0);
    EXPECT_EQ(write_result_text(TRY_OR_FAIL(m_store->create_memory(0)), ""), 0);
}

TEST_F(MemoryTest, ReadsTextArgumentsByTheRangeRule) {
    std::memcpy(m_memory->data() + 100, "a\xFF" "b", 3);
    std::memcpy(m_memory->data() + 65533, "end", 3);
    struct Case {
        int32_t ptr, len;
        std::string_view text;
    };
    const Case cases[] = {{100, 3, "a\xEF\xBF\xBD" "b"}, {-1, 3, ""}, {100, -1, ""}, {65533, 3, "end"},
                          {65534, 3, ""}, {100, 0, ""}, {INT32_MAX, 4, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ptr << "+" << c.len);
        EXPECT_EQ(read_guest_string(m_memory, c.ptr, c.len), c.text);
    }
    EXPECT_EQ(read_guest_string(std::nullopt, 100, 3), "");
}

// Read as unsigned, pointer -2^31 is address 2 GiB, inside a memory past 2 GiB: the sign rule
// refuses it before any range is looked at.
TEST_F(MemoryTest, ANegativePointerNeverReachesPastTwoGibibytes) {
    constexpr uint64_t pages = (uint64_t{2} << 30) / 65536 + 1;
    auto big = m_store->create_memory(pages);
    ASSERT_OK(big);
    std::memcpy(big.value().data() + 0x80000000u, "data", 4);
    EXPECT_EQ(read_guest_string(big.value(), INT32_MIN, 4), "");
    EXPECT_EQ(read_guest_string(big.value(), INT32_MAX - 3, 4), std::string(4, '\0'));
}

int64_t throwing_body(PrivilegedCall&) { throw std::runtime_error("disk on fire"); }
int32_t throwing_value(PrivilegedCall&, int32_t) { throw std::logic_error("bad state"); }

// A body that throws answers the row's failure and logs it; the guest goes on.
TEST(PrivilegedCalling, AThrowingBodyAnswersItsFailureInsteadOfTrapping) {
    test::TempDir dir;
    test::LogCapture logs;
    auto engine = TRY_OR_FAIL(wasm::make_engine(wasm::FuelMetering::Off));
    auto store = TRY_OR_FAIL(wasm::Store::create(engine));
    auto host = TRY_OR_FAIL(host::HostState::create((dir.path() / "mods").string(), "k", std::nullopt));
    store->set_data(host.get());
    wasm::Linker linker(engine);
    static const PrivilegedRow text_row{"t", "text", 0, ResultKind::Text};
    static const PrivilegedRow delete_row{"assets", "delete", 1, ResultKind::Value};
    ASSERT_OK(linker.func_wrap("t", "text", guarded(text_row, &throwing_body)));
    ASSERT_OK(linker.func_wrap("assets", "delete", guarded(delete_row, &throwing_value)));
    auto bytes = testing_shell::assemble(R"((module
      (import "t" "text" (func $t (result i64)))
      (import "assets" "delete" (func $d (param i32) (result i32)))
      (memory (export "memory") 1)
      (func (export "text") (result i64) (call $t))
      (func (export "value") (result i32) (call $d (i32.const 7)))))",
                                         dir);
    auto module = TRY_OR_FAIL(wasm::module_from_bytes(engine, bytes));
    auto instance = TRY_OR_FAIL(linker.instantiate(*store, *module));
    auto memory = TRY_OR_FAIL(instance.get_memory("memory"));

    auto word = TRY_OR_FAIL(TRY_OR_FAIL(instance.get_typed_func<int64_t()>("text")).call());
    ASSERT_EQ(static_cast<uint64_t>(word) >> 32, 0x4100u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.data() + 0x4100), word & 0xFFFFFFFF),
              "Error: disk on fire");
    EXPECT_EQ(TRY_OR_FAIL(TRY_OR_FAIL(instance.get_typed_func<int32_t()>("value")).call()), -1);
    EXPECT_EQ(logs.messages({.target = "runtime::wasm_privileged"}),
              (std::vector<std::string>{"t.text: disk on fire", "assets.delete: bad state"}));
}

// Every row called with hostile arguments on every kind of memory: nothing traps, nothing is
// written where no usable memory is, and a text-taking row does nothing without one.
TEST(PrivilegedCalling, EveryRowSurvivesBadArgumentsOnEveryKindOfMemory) {
    struct Kind {
        ShellMemory memory;
        std::string_view name;
        bool usable;  // a text result can be written
        int32_t size;
    };
    const Kind kinds[] = {{ShellMemory::None, "no memory", false, 65536},
                          {ShellMemory::Shared, "shared memory", false, 65536},
                          {ShellMemory::ZeroPages, "zero pages", false, 0},
                          {ShellMemory::OnePage, "one page", true, 65536}};
    // The file dialogs of the import and export rows must not open on the display the suite
    // may run under.
    test::ScopedEnv env;
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        PrivilegedShell shell(kind.memory);
        // The builds it starts find no compiler and end at once.
        BuildPool::of(shell.host()).set_compiler({.tool_folder = shell.dir() / "no-compiler"});
        for (int32_t value : {-1, INT32_MAX, kind.size}) {
            for (const auto& row : privileged_import_table()) {
                SCOPED_TRACE(::testing::Message() << row.module << "." << row.name << " with " << value);
                auto result = shell.call(row.module, row.name, std::vector<int32_t>(row.params, value));
                ASSERT_TRUE(result.ok()) << result.error().to_string();
                if (row.result == ResultKind::None) continue;
                ASSERT_EQ(result.value().size(), 1u);
                const auto& v = result.value()[0];
                if (row.result == ResultKind::Text) {
                    // assets.import answers 0 when nothing was imported, as here without a dialog.
                    if (!kind.usable || (row.module == "assets" && row.name == "import"))
                        EXPECT_EQ(std::get<int64_t>(v), 0);
                    else EXPECT_EQ(static_cast<uint64_t>(std::get<int64_t>(v)) >> 32, 0x4100u);
                } else if (row.result == ResultKind::Value64) {
                    EXPECT_EQ(std::get<int64_t>(v), 0);
                } else if (row.module == "imagine" && row.name == "poll") {
                    // With a memory of its own, even an empty one, imagine.send started a job (of
                    // no known kind), which ends at once; poll says whether it has ended yet.
                    const bool job = kind.memory != ShellMemory::None && kind.memory != ShellMemory::Shared;
                    const int32_t ready = std::get<int32_t>(v);
                    EXPECT_TRUE(ready == 0 || (job && ready == 1)) << ready;
                } else if (row.module == "sys" && row.name == "busy_count") {
                    // With a memory, even an empty one, build.compile took the empty entry as a
                    // build; those may still be running.
                    const bool builds = kind.memory != ShellMemory::None && kind.memory != ShellMemory::Shared;
                    const int32_t busy = std::get<int32_t>(v);
                    EXPECT_TRUE(busy == 0 || (builds && busy > 0)) << busy;
                } else if (row.name == "btw_poll") {
                    // The aside output starts finished; with memory, btw_send asked (without a
                    // key) and finished it again.
                    EXPECT_EQ(std::get<int32_t>(v), 2);
                } else {
                    EXPECT_EQ(std::get<int32_t>(v), failure_value(row));
                }
            }
        }
        bool sent = false;
        for (const auto& command : shell.commands())
            sent |= std::holds_alternative<agent::command::Send>(command) ||
                    std::holds_alternative<agent::command::Resume>(command);
        EXPECT_EQ(sent, kind.memory != ShellMemory::None && kind.memory != ShellMemory::Shared);
        if (kind.memory == ShellMemory::None || kind.memory == ShellMemory::Shared) {
            EXPECT_EQ(shell.host().llm_provider, host::LlmProvider{});
            EXPECT_EQ(host::drain_concat_strings(*shell.agent().aside_output), "");
        }
    }
}

}  // namespace
}  // namespace quorvane::privileged
