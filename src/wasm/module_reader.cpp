/*
 * Decodes a WebAssembly binary into a ModuleInfo, giving up at the first malformed byte.
 * read_module checks the header, then walks the sections, handing each body to one Reader as a
 * ByteReader confined to that section. The Reader appends to the ModuleInfo and keeps side tables
 * for lookups by index, so sections have to arrive in rank order: exports and data segments are
 * checked against index spaces that earlier sections filled. Counts that span sections are
 * compared at the end, in finish. ByteReader does the bounds checks and LEB128 decoding on which
 * the other code rests.
 */
#include "wasm/module_reader.h"
#include "core/bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace quorvane::wasm {

namespace {

// Caps on what a module may declare; V8 refuses larger modules anyway, and these keep a hostile
// count from sizing an allocation before the bytes behind it have been seen.
constexpr uint64_t max_types = 1'000'000;
constexpr uint64_t max_params_per_type = 1'000;
constexpr uint64_t max_results_per_type = 1'000;
constexpr uint64_t max_imports = 100'000;
constexpr uint64_t max_functions = 1'000'000;
constexpr uint64_t max_tables = 100'000;
constexpr uint64_t max_memories = 100;
constexpr uint64_t max_globals = 1'000'000;
constexpr uint64_t max_tags = 1'000'000;
constexpr uint64_t max_exports = 100'000;
constexpr uint64_t max_data_segments = 100'000;
// Limits the operand stack of read_const_expr, whose length otherwise depends only on how many
// constants the input pushes. A depth of exactly 64 is accepted.
constexpr uint64_t max_const_expr_depth = 64;

// The first four bytes are the magic number and the last four the version. read_module compares
// the halves separately so that each gets its own error.
constexpr std::array<uint8_t, 8> module_header = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};

// These ids are the bytes found in the file, not the order of the sections; section_rank gives the
// order. section_name indexes its table by the same numbers.
constexpr uint8_t section_custom = 0;
constexpr uint8_t section_type = 1;
constexpr uint8_t section_import = 2;
constexpr uint8_t section_function = 3;
constexpr uint8_t section_table = 4;
constexpr uint8_t section_memory = 5;
constexpr uint8_t section_global = 6;
constexpr uint8_t section_export = 7;
constexpr uint8_t section_start = 8;
constexpr uint8_t section_element = 9;
constexpr uint8_t section_code = 10;
constexpr uint8_t section_data = 11;
constexpr uint8_t section_data_count = 12;
constexpr uint8_t section_tag = 13;

// The accepted bytes are exactly the enumerators of ValType, which is what makes the cast valid. A
// type added to the enum has to be added here and in val_type_name too. The offset is taken before
// the read so the error points at the offending byte.
Result<ValType> read_val_type(ByteReader& r) {
    size_t at = r.offset();
    uint8_t b = TRY(r.u8());
    switch (b) {
        case 0x7F: case 0x7E: case 0x7D: case 0x7C: case 0x7B: case 0x70: case 0x6F:
            return static_cast<ValType>(b);
        default:
            return Error::msg("unsupported value type 0x{:02x} at byte {}", b, at);
    }
}

Result<ValType> read_ref_type(ByteReader& r) {
    size_t at = r.offset();
    ValType t = TRY(read_val_type(r));
    if (t != ValType::FuncRef && t != ValType::ExternRef)
        return Error::msg("table element type {} is not a reference type at byte {}", val_type_name(t), at);
    return t;
}

// The flags byte is a bit set: 0x01 says a maximum follows, 0x02 marks shared and 0x04 selects
// 64-bit bounds. So 0x05 means 64-bit with a maximum. Tables may not be shared, hence the extra
// test when is_memory is false.
Result<Limits> read_limits(ByteReader& r, bool is_memory) {
    size_t at = r.offset();
    uint8_t flags = TRY(r.u8());
    if (flags > 7 || (!is_memory && (flags & 0x02)))
        return Error::msg("unsupported limits flags 0x{:02x} at byte {}", flags, at);
    Limits limits;
    limits.shared = flags & 0x02;
    limits.is64 = flags & 0x04;
    // Reads limits.is64, so it may be called only after the flags are decoded. A 32-bit bound goes
    // through u32, which refuses a value above 32 bits instead of cutting it.
    auto read_bound = [&]() -> Result<uint64_t> {
        if (limits.is64) return r.u64();
        return uint64_t{TRY(r.u32())};
    };
    limits.min = TRY(read_bound());
    if (flags & 0x01) {
        limits.max = TRY(read_bound());
        if (*limits.max < limits.min)
            return Error::msg("limits maximum {} is below the minimum {} at byte {}", *limits.max, limits.min, at);
    }
    return limits;
}

