#include "wasm/guest_memory.h"

#include <cstring>

#include "core/utf8.h"

namespace quorvane::wasm {

namespace {

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::optional<std::span<const uint8_t>> bytes_of(const Caller& caller) {
    auto memory = caller_memory(caller);
    if (!memory) return std::nullopt;
    auto s = memory->span();
    return std::span<const uint8_t>(s.data(), s.size());
}

std::string placeholder(std::string_view tag, int32_t ptr) { return fmt::format("<{}:{}>", tag, ptr); }

}  // namespace

bool guest_range_fits(uint64_t size, uint32_t ptr, uint32_t len) {
    return static_cast<uint64_t>(ptr) + static_cast<uint64_t>(len) <= size;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) { return core::sanitize_utf8(bytes); }

std::string utf16le_lossy(std::span<const uint8_t> bytes) {
    size_t units = bytes.size() / 2;
    auto unit = [&](size_t k) { return static_cast<uint32_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)); };
    std::string out;
    out.reserve(units);
    for (size_t k = 0; k < units; ++k) {
        uint32_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            uint32_t v = unit(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++k;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) out.append(core::replacement_character);
        else append_utf8(out, u);
    }
    return out;
}

std::optional<Memory> caller_memory(const Caller& caller) { return caller.memory(); }

std::string read_guest_str(std::optional<std::span<const uint8_t>> memory, int32_t ptr, int32_t len) {
    if (!memory || ptr < 0 || len < 0) return {};
    if (!guest_range_fits(memory->size(), static_cast<uint32_t>(ptr), static_cast<uint32_t>(len))) return {};
    return utf8_lossy(memory->subspan(static_cast<size_t>(ptr), static_cast<size_t>(len)));
}

std::optional<std::vector<uint8_t>> read_guest_bytes(std::optional<std::span<const uint8_t>> memory, int32_t ptr,
                                                     int32_t len) {
    if (!memory || ptr < 0) return std::nullopt;
    auto n = static_cast<uint32_t>(len);
    if (!guest_range_fits(memory->size(), static_cast<uint32_t>(ptr), n)) return std::nullopt;
    auto s = memory->subspan(static_cast<size_t>(ptr), n);
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::string read_as_string(std::optional<std::span<const uint8_t>> memory, int32_t ptr) {
    if (!memory) return placeholder("nomem", ptr);
    if (ptr <= 4) return placeholder("null", ptr);
    auto p = static_cast<uint64_t>(ptr);
    if (p > memory->size()) return placeholder("oob", ptr);
    uint32_t n;
    std::memcpy(&n, memory->data() + p - 4, sizeof n);  // wasm memory is little-endian, as is the host
    if (!guest_range_fits(memory->size(), static_cast<uint32_t>(ptr), n)) return placeholder("oob", ptr);
    return utf16le_lossy(memory->subspan(p, n & ~1u));
}

std::string read_guest_str(const Caller& caller, int32_t ptr, int32_t len) {
    return read_guest_str(bytes_of(caller), ptr, len);
}

std::optional<std::vector<uint8_t>> read_guest_bytes(const Caller& caller, int32_t ptr, int32_t len) {
    return read_guest_bytes(bytes_of(caller), ptr, len);
}

std::string read_as_string(const Caller& caller, int32_t ptr) { return read_as_string(bytes_of(caller), ptr); }

}  // namespace quorvane::wasm
