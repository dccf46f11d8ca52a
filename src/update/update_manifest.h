#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/update_profile.h"

// The channel's manifest: which version is newest and where each platform's package lies.
// Pure functions; any thread.
namespace quorvane::update {

struct UpdateDownload {
    std::string platform;
    std::string url;     // under the profile's downloads base
    std::string sha256;  // 64 lower-case hex digits
    uint64_t bytes = 0;  // 1 to the profile's package limit
    friend bool operator==(const UpdateDownload&, const UpdateDownload&) = default;
};

struct UpdateManifest {
    std::string version_name;  // 1 to 24 of A-Z a-z 0-9 + - . _
    uint32_t version_code = 0;
    std::vector<UpdateDownload> downloads;  // at least one
};

constexpr size_t max_version_name_bytes = 24;
// Manifests are a few lines; deeper nesting than this is not one.
constexpr size_t max_manifest_depth = 8;

// The validated manifest, or nothing when any field anywhere breaks its rule (one bad element
// rejects the whole manifest). Keys it does not know are ignored.
std::optional<UpdateManifest> parse_update_manifest(const UpdateProfile&, std::string_view text);

// The first download for `platform`; several may name it.
const UpdateDownload* find_platform_download(const UpdateManifest&, std::string_view platform);

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_sha256_hex(std::string_view);

}  // namespace quorvane::update