Result<GlobalType> read_global_type(ByteReader& r) {
    GlobalType g;
    g.type = TRY(read_val_type(r));
    size_t at = r.offset();
    uint8_t mut = TRY(r.u8());
    if (mut > 1) return Error::msg("invalid global mutability 0x{:02x} at byte {}", mut, at);
    g.is_mutable = mut == 1;
    return g;
}

// A constant expression, decoded up to its `end`. Integer arithmetic over constants is folded
// so a data segment's start address is known; anything read from a global is not.
Result<std::optional<int64_t>> read_const_expr(ByteReader& r) {
    // Each entry is one operand, and an empty entry is an operand of unknown value. Unknown
    // operands still have to be pushed, or the depth checks and the pairing of operands in later
    // arithmetic would go wrong.
    std::vector<std::optional<int64_t>> stack;
    while (true) {
        size_t at = r.offset();
        uint8_t op = TRY(r.u8());
        switch (op) {
            case 0x0B:  // end
                if (stack.size() != 1) return std::optional<int64_t>{};
                return stack.back();
            case 0x41: stack.push_back(int64_t{TRY(r.s32())}); break;
            case 0x42: stack.push_back(TRY(r.s64())); break;
            // Float constants are stored as raw bytes, 4 for f32 and 8 for f64, not as LEB128.
            // Their value is of no use for an address, so only the width matters.
            case 0x43: TRY(r.skip(4)); stack.push_back(std::nullopt); break;
            case 0x44: TRY(r.skip(8)); stack.push_back(std::nullopt); break;
            case 0x23: TRY(r.u32()); stack.push_back(std::nullopt); break;  // global.get
            // The heap type after ref.null is a signed 33-bit LEB128, so it is read with s33
            // although its value is dropped.
            case 0xD0: TRY(r.s33()); stack.push_back(std::nullopt); break;  // ref.null
            case 0xD2: TRY(r.u32()); stack.push_back(std::nullopt); break;  // ref.func
            case 0xFD: {
                // 0xFD is a prefix, and the real opcode follows as a LEB128 number. Number 12 is
                // v128.const, which carries 16 literal bytes.
                uint32_t sub = TRY(r.u32());
                if (sub != 12) return Error::msg("opcode 0xfd {} is not constant at byte {}", sub, at);
                TRY(r.skip(16));
                stack.push_back(std::nullopt);
                break;
            }
            case 0x6A: case 0x6B: case 0x6C:    // i32.add, sub, mul
            case 0x7C: case 0x7D: case 0x7E: {  // i64.add, sub, mul
                if (stack.size() < 2) return Error::msg("constant expression underflows its stack at byte {}", at);
                // The right operand is on top. It is popped, while the left one stays in place to
                // be overwritten by the result: pushing 10, then 3, then subtracting gives a = 10,
                // b = 3 and leaves 7.
                auto b = stack.back();
                stack.pop_back();
                auto a = stack.back();
                std::optional<int64_t> v;
                if (a && b) {
                    bool wide = op >= 0x7C;
                    // The arithmetic is done unsigned because wasm integers wrap, whereas signed
                    // overflow is undefined in C++.
                    uint64_t x = static_cast<uint64_t>(*a), y = static_cast<uint64_t>(*b);
                    uint64_t res = (op == 0x6A || op == 0x7C) ? x + y : (op == 0x6B || op == 0x7D) ? x - y : x * y;
                    // An i32 result keeps its low 32 bits and is sign-extended again, so entries
                    // have the same form as those pushed by i32.const. For example 2147483647 + 1
                    // gives 0x80000000, which is stored as -2147483648.
                    v = wide ? static_cast<int64_t>(res) : int64_t{static_cast<int32_t>(static_cast<uint32_t>(res))};
                }
                stack.back() = v;
                break;
            }
            default:
                return Error::msg("opcode 0x{:02x} is not allowed in a constant expression at byte {}", op, at);
        }
        if (stack.size() > max_const_expr_depth)
            return Error::msg("constant expression deeper than {} at byte {}", max_const_expr_depth, at);
    }
}

