#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvane::core {

// A text's bytes, as the byte-taking interfaces (hashes, files, guest memory) read them.
inline std::span<const uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Bytes read as text, without copying; the text lives as long as the bytes do.
inline std::string_view bytes_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace quorvane::core
