/*
 * Writes a WebAssembly module byte by byte, with no assembler. Each section's body is gathered in
 * a vector of its own because its size must stand before it, and the sections then go out in
 * rising id order, as the format requires: types, imports, functions, exports, code, data. Indices
 * tie them together: type 0 serves the module's own functions and type i + 1 serves import i,
 * while function indices count the imports first.
 */
#include "plain_mod.h"

namespace quorvane::test {

namespace {

// 0x1000000 is the first byte of page 256 (pages are 64 KiB), so the memory needs at least 257
// pages to hold the counter here. With 257 pages, 65,532 bytes are left for the data after it.
constexpr uint32_t data_address = 0x1000000;

void append_type(std::vector<uint8_t>& out, const wasm::FuncType& type) {
    out.push_back(0x60);
    append_leb(out, static_cast<uint32_t>(type.params.size()));
    for (wasm::ValType t : type.params) out.push_back(static_cast<uint8_t>(t));
    append_leb(out, static_cast<uint32_t>(type.results.size()));
    for (wasm::ValType t : type.results) out.push_back(static_cast<uint8_t>(t));
}

// Adds `step` to the i32 at `address`: each function's code differs from the others'.
std::vector<uint8_t> counting_body(uint32_t address, uint32_t step) {
    std::vector<uint8_t> body = {0x00, 0x41};  // no locals; i32.const address
    append_sleb(body, address);
    // The address is pushed twice: the load takes this copy, and the first stays on the stack for
    // the store.
    body.push_back(0x41);
    append_sleb(body, address);
    body.insert(body.end(), {0x28, 0x02, 0x00, 0x41});  // i32.load; i32.const step
    append_sleb(body, step);
    body.insert(body.end(), {0x6A, 0x36, 0x02, 0x00, 0x0B});  // i32.add; i32.store; end
    return body;
}

}  // namespace

void append_leb(std::vector<uint8_t>& out, uint32_t value) {
    // The body runs before the test, so 0 still gives one byte. 300 gives AC 02: the low seven
    // bits with the continuation bit, then the rest.
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(byte);
    } while (value);
}

// One more group when bit 6 of the last is set: it would read as the sign.
void append_sleb(std::vector<uint8_t>& out, uint32_t value) {
    // 63 fits in one byte, 3F, but 64 has bit 6 set and becomes C0 00.
    for (;;) {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value == 0 && !(byte & 0x40)) {
            out.push_back(byte);
            return;
        }
        out.push_back(byte | 0x80);
    }
}

void append_section(std::vector<uint8_t>& module, uint8_t id, const std::vector<uint8_t>& body) {
    module.push_back(id);
    append_leb(module, static_cast<uint32_t>(body.size()));
    module.insert(module.end(), body.begin(), body.end());
}

void append_name(std::vector<uint8_t>& out, const std::string& text) {
    append_leb(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

std::vector<uint8_t> plain_mod(std::span<const ModImport> imports, uint32_t functions, uint32_t data_bytes,
                               uint32_t memory_pages) {
    std::vector<uint8_t> module = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    const auto import_count = static_cast<uint32_t>(imports.size());
    // Type 0 is () -> () for the mod's own functions, then one type per import.
    std::vector<uint8_t> types;
    append_leb(types, import_count + 1);
    append_type(types, {});
    for (const ModImport& import : imports) append_type(types, import.type);
    append_section(module, 1, types);

    std::vector<uint8_t> import_section;
    // The memory is one of the imports but takes no function index, so import i is still function
    // i.
    append_leb(import_section, import_count + 1);
    append_name(import_section, "env");
    append_name(import_section, "memory");
    import_section.push_back(0x02);  // a memory with a minimum only
    import_section.push_back(0x00);
    append_leb(import_section, memory_pages);
    for (uint32_t i = 0; i < import_count; ++i) {
        append_name(import_section, "env");
        append_name(import_section, imports[i].name);
        import_section.push_back(0x00);  // a function
        append_leb(import_section, i + 1);
    }
    append_section(module, 2, import_section);

    std::vector<uint8_t> function_section, code;
    append_leb(function_section, functions);
    append_leb(code, functions);
    // The function and code sections must list the same functions in the same order, so one loop
    // fills both.
    for (uint32_t i = 0; i < functions; ++i) {
        function_section.push_back(0x00);
        const std::vector<uint8_t> body = counting_body(data_address, i + 1);
        append_leb(code, static_cast<uint32_t>(body.size()));
        code.insert(code.end(), body.begin(), body.end());
    }
    append_section(module, 3, function_section);

    std::vector<uint8_t> exports;
    const char* names[] = {"mod_init", "mod_update"};
    const uint32_t exported = functions < 2 ? functions : 2;
    append_leb(exports, exported);
    for (uint32_t i = 0; i < exported; ++i) {
        append_name(exports, names[i]);
        exports.push_back(0x00);
        // With three imports, mod_init is function 3 and mod_update function 4.
        append_leb(exports, import_count + i);
    }
    append_section(module, 7, exports);
    append_section(module, 10, code);

    if (data_bytes > 0) {
        std::vector<uint8_t> data = {0x01, 0x00, 0x41};  // one active segment of memory 0 at i32.const
        append_sleb(data, data_address + 4);
        data.push_back(0x0B);
        append_leb(data, data_bytes);
        // The bytes run 1, 8, 15 and so on, and the pattern repeats every 256 bytes.
        for (uint32_t i = 0; i < data_bytes; ++i) data.push_back(static_cast<uint8_t>(i * 7 + 1));
        append_section(module, 11, data);
    }
    return module;
}

}  // namespace quorvane::test