// Reads one function signature: the form byte 0x60, then the parameter list and the result list,
// each with its own count.
Result<FuncType> read_func_type(ByteReader& r) {
    size_t at = r.offset();
    uint8_t form = TRY(r.u8());
    // These forms belong to the garbage collection type system. They are told apart from unknown
    // bytes only to give a more useful message.
    if (form == 0x4E || form == 0x4F || form == 0x50)
        return Error::msg("recursive and subtyped type definitions are not supported (form 0x{:02x} at byte {})", form, at);
    if (form != 0x60) return Error::msg("unknown type form 0x{:02x} at byte {}", form, at);
    FuncType f;
    // A value type takes one byte here, so a count larger than the bytes left is refused before
    // reserve sees it. The same holds for the results.
    uint32_t params = TRY(r.count("parameters", 1, max_params_per_type));
    f.params.reserve(params);
    for (uint32_t i = 0; i < params; ++i) f.params.push_back(TRY(read_val_type(r)));
    uint32_t results = TRY(r.count("results", 1, max_results_per_type));
    f.results.reserve(results);
    for (uint32_t i = 0; i < results; ++i) f.results.push_back(TRY(read_val_type(r)));
    return f;
}

// Gathers the contents of one module into a ModuleInfo owned by the caller, which has to outlive
// this object. It does not check the order of sections itself; read_module does, and the index
// lookups below rely on it. Use a new instance for each module, since the side tables only grow.
class Reader {
public:
    explicit Reader(ModuleInfo& info) : m_info(info) {}

    // The reader passed in ends where the section ends, so no handler can run into the next
    // section. Handlers should consume the whole body, because read_module refuses leftover bytes.
    Result<void> section(uint8_t id, ByteReader& r) {
        switch (id) {
            case section_type: return types(r);
            case section_import: return imports(r);
            case section_function: return functions(r);
            case section_table: return tables(r);
            case section_memory: return memories(r);
            case section_tag: return tags(r);
            case section_global: return globals(r);
            case section_export: return exports(r);
            case section_start: return start(r);
            // Kept only for finish, because the data section that it describes comes later and may
            // be absent.
            case section_data_count: m_data_count = TRY(r.u32()); return ok();
            case section_code: return code(r);
            case section_data: return data(r);
            // Skipping to the end also satisfies the caller's test for unread bytes. Unknown ids
            // do not arrive here, as read_module rejects them first.
            default: return r.skip(r.remaining());  // custom and element sections
        }
    }

    // Call once after the last section. These comparisons cannot be made inside a handler, because
    // a section that is absent has no handler call: three declared functions with no code section
    // show up only here, as 3 against 0. A module with neither section passes with 0 on both
    // sides.
    Result<void> finish(size_t module_end) {
        if (m_code_count.value_or(0) != m_info.function_types.size())
            return Error::msg("{} functions are declared but {} bodies are present when the module ends at byte {}",
                              m_info.function_types.size(), m_code_count.value_or(0), module_end);
        if (m_data_count && *m_data_count != m_info.data.size())
            return Error::msg("the data count section says {} segments but {} are present when the module ends "
                              "at byte {}", *m_data_count, m_info.data.size(), module_end);
        return ok();
    }

private:
    Result<void> types(ByteReader& r) {
        // The smallest type is three bytes: the form, an empty parameter count and an empty result
        // count.
        uint32_t n = TRY(r.count("types", 3, max_types));
        m_info.types.reserve(n);
        for (uint32_t i = 0; i < n; ++i) m_info.types.push_back(TRY_CTX(read_func_type(r), "type {}", i));
        return ok();
    }

    // Reads an index and checks it against the types read so far, which lets callers index
    // m_info.types directly. A module with no type section has no valid index.
    Result<uint32_t> type_index(ByteReader& r) {
        size_t at = r.offset();
        uint32_t t = TRY(r.u32());
        if (t >= m_info.types.size())
            return Error::msg("type index {} out of range ({} types) at byte {}", t, m_info.types.size(), at);
        return t;
    }

