#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "wasm/linker.h"
#include "wasm/store.h"

// How host functions read and write guest memory. Guest addresses arrive as i32; every range is
// checked, in one place, in 64-bit arithmetic against the memory's current size, and bad input
// yields an empty text, no bytes, a refused write or a placeholder, never a trap.
namespace quorvane::wasm {

// Guest records are laid out little-endian; they are copied as they are, so the host must be too.
static_assert(std::endian::native == std::endian::little);

// One guest memory's bytes as they are now. Growth moves the base, so a view is made again
// after every call into the guest and never kept across one. Everything read is a copy. A view
// over read-only bytes refuses writes; a view of no memory (none exported, none shared) has no
// bytes at all.
class GuestView {
public:
    GuestView() = default;
    explicit GuestView(std::span<uint8_t> bytes) : m_data(bytes.data()), m_size(bytes.size()), m_present(true),
                                                   m_writable(true) {}
    explicit GuestView(std::span<const uint8_t> bytes)
        : m_data(const_cast<uint8_t*>(bytes.data())), m_size(bytes.size()), m_present(true) {}
    explicit GuestView(const Memory& memory) : GuestView(memory.span()) {}
    explicit GuestView(const std::optional<Memory>& memory) { if (memory) *this = GuestView(*memory); }
    // The calling instance's exported plain "memory", else the store's shared memory.
    static GuestView of(const Caller& caller) { return GuestView(caller.memory()); }

    bool present() const { return m_present; }
    uint64_t size() const { return m_size; }

    // [address, address + len) lies inside the memory; the one range check.
    bool fits(uint64_t address, uint64_t len) const;
    // The bytes of a range that fits, else none. The guest-facing forms read the i32 pointer
    // and length as unsigned, so a 4 GiB memory is usable to its end.
    std::optional<std::span<const uint8_t>> bytes_at(uint64_t address, uint64_t len) const;
    std::optional<std::span<const uint8_t>> range(int32_t ptr, int32_t len) const;
    // Writable bytes of a range that fits; none as well on a read-only view.
    std::optional<std::span<uint8_t>> writable_at(uint64_t address, uint64_t len) const;
    std::optional<std::span<uint8_t>> writable_range(int32_t ptr, int32_t len) const;

    // (ptr, len) as UTF-8 text, invalid sequences replaced by U+FFFD; empty when the range is bad.
    std::string read_text(int32_t ptr, int32_t len) const;
    // A copy of (ptr, len); none when the range leaves memory.
    std::optional<std::vector<uint8_t>> read_bytes(int32_t ptr, int32_t len) const;
    // False, with nothing written, when the range does not fit.
    bool write_bytes(uint64_t address, std::span<const uint8_t> bytes) const;

    // A plain record as the guest laid it out at `address`; none when it does not fit.
    template <typename T>
    std::optional<T> read_record(uint64_t address) const {
        static_assert(std::is_trivially_copyable_v<T>);
        auto at = bytes_at(address, sizeof(T));
        if (!at) return std::nullopt;
        T out;
        std::memcpy(&out, at->data(), sizeof(T));
        return out;
    }
    template <typename T>
    bool write_record(uint64_t address, const T& value) const {
        static_assert(std::is_trivially_copyable_v<T>);
        return write_bytes(address, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&value), sizeof(T)));
    }

    // An AssemblyScript string: UTF-16LE code units after a u32 byte length at ptr - 4. When it
    // cannot be read, "<nomem:PTR>", "<null:PTR>" (ptr <= 4) or "<oob:PTR>".
    std::string read_as_string(int32_t ptr) const;

private:
    uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
    bool m_present = false;
    bool m_writable = false;
};

// The forms older callers use; each is GuestView's.
std::optional<Memory> caller_memory(const Caller& caller);
std::string read_guest_str(const Caller& caller, int32_t ptr, int32_t len);
std::optional<std::vector<uint8_t>> read_guest_bytes(const Caller& caller, int32_t ptr, int32_t len);
std::string read_as_string(const Caller& caller, int32_t ptr);
std::string read_guest_str(std::optional<std::span<const uint8_t>> memory, int32_t ptr, int32_t len);
std::optional<std::vector<uint8_t>> read_guest_bytes(std::optional<std::span<const uint8_t>> memory, int32_t ptr,
                                                     int32_t len);
std::string read_as_string(std::optional<std::span<const uint8_t>> memory, int32_t ptr);

std::string utf8_lossy(std::span<const uint8_t> bytes);
std::string utf16le_lossy(std::span<const uint8_t> bytes);  // an odd last byte is ignored

}  // namespace quorvane::wasm
