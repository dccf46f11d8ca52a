#include "update/update_profile.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "build_settings.h"
#include "core/log.h"

namespace quorvane::update {
namespace {

constexpr std::string_view log_target = "runtime::update_check";
constexpr std::string_view update_host_env = "QUORVANE_UPDATE_HOST";
constexpr uint64_t product_max_package_bytes = uint64_t{512} << 20;
constexpr uint64_t platform_max_package_bytes = uint64_t{1} << 30;

struct Profiles {
    UpdateProfile product;
    UpdateProfile platform;
};

// Built at the first use and never destroyed: update threads the process does not join may
// still read them while static destructors run.
std::mutex g_build_mutex;
std::atomic<const Profiles*> g_profiles{nullptr};
// The write-once cell: empty until the platform registers.
std::atomic<const UpdateProfile*> g_registered{nullptr};

std::optional<std::string> env_value(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

const Profiles& profiles() {
    if (const Profiles* built = g_profiles.load()) return *built;
    std::lock_guard lock(g_build_mutex);
    if (const Profiles* built = g_profiles.load()) return *built;
    const std::optional<std::string> host = update_host_override(env_value(update_host_env));
    auto* built = new Profiles{make_update_profile(UpdateChannel::Product, host.value_or(std::string(product_site_url))),
                               make_update_profile(UpdateChannel::Platform, host.value_or(std::string(platform_site_url)))};
    g_profiles.store(built);
    return *built;
}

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
        profile.display_name = "Quorvane";
        profile.artifact_stem = "Quorvane";
        profile.no_check_env = "QUORVANE_NO_UPDATE_CHECK";
        profile.status_entry = "quorvane.update";
        profile.request_entry = "quorvane.update.get";
        profile.off_entry = "quorvane.update.off";
        profile.max_package_bytes = platform_max_package_bytes;
    } else {
        profile.display_name = "Tovandry Vadiv";
        profile.artifact_stem = "Tovandry-Vadiv";
        profile.no_check_env = "TOVANDRY_VUVUD_NO_UPDATE_CHECK";
        profile.status_entry = "pellwick.update";
        profile.request_entry = "pellwick.update.get";
        profile.off_entry = "pellwick.update.off";
        profile.max_package_bytes = product_max_package_bytes;
    }
    return profile;
}

const UpdateProfile& product_update_profile() { return profiles().product; }
const UpdateProfile& platform_update_profile() { return profiles().platform; }

const UpdateProfile& current_update_profile() {
    if (const UpdateProfile* registered = g_registered.load()) return *registered;
    return product_update_profile();
}

void register_platform_update_profile() {
    const UpdateProfile* expected = nullptr;
    g_registered.compare_exchange_strong(expected, &platform_update_profile());
}

std::optional<std::string> update_host_override(const std::optional<std::string>& env) {
    if (!env || env->empty()) return std::nullopt;
    constexpr std::string_view scheme = "https://";
    std::string_view origin = *env;
    if (origin.size() > scheme.size() && origin.back() == '/') origin.remove_suffix(1);
    bool usable = origin.size() > scheme.size() && origin.substr(0, scheme.size()) == scheme;
    for (char c : origin.substr(usable ? scheme.size() : 0)) usable = usable && origin_char(c);
    if (!usable) {
        log::warn(log_target, "QUORVANE_UPDATE_HOST ignored: not an https origin");
        return std::nullopt;
    }
    return std::string(origin);
}

void reset_update_profile() {
    std::lock_guard lock(g_build_mutex);
    // The old records are left alive: a test may still hold a reference to one.
    g_profiles.store(nullptr);
    g_registered.store(nullptr);
}

}  // namespace quorvane::update