    Result<void> imports(ByteReader& r) {
        // The smallest import is four bytes: two empty names, the kind and one byte of
        // description.
        uint32_t n = TRY(r.count("imports", 4, max_imports));
        m_info.imports.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            Import imp;
            imp.module = TRY(r.name());
            imp.name = TRY(r.name());
            size_t at = r.offset();
            uint8_t kind = TRY(r.u8());
            switch (kind) {
                case 0:
                    // The signature is copied out of the type list, so an import can be used
                    // without it. The second copy, in m_imported_function_types, is indexed by
                    // function number, which differs from the position in imports when other kinds
                    // lie between.
                    imp.func = m_info.types[TRY(type_index(r))];
                    m_imported_function_types.push_back(imp.func);
                    ++m_info.imported_functions;
                    break;
                case 1:
                    imp.table_elem = TRY(read_ref_type(r));
                    imp.limits = TRY(read_limits(r, false));
                    ++m_info.imported_tables;
                    break;
                case 2:
                    imp.limits = TRY(read_limits(r, true));
                    // Imported memories take the first indexes, and since imports are read before
                    // the memory section, appending here keeps this list in index order. The same
                    // reasoning covers m_global_types below.
                    m_memory_is64.push_back(imp.limits.is64);
                    ++m_info.imported_memories;
                    break;
                case 3:
                    imp.global = TRY(read_global_type(r));
                    m_global_types.push_back(imp.global);
                    ++m_info.imported_globals;
                    break;
                case 4: {
                    size_t attr_at = r.offset();
                    if (uint8_t attr = TRY(r.u8()); attr != 0)
                        return Error::msg("unknown tag attribute 0x{:02x} at byte {}", attr, attr_at);
                    imp.func = m_info.types[TRY(type_index(r))];
                    ++m_imported_tags;
                    break;
                }
                default:
                    return Error::msg("unknown import kind 0x{:02x} of \"{}\".\"{}\" at byte {}", kind, imp.module,
                                      imp.name, at);
            }
            // The switch has already returned for anything above 4, so the byte matches an
            // enumerator of ExternKind.
            imp.kind = static_cast<ExternKind>(kind);
            m_info.imports.push_back(std::move(imp));
        }
        return ok();
    }

    // Stores type indexes rather than signatures. They are range-checked here, so function_type
    // can follow them without a further test.
    Result<void> functions(ByteReader& r) {
        uint32_t n = TRY(r.count("functions", 1, max_functions));
        m_info.function_types.reserve(n);
        for (uint32_t i = 0; i < n; ++i) m_info.function_types.push_back(TRY(type_index(r)));
        return ok();
    }

    Result<void> tables(ByteReader& r) {
        uint32_t n = TRY(r.count("tables", 2, max_tables));
        for (uint32_t i = 0; i < n; ++i) {
            // Defined tables are decoded to validate them and move the cursor, but only their
            // number is kept, for the export index check.
            TRY(read_ref_type(r));
            TRY(read_limits(r, false));
        }
        m_info.defined_tables = n;
        return ok();
    }

    Result<void> memories(ByteReader& r) {
        uint32_t n = TRY(r.count("memories", 2, max_memories));
        m_info.memories.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            m_info.memories.push_back(TRY(read_limits(r, true)));
            // Has to stay in step with m_info.memories: data looks up the address width by memory
            // index after checking that index against index_space.
            m_memory_is64.push_back(m_info.memories.back().is64);
        }
        return ok();
    }

    Result<void> tags(ByteReader& r) {
        uint32_t n = TRY(r.count("tags", 2, max_tags));
        for (uint32_t i = 0; i < n; ++i) {
            size_t at = r.offset();
            if (uint8_t attr = TRY(r.u8()); attr != 0)
                return Error::msg("unknown tag attribute 0x{:02x} at byte {}", attr, at);
            TRY(type_index(r));
        }
        m_defined_tags = n;
        return ok();
    }

    Result<void> globals(ByteReader& r) {
        // The smallest global is three bytes: its type, its mutability and the `end` of its
        // initialiser.
        uint32_t n = TRY(r.count("globals", 3, max_globals));
        m_info.globals.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            m_info.globals.push_back(TRY(read_global_type(r)));
            m_global_types.push_back(m_info.globals.back());
            // The value is dropped; the expression is read to check it and to reach the next
            // entry. The error uses the module-wide index, so with two imported globals the first
            // defined one is reported as global 2.
            TRY_CTX(read_const_expr(r), "initialiser of global {}", m_info.imported_globals + i);
        }
        return ok();
    }

    // Gives the number of valid indexes of a kind, imported and defined together: two imported and
    // three defined functions give 5, so 0 to 4 are valid. The sum is made in 64 bits so that it
    // cannot wrap. The answer is complete only once the sections that define the kind have been
    // read.
    uint64_t index_space(ExternKind kind) const {
        switch (kind) {
            case ExternKind::Func: return uint64_t{m_info.imported_functions} + m_info.function_types.size();
            case ExternKind::Table: return uint64_t{m_info.imported_tables} + m_info.defined_tables;
            case ExternKind::Memory: return uint64_t{m_info.imported_memories} + m_info.memories.size();
            case ExternKind::Global: return uint64_t{m_info.imported_globals} + m_info.globals.size();
            case ExternKind::Tag: return uint64_t{m_imported_tags} + m_defined_tags;
        }
        return 0;
    }

    // Index lookups through tables built while reading: a module may have a hundred thousand
    // imports and as many exports, so a scan per lookup would be quadratic.
    FuncType function_type(uint32_t index) const {
        // The index has to be below index_space(ExternKind::Func), as nothing is checked here.
        // With two imported functions, index 3 is the second defined one, function_types[1].
        if (index < m_imported_function_types.size()) return m_imported_function_types[index];
        return m_info.types[m_info.function_types[index - m_imported_function_types.size()]];
    }

    Result<void> exports(ByteReader& r) {
        uint32_t n = TRY(r.count("exports", 3, max_exports));
        m_info.exports.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            Export exp;
            exp.name = TRY(r.name());
            size_t at = r.offset();
            uint8_t kind = TRY(r.u8());
            if (kind > 4) return Error::msg("unknown export kind 0x{:02x} of \"{}\" at byte {}", kind, exp.name, at);
            exp.kind = static_cast<ExternKind>(kind);
            exp.index = TRY(r.u32());
            // This test has to come before the two lookups below, which index their tables
            // unchecked.
            if (exp.index >= index_space(exp.kind))
                return Error::msg("export \"{}\" names {} {}, which does not exist (byte {})", exp.name,
                                  extern_kind_name(exp.kind), exp.index, at);
            if (exp.kind == ExternKind::Func) exp.func = function_type(exp.index);
            if (exp.kind == ExternKind::Global) exp.global = m_global_types[exp.index];
            // The set takes a copy of the name, and it has to do so before exp is moved into the
            // list.
            if (!m_export_names.insert(exp.name).second)
                return Error::msg("export \"{}\" is declared twice (byte {})", exp.name, at);
            m_info.exports.push_back(std::move(exp));
        }
        return ok();
    }

    Result<void> start(ByteReader& r) {
        size_t at = r.offset();
        uint32_t f = TRY(r.u32());
        if (f >= index_space(ExternKind::Func))
            return Error::msg("start function {} does not exist (byte {})", f, at);
        m_info.start = f;
        return ok();
    }

    Result<void> code(ByteReader& r) {
        uint32_t n = TRY(r.count("function bodies", 1, max_functions));
        for (uint32_t i = 0; i < n; ++i) {
            // Each body starts with its size in bytes, so bodies can be stepped over without
            // decoding an instruction. A size that runs past the section fails in skip.
            uint32_t size = TRY(r.u32());
            TRY_CTX(r.skip(size), "body of function {}", m_info.imported_functions + i);
        }
        m_code_count = n;
        return ok();
    }

    Result<void> data(ByteReader& r) {
        uint32_t n = TRY(r.count("data segments", 2, max_data_segments));
        m_info.data.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            size_t at = r.offset();
            uint32_t flags = TRY(r.u32());
            DataSegment seg;
            if (flags > 2) return Error::msg("unknown data segment flags {} at byte {}", flags, at);
            // Flags 0 is an active segment in memory 0, 1 is a passive segment with no address,
            // and 2 is an active segment that names its memory.
            seg.active = flags != 1;
            if (flags == 2) seg.memory = TRY(r.u32());
            if (seg.active) {
                // Has to precede the m_memory_is64 lookup below, which is unchecked. It also
                // covers flags 0 in a module without a memory, where index 0 does not exist.
                if (seg.memory >= index_space(ExternKind::Memory))
                    return Error::msg("data segment {} targets memory {}, which does not exist (byte {})", i,
                                      seg.memory, at);
                auto offset = TRY_CTX(read_const_expr(r), "offset of data segment {}", i);
                if (offset) {
                    bool is64 = m_memory_is64[seg.memory];
                    // Addresses are unsigned while constants were decoded as signed. For a 32-bit
                    // memory, i32.const -16 has to become 4294967280, so the value is narrowed to
                    // 32 bits before it is widened; a direct cast would give an address near the
                    // top of the 64-bit range.
                    seg.offset = is64 ? static_cast<uint64_t>(*offset)
                                      : uint64_t{static_cast<uint32_t>(static_cast<int32_t>(*offset))};
                }
            }
            uint32_t size = TRY(r.u32());
            TRY_CTX(r.skip(size), "bytes of data segment {}", i);
            // Only the length is kept; the contents stay in the module bytes.
            seg.size = size;
            m_info.data.push_back(seg);
        }
        return ok();
    }

    ModuleInfo& m_info;
    uint32_t m_imported_tags = 0;
    uint32_t m_defined_tags = 0;
    // Empty until the code section has been read. finish treats that as zero bodies, whereas an
    // empty m_data_count turns its check off.
    std::optional<uint32_t> m_code_count;
    std::optional<uint32_t> m_data_count;
    std::vector<FuncType> m_imported_function_types;
    std::vector<GlobalType> m_global_types;  // imported, then defined
    std::vector<bool> m_memory_is64;         // imported, then defined
    std::unordered_set<std::string> m_export_names;
};

}  // namespace

