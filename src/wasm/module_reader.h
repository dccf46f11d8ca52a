#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

// Our own reader of a module's binary sections: what the linker needs to check imports and
// type exports before V8 sees the bytes. It never trusts the input: every length and count is
// bounds-checked against the bytes that remain.
namespace quorvane::wasm {

enum class ValType : uint8_t {
    I32 = 0x7F, I64 = 0x7E, F32 = 0x7D, F64 = 0x7C, V128 = 0x7B, FuncRef = 0x70, ExternRef = 0x6F,
};
std::string_view val_type_name(ValType);  // "i32", "funcref", …

struct FuncType {
    std::vector<ValType> params;
    std::vector<ValType> results;
    bool operator==(const FuncType&) const = default;
    std::string to_string() const;  // "(i32, i64) -> f32", "() -> ()"
};

enum class ExternKind : uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3, Tag = 4 };
std::string_view extern_kind_name(ExternKind);  // "function", "table", "memory", "global", "tag"

// The name of a section id as errors use it: "type", "import", … "custom".
std::string_view section_name(uint8_t id);
// Where a known section stands in a module, from 1 for the type section up; the tag and data
// count sections sit between the first ones. -1 for the custom section, which may stand
// anywhere, and for unknown ids.
int section_rank(uint8_t id);

struct Limits {
    uint64_t min = 0;
    std::optional<uint64_t> max;
    bool shared = false;
    bool is64 = false;
};

struct GlobalType {
    ValType type = ValType::I32;
    bool is_mutable = false;
    bool operator==(const GlobalType&) const = default;
};

struct Import {
    std::string module;
    std::string name;
    ExternKind kind = ExternKind::Func;
    FuncType func;        // kind Func: the resolved signature; kind Tag: the tag's parameters
    Limits limits;        // kind Memory or Table
    ValType table_elem = ValType::FuncRef;  // kind Table
    GlobalType global;    // kind Global
};

struct Export {
    std::string name;
    ExternKind kind = ExternKind::Func;
    uint32_t index = 0;   // in the kind's index space (imports first)
    FuncType func;        // kind Func: the resolved signature
    GlobalType global;    // kind Global
};

struct DataSegment {
    bool active = false;
    uint32_t memory = 0;
    // The start address of an active segment whose offset is a constant; empty when the offset
    // comes from a global.
    std::optional<uint64_t> offset;
    uint64_t size = 0;
};

struct ModuleInfo {
    std::vector<FuncType> types;
    std::vector<Import> imports;
    std::vector<Export> exports;
    std::vector<uint32_t> function_types;   // type index of each defined function
    std::vector<Limits> memories;           // defined memories
    std::vector<GlobalType> globals;        // defined globals
    std::vector<DataSegment> data;
    uint32_t imported_functions = 0;
    uint32_t imported_globals = 0;
    uint32_t imported_memories = 0;
    uint32_t imported_tables = 0;
    uint32_t defined_tables = 0;
    std::optional<uint32_t> start;

    const Export* find_export(std::string_view name) const;
    // The signature of a function index (imports first); empty when out of range.
    std::optional<FuncType> function_type(uint32_t function_index) const;
};

// A bounds-checked cursor over module bytes, shared by the reader and the fuel rewriter.
// Offsets in its errors are from the start of the module. LEB128 values longer than their
// type allows, or with unused bits that disagree with the value, are refused.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : m_bytes(bytes), m_end(bytes.size()) {}

    size_t offset() const { return m_pos; }
    size_t remaining() const { return m_end - m_pos; }
    bool at_end() const { return m_pos == m_end; }

    Result<uint8_t> u8();
    Result<uint32_t> u32();
    Result<uint64_t> u64();
    Result<int32_t> s32();
    Result<int64_t> s33();
    Result<int64_t> s64();
    Result<std::span<const uint8_t>> bytes(uint64_t count);
    Result<void> skip(uint64_t count);
    Result<std::string> name();
    // A vector length whose entries take at least `min_entry_bytes` each and of which at most
    // `max_count` are allowed; checked before the caller allocates anything.
    Result<uint32_t> count(std::string_view what, uint64_t min_entry_bytes, uint64_t max_count);
    // A reader of the next `size` bytes; this one moves past them.
    Result<ByteReader> sub(uint64_t size);

private:
    Result<uint64_t> leb(unsigned bits, bool is_signed);
    std::span<const uint8_t> m_bytes;  // the whole module, so offsets stay absolute
    size_t m_pos = 0;
    size_t m_end = 0;
};

// Reads the type, import, function, table, memory, tag, global, export, start, data count and
// data sections, and counts the function bodies; element, custom and code contents are skipped
// by their length. Errors name the section and the offset.
Result<ModuleInfo> read_module(std::span<const uint8_t> bytes);

}  // namespace quorvane::wasm
