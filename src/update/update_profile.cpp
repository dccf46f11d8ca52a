/*
 * Builds both channels' records once, in the UpdateProfiles constructor, from the built-in sites
 * or from one overriding origin. After that the records are not written again; choosing a channel
 * only raises an atomic flag that current() reads. That is why readers need no lock, and why a
 * reference taken before the platform registers stays valid but keeps naming the product.
 */
#include "update/update_profile.h"

#include <cstdlib>

#include "build_settings.h"
#include "core/env.h"
#include "core/log.h"

namespace quorvane::update {
namespace {

constexpr std::string_view log_target = "runtime::update_check";
constexpr const char* update_host_env = "QUORVANE_UPDATE_HOST";
constexpr uint64_t product_max_package_bytes = uint64_t{512} << 20;
constexpr uint64_t platform_max_package_bytes = uint64_t{1} << 30;

// A slash, "?", "#" or "@" is left out, so an origin with a path, query or user name fails;
// brackets and colons admit IPv6 hosts and ports.
bool origin_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':' || c == '[' || c == ']';
}

}  // namespace

UpdateProfile make_update_profile(UpdateChannel channel, std::string_view site) {
    UpdateProfile profile;
    profile.manifest_url = std::string(site) + "/downloads/manifest.json";
    profile.downloads_base = std::string(site) + "/downloads/";
    if (channel == UpdateChannel::Platform) {
        profile.display_name = product_profile.platform_name;
        profile.artifact_stem = "Quorvane";
        profile.no_check_env = "QUORVANE_NO_UPDATE_CHECK";
        profile.status_entry = "quorvane.update";
        profile.request_entry = "quorvane.update.get";
        profile.off_entry = "quorvane.update.off";
        profile.max_package_bytes = platform_max_package_bytes;
    } else {
        profile.display_name = product_profile.display_name;
        profile.artifact_stem = "Tovandry-Vadiv";
        profile.no_check_env = "TOVANDRY_VUVUD_NO_UPDATE_CHECK";
        profile.status_entry = "pellwick.update";
        profile.request_entry = "pellwick.update.get";
        profile.off_entry = "pellwick.update.off";
        profile.max_package_bytes = product_max_package_bytes;
    }
    return profile;
}

UpdateProfiles::UpdateProfiles() {
    const Result<std::optional<std::string>> override = update_host_override(core::env_value(update_host_env));
    if (!override) log::warn(log_target, "{}", override.error().message());
    // A refused override counts as none here, so after the warning both channels fall back to
    // their built-in sites.
    const std::optional<std::string> host = override.value_or(std::nullopt);
    m_product = make_update_profile(UpdateChannel::Product, host.value_or(std::string(product_site_url)));
    m_platform = make_update_profile(UpdateChannel::Platform, host.value_or(std::string(platform_site_url)));
}

const UpdateProfile& UpdateProfiles::current() const {
    return m_platform_registered.load() ? m_platform : m_product;
}

void UpdateProfiles::register_platform() { m_platform_registered.store(true); }

Result<std::optional<std::string>> update_host_override(const std::optional<std::string>& env) {
    if (!env || env->empty()) return std::optional<std::string>();
    constexpr std::string_view scheme = "https://";
    std::string_view origin = *env;
    if (origin.size() > scheme.size() && origin.back() == '/') origin.remove_suffix(1);
    bool usable = origin.size() > scheme.size() && origin.substr(0, scheme.size()) == scheme;
    // `usable` can only fall in this loop, so one bad character anywhere refuses the whole value.
    for (char c : origin.substr(usable ? scheme.size() : 0)) usable = usable && origin_char(c);
    if (!usable) return Error("QUORVANE_UPDATE_HOST ignored: not an https origin");
    return std::optional<std::string>(origin);
}

}  // namespace quorvane::update