// Decodes one LEB128 number of the given width, seven bits per byte with the lowest first. The
// result comes back in 64 bits, already sign-extended when is_signed is set, and the public
// readers narrow it. On an error the cursor may be left partway through the number.
Result<uint64_t> ByteReader::leb(unsigned bits, bool is_signed) {
    const size_t start = m_pos;
    // Rounds up to whole groups of seven: 5 bytes for 32 or 33 bits and 10 for 64.
    const unsigned max_bytes = (bits + 6) / 7;
    uint64_t value = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
        // Compares with m_end rather than the size of m_bytes, which is what holds a reader made
        // by sub inside its section.
        if (m_pos >= m_end) return Error::msg("unexpected end of module at byte {}", m_pos);
        uint8_t b = m_bytes[m_pos++];
        unsigned shift = 7 * i;
        value |= uint64_t{b & 0x7Fu} << shift;
        if (i + 1 == max_bytes) {
            if (b & 0x80) return Error::msg("LEB128 value longer than {} bytes at byte {}", max_bytes, start);
            // The last byte holds the top `used` bits; the rest must be zero (unsigned) or copies
            // of the sign bit (signed), otherwise the value does not fit.
            unsigned used = bits - shift;
            // For 32 bits the fifth byte has shift 28, so used is 4. Unsigned, the three bits
            // above those have to be zero. Signed, the sign bit is included by shifting one less:
            // 0x78 gives 0x0F, all ones, and is a valid negative ending, while 0x08 gives 1 and is
            // refused.
            uint8_t extra = static_cast<uint8_t>((b & 0x7F) >> (is_signed ? used - 1 : used));
            uint8_t all = static_cast<uint8_t>(0x7F >> (is_signed ? used - 1 : used));
            if (extra != 0 && !(is_signed && extra == all))
                return Error::msg("LEB128 value out of range for {} bits at byte {}", bits, start);
        }
        if (!(b & 0x80)) {
            shift += 7;
            // Bit 0x40 of the final byte is the sign, copied into all higher bits: the single byte
            // 0x7F becomes -1 and 0x40 becomes -64. A tenth byte brings shift to 70, where
            // shifting would be undefined and bit 63 is already in place.
            if (is_signed && shift < 64 && (b & 0x40)) value |= ~uint64_t{0} << shift;
            return value;
        }
    }
    return Error::msg("LEB128 value longer than {} bytes at byte {}", max_bytes, start);
}

