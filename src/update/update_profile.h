#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

#include "update/product_profile.h"

// The update channel this process belongs to. One executable serves two: the product (the
// card-game collection, the default) and the platform (the bare runtime, chosen when the
// configuration's app id is "quorvane"). The choice is made once at start-up and never changes.
// Any thread.
namespace quorvane::update {

struct UpdateProfile {
    std::string_view display_name;   // in log lines, notices and refusal texts
    std::string_view artifact_stem;  // file-name stem of a package saved to the Downloads folder
    std::string manifest_url;        // "<site>/downloads/manifest.json"
    std::string downloads_base;      // "<site>/downloads/": every package URL starts with it
    std::string_view no_check_env;   // any non-empty value switches the check off
    std::string_view status_entry;   // storage entry the game reads its notices from
    std::string_view request_entry;  // storage entry the game writes "1" (download) or "2" (apply) to
    std::string_view off_entry;      // storage entry that switches the check off when it holds "1"
    uint64_t max_package_bytes = 0;  // the largest package a manifest may publish
};

enum class UpdateChannel { Product, Platform };

// The channel's record with its download host at `site`, an origin without a final slash.
UpdateProfile make_update_profile(UpdateChannel, std::string_view site);

// The two records of a run and the write-once choice between them: the product's until the
// platform registers, and the first registration is final. Any thread.
class UpdateProfiles {
public:
    // The build's sites, or the QUORVANE_UPDATE_HOST origin in place of both, read now.
    UpdateProfiles();
    UpdateProfiles(const UpdateProfiles&) = delete;
    UpdateProfiles& operator=(const UpdateProfiles&) = delete;

    const UpdateProfile& product() const { return m_product; }
    const UpdateProfile& platform() const { return m_platform; }
    // The platform's record once registered, else the product's. Reading never registers
    // anything, so a registration after a read still takes effect for later reads.
    const UpdateProfile& current() const;
    // Later calls change nothing.
    void register_platform();

private:
    UpdateProfile m_product;
    UpdateProfile m_platform;
    std::atomic<bool> m_platform_registered{false};
};

// The origin QUORVANE_UPDATE_HOST gives, when it is one over https ("https://host[:port]", a
// final slash dropped); none when it is unset or empty; an error, to be warned of and ignored,
// for anything else.
Result<std::optional<std::string>> update_host_override(const std::optional<std::string>& env_value);

// This build's platform, as the manifest's downloads name it.
inline constexpr std::string_view update_platform_key = "linux";
// The version name recorded when the configuration gives a version code without a name.
inline constexpr std::string_view default_version_name = "0.1.0";
// The app id that selects the platform's channel.
inline constexpr std::string_view platform_app_id = product_profile.platform_app_id;

}  // namespace quorvane::update
