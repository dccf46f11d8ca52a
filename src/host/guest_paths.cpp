#include "host/guest_paths.h"

#include <fmt/format.h>

#include <system_error>

namespace quorvane::host {
namespace fs = std::filesystem;

namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not valid there.
size_t utf8_sequence_length(std::string_view text, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
    return length;
}

bool lies_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;   // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

Result<ConfinedPath> confine_guest_path(const fs::path& root, std::string_view guest_path) {
    if (guest_path.empty()) return Error::msg("empty path");
    if (guest_path.find('\0') != std::string_view::npos) return Error::msg("path holds a NUL byte");
    if (guest_path.front() == '/' || guest_path.front() == '\\') return Error::msg("path is absolute");
    if (guest_path.size() >= 2 && guest_path[1] == ':') return Error::msg("path has a drive prefix");
    // Mods are written on Windows too: a backslash counts as a separator for this check.
    size_t start = 0;
    while (start <= guest_path.size()) {
        size_t end = guest_path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = guest_path.size();
        if (guest_path.substr(start, end - start) == "..") return Error::msg("path leaves its folder through ..");
        start = end + 1;
    }

    fs::path joined = root / fs::path(std::string(guest_path));
    std::error_code ec;
    fs::file_status status = fs::status(joined, ec);
    if (ec || !fs::exists(status)) return ConfinedPath{joined, false};

    fs::path canonical = fs::canonical(joined, ec);
    if (ec) return ConfinedPath{joined, true};   // exists, yet cannot be resolved: use it as given
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return Error::msg("mods folder {} cannot be resolved: {}", root.string(), ec.message());
    if (!lies_under(canonical, canonical_root)) return Error::msg("path leads outside the mods folder");
    return ConfinedPath{canonical, true};
}

std::string loggable_guest_text(std::string_view text, size_t max_bytes) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t length = utf8_sequence_length(text, i);
        if (length != 0 && i + length > max_bytes) break;
        if (length == 0 || (length == 1 && (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f))) {
            if (i + 1 > max_bytes) break;
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            i += 1;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace quorvane::host