Result<uint8_t> ByteReader::u8() {
    if (m_pos >= m_end) return Error::msg("unexpected end of module at byte {}", m_pos);
    return m_bytes[m_pos++];
}

Result<uint32_t> ByteReader::u32() { return static_cast<uint32_t>(TRY(leb(32, false))); }
Result<uint64_t> ByteReader::u64() { return leb(64, false); }
Result<int32_t> ByteReader::s32() { return static_cast<int32_t>(static_cast<uint32_t>(TRY(leb(32, true)))); }
// 33 bits are enough to hold any unsigned 32-bit type index as well as the negative codes of the
// abstract heap types.
Result<int64_t> ByteReader::s33() { return static_cast<int64_t>(TRY(leb(33, true))); }
Result<int64_t> ByteReader::s64() { return static_cast<int64_t>(TRY(leb(64, true))); }

// Returns a view into the module bytes, not a copy, so it is valid only as long as they are.
// Comparing count with remaining, instead of adding it to m_pos, avoids overflow for huge counts
// and makes the narrowing to size_t harmless. On failure the cursor does not move.
Result<std::span<const uint8_t>> ByteReader::bytes(uint64_t count) {
    if (count > remaining())
        return Error::msg("{} bytes at byte {} run past the end ({} remain)", count, m_pos, remaining());
    auto out = m_bytes.subspan(m_pos, static_cast<size_t>(count));
    m_pos += static_cast<size_t>(count);
    return out;
}

