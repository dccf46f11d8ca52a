/*
 * Turns guest addresses and lengths into bounds-checked spans, and those into copies, UTF-8 text
 * or writes. The read functions outside the class build a GuestView, from a caller or an optional
 * span, and hand the work to its methods; these reach bytes through bytes_at or writable_at, which
 * both ask fits first. Spans point into guest memory and go stale when it grows, whereas returned
 * strings and vectors belong to the receiver.
 */
#include "wasm/guest_memory.h"

#include <cstring>

#include "core/utf8.h"

namespace quorvane::wasm {

namespace {

// Encodes one code point in one to four bytes: U+20AC takes the three-byte branch and becomes E2
// 82 AC. Surrogates are not tested here, so the caller has to sort them out first, as
// utf16le_lossy does.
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

GuestView view_of(std::optional<std::span<const uint8_t>> memory) {
    return memory ? GuestView(*memory) : GuestView();
}

std::string placeholder(std::string_view tag, int32_t ptr) { return fmt::format("<{}:{}>", tag, ptr); }

// Guest addresses and lengths are the i32 bits read as unsigned: a memory of 4 GiB is usable to
// its end, and a "negative" value is simply past the end of any smaller memory.
uint64_t unsigned_of(int32_t value) { return static_cast<uint32_t>(value); }

}  // namespace

// With 65536 bytes, address 65530 admits length 6 but not 7, and address 65536 admits only length
// 0. The address test must come first, or m_size - address could wrap.
bool GuestView::fits(uint64_t address, uint64_t len) const {
    // Compared without a sum, so no address or length can wrap the test.
    return m_present && address <= m_size && len <= m_size - address;
}

std::optional<std::span<const uint8_t>> GuestView::bytes_at(uint64_t address, uint64_t len) const {
    if (!fits(address, len)) return std::nullopt;
    return std::span<const uint8_t>(m_data + address, static_cast<size_t>(len));
}

std::optional<std::span<const uint8_t>> GuestView::range(int32_t ptr, int32_t len) const {
    return bytes_at(unsigned_of(ptr), unsigned_of(len));
}

std::optional<std::span<uint8_t>> GuestView::writable_at(uint64_t address, uint64_t len) const {
    if (!m_writable || !fits(address, len)) return std::nullopt;
    return std::span<uint8_t>(m_data + address, static_cast<size_t>(len));
}

std::optional<std::span<uint8_t>> GuestView::writable_range(int32_t ptr, int32_t len) const {
    return writable_at(unsigned_of(ptr), unsigned_of(len));
}

// An empty result stands for a refused range and for a range of length zero alike; read_bytes
// tells the two apart.
std::string GuestView::read_text(int32_t ptr, int32_t len) const {
    auto bytes = range(ptr, len);
    return bytes ? core::sanitize_utf8(*bytes) : std::string();
}

std::optional<std::vector<uint8_t>> GuestView::read_bytes(int32_t ptr, int32_t len) const {
    auto bytes = bytes_at(unsigned_of(ptr), unsigned_of(len));
    if (!bytes) return std::nullopt;
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

bool GuestView::write_bytes(uint64_t address, std::span<const uint8_t> bytes) const {
    auto out = writable_at(address, bytes.size());
    if (!out) return false;
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(out->data(), bytes.data(), bytes.size());
    return true;
}

std::string GuestView::read_as_string(int32_t ptr) const {
    if (!m_present) return placeholder("nomem", ptr);
    const uint64_t p = unsigned_of(ptr);
    // Settled before p - 4 is formed, which would wrap for p below 4.
    if (p <= 4) return placeholder("null", ptr);
    auto length = read_record<uint32_t>(p - 4);
    if (!length) return placeholder("oob", ptr);
    auto units = bytes_at(p, *length);
    if (!units) return placeholder("oob", ptr);
    // The whole stated length had to fit, but an odd last byte is dropped: with ptr 20 and 7
    // stored at 16, bytes 20 to 26 are checked and 20 to 25 decoded.
    return utf16le_lossy(units->first(*length & ~1u));
}

std::string utf8_lossy(std::span<const uint8_t> bytes) { return core::sanitize_utf8(bytes); }

std::string utf16le_lossy(std::span<const uint8_t> bytes) {
    size_t units = bytes.size() / 2;
    auto unit = [&](size_t k) { return static_cast<uint32_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)); };
    std::string out;
    out.reserve(units);
    for (size_t k = 0; k < units; ++k) {
        uint32_t u = unit(k);
        // A high surrogate is joined with the next unit only when that is a low one: D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = U+1F600. Otherwise the lone surrogate is replaced and
        // the next unit is still decoded in its own right.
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
    return view_of(memory).read_text(ptr, len);
}

std::optional<std::vector<uint8_t>> read_guest_bytes(std::optional<std::span<const uint8_t>> memory, int32_t ptr,
                                                     int32_t len) {
    return view_of(memory).read_bytes(ptr, len);
}

std::string read_as_string(std::optional<std::span<const uint8_t>> memory, int32_t ptr) {
    return view_of(memory).read_as_string(ptr);
}

std::string read_guest_str(const Caller& caller, int32_t ptr, int32_t len) {
    return GuestView::of(caller).read_text(ptr, len);
}

std::optional<std::vector<uint8_t>> read_guest_bytes(const Caller& caller, int32_t ptr, int32_t len) {
    return GuestView::of(caller).read_bytes(ptr, len);
}

std::string read_as_string(const Caller& caller, int32_t ptr) { return GuestView::of(caller).read_as_string(ptr); }

}  // namespace quorvane::wasm
