#include "wasm/guest_memory.h"

#include <cstring>

namespace quorvane::wasm {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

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

// One U+FFFD per maximal invalid subsequence, as the common lossy decoders do.
std::string utf8_lossy(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        size_t need = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) need = 2;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        if (need == 0) {
            out.append(replacement);
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= need && i + j < bytes.size(); ++j) {
            uint8_t c = bytes[i + j];
            uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
        }
        if (j == need + 1) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
            i += need + 1;
        } else {
            out.append(replacement);
            i += j;
        }
    }
    return out;
}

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
        if (u >= 0xD800 && u <= 0xDFFF) out.append(replacement);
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