Result<void> ByteReader::skip(uint64_t count) {
    TRY(bytes(count));
    return ok();
}

Result<std::string> ByteReader::name() {
    size_t at = m_pos;
    uint32_t len = TRY(u32());
    auto raw = TRY_CTX(bytes(len), "name at byte {}", at);
    return std::string(core::bytes_text(raw));
}

Result<uint32_t> ByteReader::count(std::string_view what, uint64_t min_entry_bytes, uint64_t max_count) {
    size_t at = m_pos;
    uint32_t n = TRY(u32());
    if (n > max_count) return Error::msg("{} {} at byte {}; the limit is {}", n, what, at, max_count);
    // Uses the smallest possible entry size to refuse counts that cannot be true: 5 types at 3
    // bytes each need 15 bytes, so with 14 left this fails. The product is taken in 64 bits, where
    // a 32-bit count times these small sizes cannot overflow.
    if (uint64_t{n} * min_entry_bytes > remaining())
        return Error::msg("{} {} at byte {} cannot fit in the {} bytes that remain", n, what, at, remaining());
    return n;
}

Result<ByteReader> ByteReader::sub(uint64_t size) {
    size_t at = m_pos;
    // Checks the size and moves this reader, so at and m_pos then mark the two ends of the window.
    // The new reader keeps the whole span: 10 bytes taken at offset 8 give it m_pos 8 and m_end
    // 18, and its errors still show module offsets.
    TRY(skip(size));
    ByteReader out(m_bytes);
    out.m_pos = at;
    out.m_end = m_pos;
    return out;
}

std::string_view val_type_name(ValType t) {
    switch (t) {
        case ValType::I32: return "i32";
        case ValType::I64: return "i64";
        case ValType::F32: return "f32";
        case ValType::F64: return "f64";
        case ValType::V128: return "v128";
        case ValType::FuncRef: return "funcref";
        case ValType::ExternRef: return "externref";
    }
    return "unknown";
}

std::string FuncType::to_string() const {
    auto list = [](const std::vector<ValType>& types) {
        std::string out = "(";
        for (size_t i = 0; i < types.size(); ++i) {
            if (i) out += ", ";
            out += val_type_name(types[i]);
        }
        return out + ")";
    };
    return list(params) + " -> " + list(results);
}

std::string_view extern_kind_name(ExternKind kind) {
    switch (kind) {
        case ExternKind::Func: return "function";
        case ExternKind::Table: return "table";
        case ExternKind::Memory: return "memory";
        case ExternKind::Global: return "global";
        case ExternKind::Tag: return "tag";
    }
    return "unknown";
}

// Ranks differ from ids because later additions to the format got new ids but stand among the
// older sections: tag is id 13 with rank 6, and data count is id 12 with rank 11, ahead of code.
// Known ranks start at 1 because read_module begins from 0.
int section_rank(uint8_t id) {
    switch (id) {
        case section_type: return 1;
        case section_import: return 2;
        case section_function: return 3;
        case section_table: return 4;
        case section_memory: return 5;
        case section_tag: return 6;
        case section_global: return 7;
        case section_export: return 8;
        case section_start: return 9;
        case section_element: return 10;
        case section_data_count: return 11;
        case section_code: return 12;
        case section_data: return 13;
        default: return -1;
    }
}

