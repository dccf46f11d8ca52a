#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "support/test_support.h"

// Helpers of the font tests: a builder of minimal OpenType table
// directories, so each table check can be hit with exact bytes.
namespace quorvane::test {

struct Bytes {
    std::vector<uint8_t> data;
    Bytes& u8(uint8_t v) { data.push_back(v); return *this; }
    Bytes& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
    Bytes& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    Bytes& raw(std::string_view s) { data.insert(data.end(), s.begin(), s.end()); return *this; }
    Bytes& raw(const std::vector<uint8_t>& v) { data.insert(data.end(), v.begin(), v.end()); return *this; }
};

// The UTF-8 of `count` code points from `first`, each in the Basic Multilingual Plane past
// U+07FF (three bytes): a line of the CJK-like test fonts.
inline std::string utf8_run(uint32_t first, uint32_t count = 1) {
    std::string out;
    for (uint32_t cp = first; cp < first + count; ++cp)
        out += {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    return out;
}

struct TestTable {
    std::string tag;
    std::vector<uint8_t> bytes;
    int64_t length_delta = 0;  // added to the directory's length field
};

// "true" signature, a directory of the given tables, then the tables in order.
inline std::vector<uint8_t> make_font_file(const std::vector<TestTable>& tables) {
    Bytes out;
    out.raw("true").u16(uint16_t(tables.size())).u16(0).u16(0).u16(0);
    uint32_t offset = uint32_t(12 + 16 * tables.size());
    for (const auto& t : tables) {
        out.raw(t.tag).u32(0).u32(offset).u32(uint32_t(int64_t(t.bytes.size()) + t.length_delta));
        offset += uint32_t(t.bytes.size());
    }
    for (const auto& t : tables) out.raw(t.bytes);
    return out.data;
}

}  // namespace quorvane::test
