/*
 * Tests a reader that turns module bytes into a description of imports, exports, memories, globals
 * and data segments without running anything. Fixture modules cover well-formed input, their
 * prefixes cover truncation, and hand-built byte lists cover malformed input, where the error text
 * carries a byte position. In the index spaces checked here imported items come first and defined
 * ones follow, so an index has to be reduced by the number of imports before it selects from a
 * list of defined items. The last tests go below `read_module` to `ByteReader`, its LEB128
 * decoding and its bounded sub-readers.
 */
#include "wasm/module_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "support/test_support.h"

namespace quorvane::wasm {
namespace {

std::vector<uint8_t> read_fixture(std::string_view name) {
    std::ifstream in(test::fixture(name), std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A non-fatal check, because the fatal ASSERT macros return without a value and cannot be used
    // in a function that returns one. On a missing fixture the caller goes on with an empty
    // vector.
    EXPECT_FALSE(bytes.empty()) << "fixture " << name << " is missing";
    return bytes;
}

std::vector<uint8_t> module_with(std::initializer_list<std::vector<uint8_t>> sections) {
    // The magic "\0asm" and version 1 fill bytes 0 to 7. The first section therefore has its id at
    // byte 8, its one-byte size at 9 and its content from 10, which is where the offsets in the
    // expected errors come from. Sections are copied as given, with no size worked out, so a test
    // can state a wrong one.
    std::vector<uint8_t> out = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    for (const auto& s : sections) out.insert(out.end(), s.begin(), s.end());
    return out;
}

TEST(ReadModule, ImportsOfEveryKindWithSignatures) {
    auto bytes = read_fixture("wasm/reader_imports.wasm");
    auto info = TRY_OR_FAIL(read_module(bytes));
    // Fatal, because the loop below indexes `info.imports` by the position of each row.
    ASSERT_EQ(info.imports.size(), 7u);
    struct Case { std::string_view name; ExternKind kind; std::string_view detail; };
    // Rows stand in the order of the import section. `detail` is the type as text, in a form that
    // depends on the kind: a signature, "min..max" limits with "none" for no maximum, or a value
    // type with an optional "mut".
    const Case cases[] = {
        {"log", ExternKind::Func, "(i32, i32) -> ()"},
        {"mix", ExternKind::Func, "(i64, f32) -> (f64)"},
        {"memory", ExternKind::Memory, "2..10"},
        {"table", ExternKind::Table, "3..none funcref"},
        {"tick", ExternKind::Global, "mut i64"},
        {"scale", ExternKind::Global, "f32"},
        {"base", ExternKind::Global, "i32"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& imp = info.imports[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imp.module, "env");
        EXPECT_EQ(imp.name, c.name);
        EXPECT_EQ(imp.kind, c.kind);
        std::string detail;
        // Each kind reads just the fields that belong to it. A tag leaves the text empty, which
        // would match no row here.
        switch (imp.kind) {
            case ExternKind::Func: detail = imp.func.to_string(); break;
            case ExternKind::Memory:
            case ExternKind::Table:
                detail = fmt::format("{}..{}", imp.limits.min, imp.limits.max ? std::to_string(*imp.limits.max) : "none");
                if (imp.kind == ExternKind::Table) detail += fmt::format(" {}", val_type_name(imp.table_elem));
                break;
            case ExternKind::Global:
                detail = fmt::format("{}{}", imp.global.is_mutable ? "mut " : "", val_type_name(imp.global.type));
                break;
            case ExternKind::Tag: break;
        }
        EXPECT_EQ(detail, c.detail);
    }
    EXPECT_EQ(info.imported_functions, 2u);
    EXPECT_EQ(info.imported_memories, 1u);
    EXPECT_EQ(info.imported_globals, 3u);
    EXPECT_EQ(info.imported_tables, 1u);
    // `globals` holds the two defined in the module and leaves out the three imported ones, so
    // globals[1] has index 3 + 1 = 4 in the module's index space.
    ASSERT_EQ(info.globals.size(), 2u);
    EXPECT_EQ(info.globals[1], (GlobalType{ValType::F64, false}));
}

TEST(ReadModule, ExportsResolveThroughImportedFunctions) {
    auto bytes = read_fixture("wasm/reader_imports.wasm");
    auto info = TRY_OR_FAIL(read_module(bytes));
    struct Case { std::string_view name; ExternKind kind; uint32_t index; std::string_view signature; };
    // The two imported functions take indices 0 and 1, so the first function defined in the module
    // is 2. `log_again` and `mix` export imports again, and their signatures have to be found
    // through the import list.
    const Case cases[] = {
        {"log_again", ExternKind::Func, 0, "(i32, i32) -> ()"},
        {"mix", ExternKind::Func, 1, "(i64, f32) -> (f64)"},
        {"init", ExternKind::Func, 2, "() -> ()"},
        {"add", ExternKind::Func, 3, "(i32, i32) -> (i32)"},
        {"memory", ExternKind::Memory, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Export* e = info.find_export(c.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, c.kind);
        EXPECT_EQ(e->index, c.index);
        if (c.kind == ExternKind::Func) {
            EXPECT_EQ(e->func.to_string(), c.signature);
            EXPECT_EQ(info.function_type(c.index), e->func);
        }
    }
    EXPECT_EQ(info.find_export("tick")->global, (GlobalType{ValType::I64, true}));
    EXPECT_EQ(info.find_export("count")->global, (GlobalType{ValType::I32, true}));
    // Three globals are imported, at 0 to 2, so 3 is the first one the module defines.
    EXPECT_EQ(info.find_export("count")->index, 3u);
    EXPECT_EQ(info.find_export("absent"), nullptr);
    // Two imported and two defined functions use indices 0 to 3; 4 is the first without a
    // function.
    EXPECT_EQ(info.function_type(4), std::nullopt);
    // The same index as the export `init`, whose signature takes and returns nothing, as a start
    // function's must.
    EXPECT_EQ(info.start, 2u);
}

TEST(ReadModule, DataSegmentsWithConstantOffsets) {
    auto bytes = read_fixture("wasm/reader_imports.wasm");
    auto info = TRY_OR_FAIL(read_module(bytes));
    ASSERT_EQ(info.data.size(), 4u);
    struct Case { bool active; std::optional<uint64_t> offset; uint64_t size; };
    // An active segment may still lack an offset: in the third row the reader gives none rather
    // than a guess. The last row is passive, so it has no offset to report.
    const Case cases[] = {
        {true, 16, 5},
        {true, 0xFFFFFFFFu, 0},  // i32.const -1 is the last byte address, not a negative one
        {true, std::nullopt, 3},
        {false, std::nullopt, 13},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(info.data[i].active, cases[i].active);
        EXPECT_EQ(info.data[i].offset, cases[i].offset);
        EXPECT_EQ(info.data[i].size, cases[i].size);
        EXPECT_EQ(info.data[i].memory, 0u);
    }
}

TEST(ReadModule, MemoryLimits) {
    auto shared = TRY_OR_FAIL(read_module(read_fixture("wasm/reader_memory.wasm")));
    ASSERT_EQ(shared.memories.size(), 1u);
    EXPECT_EQ(shared.memories[0].min, 1u);
    EXPECT_EQ(shared.memories[0].max, 4u);
    EXPECT_TRUE(shared.memories[0].shared);
    EXPECT_FALSE(shared.memories[0].is64);
    EXPECT_EQ(shared.data.at(0).offset, 1024u);

    auto wide = TRY_OR_FAIL(read_module(read_fixture("wasm/reader_memory64.wasm")));
    ASSERT_EQ(wide.memories.size(), 1u);
    EXPECT_EQ(wide.memories[0].min, 3u);
    EXPECT_EQ(wide.memories[0].max, std::nullopt);
    EXPECT_TRUE(wide.memories[0].is64);
    // This offset needs 33 bits; a reader that kept offsets in 32 would report 0.
    EXPECT_EQ(wide.data.at(0).offset, uint64_t{1} << 32);
}

TEST(ReadModule, TagsImportedAndExported) {
    auto info = TRY_OR_FAIL(read_module(read_fixture("wasm/reader_tag.wasm")));
    ASSERT_EQ(info.imports.size(), 1u);
    EXPECT_EQ(info.imports[0].kind, ExternKind::Tag);
    EXPECT_EQ(info.imports[0].func.to_string(), "(i32) -> ()");
    ASSERT_NE(info.find_export("mine"), nullptr);
    EXPECT_EQ(info.find_export("mine")->kind, ExternKind::Tag);
    // The imported tag takes index 0, so the tag defined in the module is 1.
    EXPECT_EQ(info.find_export("mine")->index, 1u);
}

TEST(ReadModule, AssemblyScriptModules) {
    auto own = TRY_OR_FAIL(read_module(read_fixture("wasm/as/compute.wasm")));
    ASSERT_NE(own.find_export("run"), nullptr);
    EXPECT_EQ(own.find_export("run")->func.to_string(), "(i32) -> (i64)");
    EXPECT_EQ(own.memories.size(), 1u);

    auto mod = TRY_OR_FAIL(read_module(read_fixture("wasm/as/compute_imported_memory.wasm")));
    // An imported memory is counted and listed among the imports but does not appear in
    // `memories`, which holds those the module defines.
    EXPECT_TRUE(mod.memories.empty());
    EXPECT_EQ(mod.imported_memories, 1u);
    bool found = false;
    for (const auto& imp : mod.imports) {
        if (imp.kind != ExternKind::Memory) continue;
        found = true;
        EXPECT_EQ(imp.module, "env");
        EXPECT_EQ(imp.name, "memory");
        // 272 pages of 64 KiB are 17 MiB, which leaves 1 MiB above the 16 MiB mark that the data
        // segments are checked against below.
        EXPECT_EQ(imp.limits.min, 272u);
    }
    EXPECT_TRUE(found);
    ASSERT_FALSE(mod.data.empty());
    for (const auto& seg : mod.data) {
        ASSERT_TRUE(seg.offset.has_value());
        // 16 << 20 is 16777216, or page 256. A segment below it would reach into the range that
        // the module is expected to leave alone.
        EXPECT_GE(*seg.offset, 16u << 20);
    }
}

// Where each section of a module ends; a prefix cut exactly there is itself a module.
std::set<size_t> section_ends(std::span<const uint8_t> bytes) {
    // The bare 8-byte header counts as an end, since a module with no sections is valid.
    std::set<size_t> ends = {8};
    ByteReader r(bytes);
    EXPECT_OK(r.skip(8));
    while (!r.at_end()) {
        EXPECT_OK(r.u8());
        auto size = r.u32();
        // A section is an id byte, a LEB128 size and that many bytes, so skipping the size lands
        // on the next id. Stopping on a failure keeps the loop from running on without progress.
        if (!size.ok() || !r.skip(*size).ok()) break;
        ends.insert(r.offset());
    }
    return ends;
}

TEST(ReadModule, EveryTruncationIsAnErrorOrAnEarlierModule) {
    for (std::string_view name : {"wasm/reader_imports.wasm", "wasm/as/compute.wasm"}) {
        SCOPED_TRACE(name);
        auto bytes = read_fixture(name);
        auto ends = section_ends(bytes);
        size_t failures = 0;
        // Runs over strict prefixes, from the empty one up to one byte short of the whole file.
        for (size_t len = 0; len < bytes.size(); ++len) {
            auto result = read_module(std::span(bytes).first(len));
            if (result.ok()) {
                // Only a cut between sections leaves a readable module, and then only while no
                // function bodies are missing.
                EXPECT_TRUE(ends.count(len)) << "prefix of " << len << " bytes was accepted";
            } else {
                ++failures;
            }
        }
        // Cuts between sections are few, so well over half of the prefixes must fail. It also
        // catches an empty fixture, for which the loop does nothing and 0 > 0 is false.
        EXPECT_GT(failures, bytes.size() / 2);
    }
}

TEST(ReadModule, RefusesMalformedInput) {
    struct Case { std::string_view what; std::vector<uint8_t> bytes; std::string_view error; };
    // Six bytes long, so after the header it fills bytes 8 to 13 and the next section starts at
    // 14. With a three-byte section in between, the one after that starts at 17.
    const std::vector<uint8_t> fn_type = {0x01, 0x04, 0x01, 0x60, 0x00, 0x00};  // type 0: () -> ()
    // Rows give a part of the expected message. E8 07 decodes to 0x68 + 7 * 128 = 1000, a count
    // that the remaining bytes cannot hold. In "bad value type" the bytes from 8 on are id, size,
    // count, form and parameter count, which puts 0x55 at 13. In "name past end" the length 9 is
    // at 11 and the text starts at 12 with three bytes left.
    const Case cases[] = {
        {"empty", {}, "not a WebAssembly module"},
        {"bad magic", {0x00, 0x61, 0x73, 0x6E, 0x01, 0x00, 0x00, 0x00}, "bad magic"},
        {"bad version", {0x00, 0x61, 0x73, 0x6D, 0x02, 0x00, 0x00, 0x00}, "version 2"},
        {"count past end", module_with({{0x01, 0x02, 0xE8, 0x07}}), "1000 types at byte 10 cannot fit"},
        {"huge count", module_with({{0x02, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}), "4294967295 imports at byte 10"},
        {"over-long section size", module_with({{0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}),
         "LEB128 value longer than 5 bytes at byte 9"},
        {"section size past end", module_with({{0x01, 0x10, 0x00}}), "16 bytes at byte 10 run past the end"},
        {"out of order", module_with({fn_type, {0x03, 0x01, 0x00}, {0x01, 0x01, 0x00}}),
         "type section at byte 17 is out of order"},
        {"repeated", module_with({fn_type, fn_type}), "type section at byte 14 is out of order or repeated"},
        {"unknown section", module_with({{0x0E, 0x00}}), "unknown section id 14 at byte 8"},
        {"recursive type", module_with({{0x01, 0x04, 0x01, 0x4E, 0x00, 0x00}}), "recursive and subtyped"},
        {"bad value type", module_with({{0x01, 0x04, 0x01, 0x60, 0x01, 0x55}}), "unsupported value type 0x55 at byte 13"},
        {"type index out of range", module_with({fn_type, {0x03, 0x02, 0x01, 0x05}}), "type index 5 out of range"},
        {"export of a missing function", module_with({{0x07, 0x05, 0x01, 0x01, 'f', 0x00, 0x00}}),
         "export \"f\" names function 0, which does not exist"},
        {"bodies missing", module_with({fn_type, {0x03, 0x02, 0x01, 0x00}}), "1 functions are declared but 0 bodies"},
        {"section with unread bytes", module_with({{0x01, 0x05, 0x01, 0x60, 0x00, 0x00, 0x00}}), "1 unread bytes"},
        {"name past end", module_with({{0x02, 0x05, 0x01, 0x09, 'a', 'b', 'c'}}), "name at byte 11: 9 bytes at byte 12 run past"},
        {"bad limits flags", module_with({{0x05, 0x03, 0x01, 0x08, 0x01}}), "limits flags 0x08"},
        {"max below min", module_with({{0x05, 0x04, 0x01, 0x01, 0x05, 0x02}}), "maximum 2 is below the minimum 5"},
        {"global init not constant", module_with({{0x06, 0x04, 0x01, 0x7F, 0x00, 0x20}}),
         "opcode 0x20 is not allowed in a constant expression"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = read_module(c.bytes);
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().to_string().find(c.error), std::string::npos) << result.error().to_string();
        // Input that goes beyond the header must name the position of the error; the three header
        // rows are exempt.
        if (c.bytes.size() > 8) {
            EXPECT_NE(result.error().to_string().find("byte"), std::string::npos);
        }
    }
}

TEST(ByteReader, DecodesAndBoundsLeb128) {
    enum class Kind { U32, S32, S33, S64, U64 };
    struct Case { std::string_view what; Kind kind; std::vector<uint8_t> bytes; std::optional<int64_t> value; };
    // Each byte carries 7 bits, lowest first. The fifth byte of a u32 has 4 useful bits, so 0x0F
    // is the largest allowed and 0x1F sets an unused one. In a signed value the spare bits must
    // repeat the sign: 0x78 has bit 3 set and ones above it, while 0x70 has bit 3 clear under ones
    // and is refused. Padding is accepted within the length limit, so 80 00 is zero.
    const Case cases[] = {
        {"u32 max", Kind::U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, int64_t{0xFFFFFFFF}},
        {"u32 padded zero", Kind::U32, {0x80, 0x00}, 0},
        {"u32 unused bits set", Kind::U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, std::nullopt},
        {"u32 six bytes", Kind::U32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
        {"u32 truncated", Kind::U32, {0x80}, std::nullopt},
        {"s32 minus one", Kind::S32, {0x7F}, -1},
        {"s32 min", Kind::S32, {0x80, 0x80, 0x80, 0x80, 0x78}, INT32_MIN},
        {"s32 max", Kind::S32, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}, INT32_MAX},
        {"s32 sign bits disagree", Kind::S32, {0x80, 0x80, 0x80, 0x80, 0x70}, std::nullopt},
        {"s33 empty block type", Kind::S33, {0x40}, -64},
        {"s33 type index", Kind::S33, {0x85, 0x01}, 133},
        {"s64 min", Kind::S64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, INT64_MIN},
        {"s64 max", Kind::S64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, INT64_MAX},
        {"s64 eleven bytes", Kind::S64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
        {"u64 max", Kind::U64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, -1},
        {"u64 out of range", Kind::U64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ByteReader r(c.bytes);
        // Starts as an error, so a kind that assigned nothing could not pass for a decoded value.
        Result<int64_t> got = Error::msg("unset");
        switch (c.kind) {
            case Kind::U32: { auto v = r.u32(); got = v.ok() ? Result<int64_t>(int64_t{*v}) : v.error(); break; }
            case Kind::S32: { auto v = r.s32(); got = v.ok() ? Result<int64_t>(int64_t{*v}) : v.error(); break; }
            case Kind::S33: got = r.s33(); break;
            case Kind::S64: got = r.s64(); break;
            // The u64 maximum does not fit in int64_t and becomes -1 in the cast, which is the
            // value its row expects.
            case Kind::U64: { auto v = r.u64(); got = v.ok() ? Result<int64_t>(static_cast<int64_t>(*v)) : v.error(); break; }
        }
        if (c.value) {
            ASSERT_TRUE(got.ok()) << got.error().to_string();
            EXPECT_EQ(*got, *c.value);
            // The whole encoding must be consumed, or the next field of a module would be read
            // from the wrong place.
            EXPECT_TRUE(r.at_end());
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_NE(got.error().to_string().find("at byte "), std::string::npos) << got.error().to_string();
        }
    }
}

TEST(ByteReader, SubReaderKeepsAbsoluteOffsets) {
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6};
    ByteReader r(bytes);
    EXPECT_OK(r.skip(2));
    // Taking the sub-reader moves the parent past its bytes at once: `r` goes from 2 to 4, whether
    // or not `sub` is read.
    auto sub = TRY_OR_FAIL(r.sub(2));
    EXPECT_EQ(sub.offset(), 2u);
    EXPECT_EQ(TRY_OR_FAIL(sub.u8()), 3);
    EXPECT_EQ(TRY_OR_FAIL(sub.u8()), 4);
    auto past = sub.u8();
    ASSERT_FALSE(past.ok());
    // The sub-reader ends at its own limit, though the parent has two more bytes, and reports
    // position 4 counted from the start of the module rather than 2 within its slice.
    EXPECT_EQ(past.error().to_string(), "unexpected end of module at byte 4");
    EXPECT_EQ(r.offset(), 4u);
    // Two bytes remain after offset 4, so a slice of three is refused.
    EXPECT_FALSE(r.sub(3).ok());
}

}  // namespace
}  // namespace quorvane::wasm