std::string_view section_name(uint8_t id) {
    // Indexed by section id, so the order has to follow the section constants and not
    // section_rank.
    static constexpr std::array<std::string_view, 14> names = {
        "custom", "type", "import", "function", "table", "memory", "global",
        "export", "start", "element", "code", "data", "data count", "tag"};
    return id < names.size() ? names[id] : "unknown";
}

// Returns a pointer into exports, or null when no name matches. It stops being valid when that
// vector changes or the ModuleInfo goes away. Each call scans the list.
const Export* ModuleInfo::find_export(std::string_view name) const {
    for (const auto& e : exports)
        if (e.name == name) return &e;
    return nullptr;
}

std::optional<FuncType> ModuleInfo::function_type(uint32_t function_index) const {
    if (function_index < imported_functions) {
        uint32_t seen = 0;
        // Counts only function imports, because the comparison with seen runs only when the kind
        // matches. For imports function, memory, function, index 1 passes over the memory and
        // returns the third entry.
        for (const auto& imp : imports)
            if (imp.kind == ExternKind::Func && seen++ == function_index) return imp.func;
        return std::nullopt;
    }
    uint64_t defined = uint64_t{function_index} - imported_functions;
    // The subtraction above cannot wrap, since smaller indexes were handled by the branch before
    // it. The type index is checked as well because the members are public and may not have come
    // from read_module.
    if (defined >= function_types.size() || function_types[defined] >= types.size()) return std::nullopt;
    return types[function_types[defined]];
}

Result<ModuleInfo> read_module(std::span<const uint8_t> bytes) {
    // Has to come first: the comparisons below read eight bytes of the input unconditionally.
    if (bytes.size() < module_header.size()) return Error::msg("not a WebAssembly module: only {} bytes", bytes.size());
    if (!std::equal(module_header.begin(), module_header.begin() + 4, bytes.begin()))
        return Error::msg("not a WebAssembly module: bad magic number");
    // The version is little-endian, so the bytes 02 00 00 00 are reported as version 2.
    if (!std::equal(module_header.begin() + 4, module_header.end(), bytes.begin() + 4))
        return Error::msg("unsupported WebAssembly binary version {}",
                          uint32_t{bytes[4]} | uint32_t{bytes[5]} << 8 | uint32_t{bytes[6]} << 16 |
                              uint32_t{bytes[7]} << 24);
    ModuleInfo info;
    Reader reader(info);
    ByteReader r(bytes);
    // The header is skipped instead of cut off the span, so that offsets count from the start of
    // the module.
    TRY(r.skip(module_header.size()));
    int last_rank = 0;
    while (!r.at_end()) {
        size_t at = r.offset();
        uint8_t id = TRY(r.u8());
        int rank = section_rank(id);
        // Custom sections may stand anywhere and may repeat, so they neither meet the order test
        // nor change last_rank.
        if (id != section_custom) {
            if (rank < 0) return Error::msg("unknown section id {} at byte {}", id, at);
            // Equality catches a repeated section and a lower rank one out of order: an import
            // section (2) after a function section (3) is refused. The Reader depends on this,
            // both for its lookups and for filling each list once.
            if (rank <= last_rank)
                return Error::msg("{} section at byte {} is out of order or repeated", section_name(id), at);
            last_rank = rank;
        }
        uint32_t size = TRY_CTX(r.u32(), "size of the {} section at byte {}", section_name(id), at);
        auto body = TRY_CTX(r.sub(size), "{} section at byte {}", section_name(id), at);
        TRY_CTX(reader.section(id, body), "{} section at byte {}", section_name(id), at);
        // A section has to use exactly its declared size. Leftover bytes mean that the size and
        // the contents disagree.
        if (!body.at_end())
            return Error::msg("{} section at byte {} has {} unread bytes at byte {}", section_name(id), at,
                              body.remaining(), body.offset());
    }
    TRY(reader.finish(bytes.size()));
    return info;
}

}  // namespace quorvane::wasm
