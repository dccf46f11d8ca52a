/*
 * Parses each input against one fixed profile and checks the accepted manifest field by field:
 * first the version name, then every download, then the lookup for the running platform. A refused
 * manifest ends the run with no further check, so the requirements bind only what the parser lets
 * through.
 */
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "update/update_manifest.h"
#include "update/update_profile.h"

using namespace quorvane;

namespace {

update::UpdateProfile channel() {
    update::UpdateProfile profile;
    profile.manifest_url = "https://example.invalid/downloads/manifest.json";
    profile.downloads_base = "https://example.invalid/downloads/";
    // 512 shifted left by 20 is 536,870,912 bytes; a package of exactly that size still passes the
    // check below.
    profile.max_package_bytes = uint64_t{512} << 20;
    return profile;
}

bool version_name_char(char c) {
    // Explicit ASCII ranges do not depend on the locale, and a byte above 0x7F fails whether char
    // is signed or not.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

// Any bytes as the channel's manifest, as the update check reads it from the network. What it
// accepts is what the download then trusts: a package under the channel's own https folder, of
// a size the cap allows, named by its digest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const update::UpdateProfile profile = channel();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = update::parse_update_manifest(profile, text);
    if (!manifest) return 0;

    FUZZ_REQUIRE(!manifest->version_name.empty() && manifest->version_name.size() <= update::max_version_name_bytes,
                 "a version name of 1 to 24 bytes");
    for (char c : manifest->version_name) FUZZ_REQUIRE(version_name_char(c), "a version name of plain characters");
    FUZZ_REQUIRE(!manifest->downloads.empty(), "an accepted manifest offers a package");
    for (const update::UpdateDownload& download : manifest->downloads) {
        // The base ends in a slash, so a sibling such as "downloads-old/" does not match, and the
        // strict size test rejects the bare folder address.
        FUZZ_REQUIRE(download.url.starts_with(profile.downloads_base) && download.url.size() > profile.downloads_base.size(),
                     "a package lies under the channel's folder");
        FUZZ_REQUIRE(download.url.find("..") == std::string::npos, "a package's address climbs no folder");
        FUZZ_REQUIRE(download.bytes >= 1 && download.bytes <= profile.max_package_bytes, "a package within the cap");
        FUZZ_REQUIRE(update::is_sha256_hex(download.sha256), "a package named by its digest");
        for (char c : download.sha256) FUZZ_REQUIRE(!(c >= 'A' && c <= 'F'), "the digest in lower case");
        FUZZ_REQUIRE(!download.platform.empty(), "a package names its platform");
    }
    const update::UpdateDownload* offered = update::find_platform_download(*manifest, update::update_platform_key);
    // A null result is accepted, since a valid manifest may offer nothing for this platform.
    FUZZ_REQUIRE(offered == nullptr || offered->platform == update::update_platform_key, "the offer is this platform's");
    return 0;
}
