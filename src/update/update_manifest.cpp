/*
 * Turns a manifest's text into a checked UpdateManifest, or into nothing. parse_update_manifest
 * reads the name, the code and then the downloads, handing each array element to parse_download,
 * which holds it to the profile's folder and size limit. The first failure ends the parse, so a
 * caller never gets a partly filled manifest. find_platform_download then picks from the result;
 * no state is kept between calls.
 */
#include "update/update_manifest.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "core/ascii.h"
#include "core/json_depth.h"
#include "core/json_member.h"
#include "core/utf8.h"

namespace quorvane::update {
namespace {

using nlohmann::json;

bool version_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
}

// A JSON integer from 0 to `max`; fractions, negative numbers and other types are refused.
std::optional<uint64_t> whole_number(const json& value, uint64_t max) {
    // The parser stores 5 as unsigned, -5 as signed and 5.0 as floating point, so this test lets
    // only the first through.
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        if (n <= max) return n;
    }
    return std::nullopt;
}

std::optional<UpdateDownload> parse_download(const UpdateProfile& profile, const json& element) {
    if (!element.is_object()) return std::nullopt;
    const std::string* platform = core::string_member(element, "platform");
    const std::string* url = core::string_member(element, "url");
    const std::string* sha256 = core::string_member(element, "sha256");
    auto bytes = element.find("bytes");
    if (!platform || !url || !sha256 || bytes == element.end()) return std::nullopt;
    if (platform->empty()) return std::nullopt;
    // The base ends in a slash, so the prefix match below cannot accept a sibling folder; a URL
    // equal to the base names no file and is refused.
    const std::string_view base = profile.downloads_base;
    // The package must come from the channel's own folder, and from an https address even
    // when a test points the channel elsewhere.
    if (url->size() <= base.size() || url->compare(0, base.size(), base) != 0) return std::nullopt;
    // A URL can start with the base and still climb out of it through "..".
    if (url->rfind("https://", 0) != 0 || url->find("..") != std::string::npos) return std::nullopt;
    if (!is_sha256_hex(*sha256)) return std::nullopt;
    const std::optional<uint64_t> size = whole_number(*bytes, profile.max_package_bytes);
    if (!size || *size == 0) return std::nullopt;
    return UpdateDownload{*platform, *url, core::ascii_lower(*sha256), *size};
}

}  // namespace

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::optional<UpdateManifest> parse_update_manifest(const UpdateProfile& profile, std::string_view text) {
    // Measured on the raw text, so a deeply nested body is turned away before the parser builds
    // it.
    if (core::json_nesting_depth(text) > max_manifest_depth) return std::nullopt;
    const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;

    UpdateManifest manifest;
    const std::string* name = core::string_member(doc, "version_name");
    if (!name) return std::nullopt;
    // The length limit applies after trimming, so blanks around the name do not count towards it.
    const std::string_view trimmed = core::trim_unicode(*name);
    if (trimmed.empty() || trimmed.size() > max_version_name_bytes) return std::nullopt;
    for (char c : trimmed)
        if (!version_name_char(c)) return std::nullopt;
    manifest.version_name = std::string(trimmed);

    auto code = doc.find("version_code");
    if (code == doc.end()) return std::nullopt;
    // The cap makes the cast below lossless: 4294967296 is refused instead of wrapping to 0.
    const std::optional<uint64_t> code_value = whole_number(*code, std::numeric_limits<uint32_t>::max());
    if (!code_value) return std::nullopt;
    manifest.version_code = static_cast<uint32_t>(*code_value);

    auto downloads = doc.find("downloads");
    if (downloads == doc.end() || !downloads->is_array() || downloads->empty()) return std::nullopt;
    for (const json& element : *downloads) {
        std::optional<UpdateDownload> download = parse_download(profile, element);
        if (!download) return std::nullopt;
        manifest.downloads.push_back(std::move(*download));
    }
    return manifest;
}

// The result points into `manifest`, so it lasts only while that list is alive and unchanged; null
// when no entry matches exactly.
const UpdateDownload* find_platform_download(const UpdateManifest& manifest, std::string_view platform) {
    for (const UpdateDownload& download : manifest.downloads)
        if (download.platform == platform) return &download;
    return nullptr;
}

}  // namespace quorvane::update
