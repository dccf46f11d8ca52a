/*
 * Checks add_fuel_metering, which rewrites a wasm module so that its code counts its work down in
 * an exported i64 global and traps once the count falls below zero. Fixture modules are rewritten
 * and then judged by read_module or by wabt's command-line tools, which run_tool starts through
 * the shell and which must be installed. Small modules assembled by hand are compared with
 * expected bytes built from reload, charge and write_back. Broken function bodies check the error
 * texts, and a last run with a small budget shows the trap itself.
 */
#include "wasm/fuel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "support/test_support.h"
#include "wasm/module_reader.h"

namespace quorvane::wasm {
namespace {

std::vector<uint8_t> read_fixture(std::string_view name) {
    std::ifstream in(test::fixture(name), std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An ASSERT would need a void function, so a missing fixture is recorded as a failure and the
    // caller goes on with empty bytes.
    EXPECT_FALSE(bytes.empty()) << "fixture " << name << " is missing";
    return bytes;
}

// The stream is flushed and closed when it goes out of scope, so the file is complete before a
// tool opens it.
void write_bytes(const test::fs::path& file, std::span<const uint8_t> bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Run {
    // Stays -1 when popen fails, so a tool that could not be started never passes for a status of
    // 0.
    int status = -1;
    std::string output;
};

// Runs a wabt tool on a module file; the paths are our own temp files, never guest text.
Run run_tool(const std::string& command) {
    Run run;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buf;
    while (size_t n = fread(buf.data(), 1, buf.size(), pipe)) run.output.append(buf.data(), n);
    // pclose waits for the tool and returns its wait status, which is 0 for a normal exit with
    // code 0. The output was read to its end first, so the tool cannot be stuck on a full pipe.
    run.status = pclose(pipe);
    return run;
}

// Each call overwrites the same file in dir, so only the latest module is kept there. The output
// comes back with the status to explain a failure.
Run validate(const test::TempDir& dir, std::span<const uint8_t> bytes) {
    auto file = dir.path() / "module.wasm";
    write_bytes(file, bytes);
    return run_tool("wasm-validate --enable-all '" + file.string() + "'");
}

// Writes the wasm magic and version 1, then the sections exactly as given. They must already carry
// their id and size and be in the order the format asks for.
std::vector<uint8_t> module_with(std::initializer_list<std::vector<uint8_t>> sections) {
    std::vector<uint8_t> out = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    for (const auto& s : sections) out.insert(out.end(), s.begin(), s.end());
    return out;
}

// A module of one () -> () function with the given body (locals included).
std::vector<uint8_t> module_with_body(std::vector<uint8_t> body) {
    // The section holds a function count, the body size and the body, hence size + 2: a body of 3
    // bytes gives 5 and 3. Both sizes are single LEB128 bytes, which holds for bodies of up to 125
    // bytes. The body itself starts at byte 22 of the module, after 8 header bytes, 6 for the type
    // section, 4 for the function section and 4 here.
    std::vector<uint8_t> code = {0x0A, static_cast<uint8_t>(body.size() + 2), 0x01, static_cast<uint8_t>(body.size())};
    code.insert(code.end(), body.begin(), body.end());
    return module_with({{0x01, 0x04, 0x01, 0x60, 0x00, 0x00}, {0x03, 0x02, 0x01, 0x00}, code});
}

// Both tests that loop over this list need modules that validate before they are rewritten and do
// not yet export the counter.
const std::string_view rewritten_fixtures[] = {
    "wasm/fuel_bare.wasm",     "wasm/fuel_control.wasm",  "wasm/fuel_features.wasm",
    "wasm/fuel_eh.wasm",       "wasm/reader_imports.wasm", "wasm/reader_memory.wasm",
    "wasm/reader_memory64.wasm", "wasm/reader_tag.wasm",  "wasm/as/compute.wasm",
    "wasm/as/compute_imported_memory.wasm",
};

TEST(AddFuelMetering, OutputOfEveryFixtureValidates) {
    test::TempDir dir;
    for (auto name : rewritten_fixtures) {
        SCOPED_TRACE(name);
        auto original = read_fixture(name);
        // Checked first, so that a failure after the rewrite can be put down to the rewrite.
        ASSERT_EQ(validate(dir, original).status, 0) << "the fixture itself does not validate";
        auto metered = TRY_OR_FAIL(add_fuel_metering(original));
        EXPECT_GT(metered.size(), original.size());
        auto run = validate(dir, metered);
        EXPECT_EQ(run.status, 0) << run.output;
    }
}

TEST(AddFuelMetering, AppendsTheCounterAndItsExport) {
    for (auto name : rewritten_fixtures) {
        SCOPED_TRACE(name);
        auto original = read_fixture(name);
        auto before = TRY_OR_FAIL(read_module(original));
        auto after = TRY_OR_FAIL(read_module(TRY_OR_FAIL(add_fuel_metering(original))));
        // globals lists the module's own globals without the imported ones, so the appended
        // counter is its last element.
        ASSERT_EQ(after.globals.size(), before.globals.size() + 1);
        EXPECT_EQ(after.globals.back(), (GlobalType{ValType::I64, true}));
        const Export* fuel = after.find_export(fuel_export_name);
        ASSERT_NE(fuel, nullptr);
        EXPECT_EQ(fuel->kind, ExternKind::Global);
        // Wasm numbers imported globals before defined ones. With 2 imported and 3 defined, the
        // counter gets index 5 and no existing index changes.
        EXPECT_EQ(fuel->index, before.imported_globals + before.globals.size());
        EXPECT_EQ(fuel->global, (GlobalType{ValType::I64, true}));
        // Nothing else the linker looks at moves.
        ASSERT_EQ(after.exports.size(), before.exports.size() + 1);
        // The loop stops at the old count because the counter's export comes after the existing
        // ones, which keep their places.
        for (size_t i = 0; i < before.exports.size(); ++i) {
            EXPECT_EQ(after.exports[i].name, before.exports[i].name);
            EXPECT_EQ(after.exports[i].index, before.exports[i].index);
            EXPECT_EQ(after.exports[i].func, before.exports[i].func);
        }
        EXPECT_EQ(after.imports.size(), before.imports.size());
        EXPECT_EQ(after.types, before.types);
        EXPECT_EQ(after.function_types, before.function_types);
        EXPECT_EQ(after.start, before.start);
        EXPECT_EQ(after.data.size(), before.data.size());
    }
}

TEST(AddFuelMetering, ReportsWhetherBytesAreMetered) {
    auto original = read_fixture("wasm/fuel_control.wasm");
    auto metered = TRY_OR_FAIL(add_fuel_metering(original));
    EXPECT_FALSE(has_fuel_metering(original));
    EXPECT_TRUE(has_fuel_metering(metered));
    // The first 20 bytes are a broken module, and the answer for that is a plain false.
    EXPECT_FALSE(has_fuel_metering(std::span(metered).first(20)));

    // A second rewrite would export the same name twice, which wasm forbids, so it is refused with
    // an error.
    auto twice = add_fuel_metering(metered);
    ASSERT_FALSE(twice.ok());
    EXPECT_NE(twice.error().to_string().find("already exports \"__quorvane_fuel\""), std::string::npos);
}

// The charge of `cost` on the function's copy of the counter (global 0) in local `copy`.
std::vector<uint8_t> charge(uint8_t cost, uint8_t copy) {
    // Subtracts cost from the local and keeps the result there. If it is below zero, the value is
    // stored in the global and the code reaches unreachable; a charge of 2 with 2 left gives 0 and
    // goes on. cost is one byte of signed LEB128, so it must be at most 63: 64 would be read as
    // -64.
    return {0x20, copy, 0x42, cost, 0x7D, 0x22, copy, 0x42, 0x00, 0x53, 0x04, 0x40, 0x20, copy, 0x24, 0x00, 0x00, 0x0B};
}
// The copy taken from the counter, and given back to it.
std::vector<uint8_t> reload(uint8_t copy) { return {0x23, 0x00, 0x21, copy}; }
// Charges change just the local, so this store at the function's end is what lets the global show
// the work done.
std::vector<uint8_t> write_back(uint8_t copy) { return {0x20, copy, 0x24, 0x00}; }

TEST(AddFuelMetering, CreatesMissingSectionsAndKeepsOtherBytes) {
    // type, function, a custom section "abc", then code: (func (loop (br 0)))
    auto original = module_with({{0x01, 0x04, 0x01, 0x60, 0x00, 0x00},
                                 {0x03, 0x02, 0x01, 0x00},
                                 {0x00, 0x04, 0x03, 'a', 'b', 'c'},
                                 {0x0A, 0x09, 0x01, 0x07, 0x00, 0x03, 0x40, 0x0C, 0x00, 0x0B, 0x0B}});
    // The size 0x0F counts 15 bytes: the global count, two bytes of type, the i64.const opcode,
    // ten bytes of value and the end.
    std::vector<uint8_t> global = {0x06, 0x0F, 0x01, 0x7E, 0x01, 0x42};
    // Nine bytes of seven one-bits give 63 ones, and the 0x00 after them clears the sign, which
    // makes INT64_MAX.
    for (int i = 0; i < 9; ++i) global.push_back(0xFF);
    global.insert(global.end(), {0x00, 0x0B});
    // 0x13 is 19 bytes: the export count, the name's length, its 15 characters, the kind and the
    // index.
    std::vector<uint8_t> exports = {0x07, 0x13, 0x01, 0x0F};
    exports.insert(exports.end(), fuel_export_name.begin(), fuel_export_name.end());
    exports.insert(exports.end(), {0x03, 0x00});
    // The function's top level is the loop and the final end; the loop body is br and its end.
    // The one local, an i64, is the counter's copy.
    std::vector<uint8_t> body = {0x01, 0x01, 0x7E};
    auto append = [&](std::vector<uint8_t> bytes) { body.insert(body.end(), bytes.begin(), bytes.end()); };
    append(reload(0));
    append(charge(2, 0));
    append({0x03, 0x40});
    // This charge stands inside the loop, where br 0 jumps back to, so it is paid on each pass.
    // The charge before the loop is paid once per call.
    append(charge(2, 0));
    append({0x0C, 0x00, 0x0B});
    append(write_back(0));
    append({0x0B});
    std::vector<uint8_t> code = {0x0A, static_cast<uint8_t>(body.size() + 2), 0x01, static_cast<uint8_t>(body.size())};
    code.insert(code.end(), body.begin(), body.end());
    // Wasm fixes the order of the known sections, so the new global and export sections go ahead
    // of the code. The custom section stays where it was, byte for byte.
    auto expected = module_with({{0x01, 0x04, 0x01, 0x60, 0x00, 0x00},
                                 {0x03, 0x02, 0x01, 0x00},
                                 {0x00, 0x04, 0x03, 'a', 'b', 'c'},
                                 global, exports, code});
    EXPECT_EQ(TRY_OR_FAIL(add_fuel_metering(original)), expected);

    // Without a code section the new sections still go in order, at the end.
    auto types_only = module_with({{0x01, 0x04, 0x01, 0x60, 0x00, 0x00}});
    auto metered = TRY_OR_FAIL(add_fuel_metering(types_only));
    auto info = TRY_OR_FAIL(read_module(metered));
    EXPECT_EQ(info.globals.size(), 1u);
    EXPECT_NE(info.find_export(fuel_export_name), nullptr);
}

TEST(AddFuelMetering, ChargesNestedLoopsSeparately) {
    // (func (local i32) block; loop; loop; br 1; end; nop; end; end)
    auto original = module_with_body({0x01, 0x01, 0x7F, 0x02, 0x40, 0x03, 0x40, 0x03, 0x40, 0x0C, 0x01, 0x0B,
                                      0x01, 0x0B, 0x0B, 0x0B});
    auto metered = TRY_OR_FAIL(add_fuel_metering(original));
    std::vector<uint8_t> body = {0x02, 0x01, 0x7F, 0x01, 0x7E};  // the i32, then the counter's copy
    auto append = [&](std::vector<uint8_t> bytes) { body.insert(body.end(), bytes.begin(), bytes.end()); };
    // The function's own i32 is local 0, so the copy becomes local 1. Adding it after the existing
    // locals leaves their indices in the body valid.
    append(reload(1));
    append(charge(4, 1));  // block, loop, the block's end, the function's end
    append({0x02, 0x40, 0x03, 0x40});
    append(charge(3, 1));  // loop, nop, end: the inner loop's own body is not counted here
    append({0x03, 0x40});
    append(charge(2, 1));  // br, end
    // The inner loop's br 1 targets the outer loop, so each jump pays the outer loop's charge of 3
    // again.
    append({0x0C, 0x01, 0x0B, 0x01, 0x0B, 0x0B});
    append(write_back(1));
    append({0x0B});
    EXPECT_OK(read_module(metered));
    // The code section is the last one, so the body is the module's tail.
    ASSERT_GE(metered.size(), body.size());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), metered.end() - static_cast<std::ptrdiff_t>(body.size())));
}

TEST(AddFuelMetering, ReencodesSizesAndIndicesThatGrow) {
    // 130 globals put the counter at index 130, and 300 nops make the charge 301: both take two
    // LEB128 bytes, and the body, its size and the section size all cross a byte boundary.
    std::vector<uint8_t> globals = {0x06, 0x00, 0x82, 0x01};
    for (int i = 0; i < 130; ++i) globals.insert(globals.end(), {0x7F, 0x00, 0x41, 0x00, 0x0B});
    // Taken while the size is still a one-byte placeholder, so id and placeholder are subtracted:
    // 2 count bytes and 130 globals of 5 bytes make 652.
    uint32_t globals_size = static_cast<uint32_t>(globals.size() - 2);
    globals[1] = static_cast<uint8_t>(0x80 | (globals_size & 0x7F));
    // 652 is 5 * 128 + 12, so the size becomes 0x8C 0x05 and needs this second byte.
    globals.insert(globals.begin() + 2, static_cast<uint8_t>(globals_size >> 7));
    std::vector<uint8_t> body = {0x00};
    body.insert(body.end(), 300, 0x01);
    body.push_back(0x0B);
    std::vector<uint8_t> code = {0x0A};
    // One byte of function count, two of body size and the 302 bytes of body make 305.
    uint32_t payload = static_cast<uint32_t>(1 + 2 + body.size());
    code.insert(code.end(), {static_cast<uint8_t>(0x80 | (payload & 0x7F)), static_cast<uint8_t>(payload >> 7), 0x01,
                             static_cast<uint8_t>(0x80 | (body.size() & 0x7F)), static_cast<uint8_t>(body.size() >> 7)});
    code.insert(code.end(), body.begin(), body.end());
    auto original = module_with({{0x01, 0x04, 0x01, 0x60, 0x00, 0x00}, {0x03, 0x02, 0x01, 0x00}, globals, code});
    test::TempDir dir;
    ASSERT_EQ(validate(dir, original).status, 0);
    auto metered = TRY_OR_FAIL(add_fuel_metering(original));
    auto run = validate(dir, metered);
    EXPECT_EQ(run.status, 0) << run.output;
    auto info = TRY_OR_FAIL(read_module(metered));
    // There are no imported globals and the module's own take 0 to 129.
    EXPECT_EQ(info.find_export(fuel_export_name)->index, 130u);
    // Loads global 130 into the copy and begins the charge. 301 is 2 * 128 + 45, encoded as 0xAD
    // 0x02.
    const std::vector<uint8_t> charge_start = {0x23, 0x82, 0x01, 0x21, 0x00, 0x20, 0x00, 0x42, 0xAD, 0x02, 0x7D};
    EXPECT_NE(std::search(metered.begin(), metered.end(), charge_start.begin(), charge_start.end()), metered.end());
}

// The body starts at byte 22 with its local count, so the first opcode is at 23 and its operand at
// 24. For prefixed opcodes the position is that of the prefix, and the number is the decoded one:
// 0xAC 0x02 gives 300.
TEST(AddFuelMetering, RefusesWhatItCannotDecode) {
    struct Case { std::string_view what; std::vector<uint8_t> body; std::string_view error; };
    const Case cases[] = {
        {"unknown opcode", {0x00, 0xFF, 0x0B}, "unknown opcode 0xff at byte 23"},
        {"unknown 0xfc", {0x00, 0xFC, 0x63, 0x0B}, "unknown opcode 0xfc 99 at byte 23"},
        {"unknown 0xfd", {0x00, 0xFD, 0xAC, 0x02, 0x0B}, "unknown opcode 0xfd 300 at byte 23"},
        {"simd gap", {0x00, 0xFD, 0x9A, 0x01, 0x0B}, "unknown opcode 0xfd 154 at byte 23"},
        {"unknown 0xfe", {0x00, 0xFE, 0x05, 0x0B}, "unknown opcode 0xfe 5 at byte 23"},
        {"typed function call", {0x00, 0x14, 0x00, 0x0B}, "unknown opcode 0x14 at byte 23"},
        {"missing end", {0x00, 0x01}, "function body ends without its final end"},
        {"bytes after end", {0x00, 0x0B, 0x01}, "1 bytes follow the end of the function body"},
        {"truncated immediate", {0x00, 0x41, 0x80}, "unexpected end of module at byte 25"},
        {"br_table past end", {0x00, 0x0E, 0x7F, 0x0B}, "127 br_table labels at byte 24 cannot fit"},
        {"bad block type", {0x00, 0x02, 0x60, 0x0B, 0x0B}, "unsupported block type at byte 24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = add_fuel_metering(module_with_body(c.body));
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().to_string().find(c.error), std::string::npos) << result.error().to_string();
        // The error also has to say which section it arose in, not just the byte.
        EXPECT_NE(result.error().to_string().find("code section"), std::string::npos) << result.error().to_string();
    }
    auto not_a_module = add_fuel_metering(std::vector<uint8_t>{1, 2, 3});
    EXPECT_FALSE(not_a_module.ok());
}

// The counter starts at INT64_MAX, encoded in ten bytes; a padded encoding of a small budget
// has the same length, so a test can swap it in without moving any other byte.
std::vector<uint8_t> with_budget(std::vector<uint8_t> metered, uint8_t budget) {
    // The type and opcode bytes around the value make the match specific to the counter's
    // definition.
    std::vector<uint8_t> start = {0x7E, 0x01, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x0B};
    auto at = std::search(metered.begin(), metered.end(), start.begin(), start.end());
    EXPECT_NE(at, metered.end());
    // EXPECT_NE does not return, so this keeps the copy below from writing past the end.
    if (at == metered.end()) return metered;
    // budget must be below 128, as its top bit becomes the LEB128 continuation bit. For 20 the
    // bytes are 0x94, eight times 0x80 and 0x00: ten, like the value they replace.
    std::vector<uint8_t> small = {0x7E, 0x01, 0x42, static_cast<uint8_t>(0x80 | budget), 0x80, 0x80, 0x80,
                                  0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x0B};
    std::copy(small.begin(), small.end(), at);
    return metered;
}

TEST(AddFuelMetering, MeteredModuleRunsAndTrapsWhenTheBudgetIsGone) {
    test::TempDir dir;
    auto original = read_fixture("wasm/fuel_control.wasm");
    auto metered = TRY_OR_FAIL(add_fuel_metering(original));
    auto interp = [&](std::span<const uint8_t> bytes) {
        auto file = dir.path() / "run.wasm";
        write_bytes(file, bytes);
        return run_tool("wasm-interp --enable-all --dummy-import-func --run-all-exports '" + file.string() + "'");
    };
    auto plain = interp(original);
    ASSERT_EQ(plain.status, 0) << plain.output;
    // Makes sure the line exists in a normal run; otherwise its absence from the starved run would
    // prove nothing.
    ASSERT_NE(plain.output.find("start_here() => i32:"), std::string::npos) << plain.output;
    auto full = interp(metered);
    EXPECT_EQ(full.status, 0) << full.output;
    // With the full budget, metering must not change any result or anything else the tool prints.
    EXPECT_EQ(full.output, plain.output);

    // 20 units run out before start_here returns, so the tool reports the unreachable trap and
    // prints no result for it.
    auto starved = interp(with_budget(metered, 20));
    EXPECT_NE(starved.output.find("unreachable"), std::string::npos) << starved.output;
    EXPECT_EQ(starved.output.find("start_here() => i32:"), std::string::npos) << starved.output;
}

}  // namespace
}  // namespace quorvane::wasm
