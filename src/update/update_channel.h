#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "update/update_profile.h"

// What the update machinery and the game exchange: the package the check offers, the refusals
// of staging and installing with their texts, and the fixed log texts of the two user actions.
namespace quorvane::update {

// The package the manifest offers this platform.
struct UpdateOffer {
    std::string platform;
    std::string url;
    std::string sha256;  // 64 lower-case hex digits
    uint64_t bytes = 0;  // the published size
    std::string version_name;
    friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// Why an update could not be staged or installed.
enum class UpdateError : uint8_t { NotInstalled = 0, CannotReplaceItself = 1, NoAppInPackage = 2, SwapFailed = 4 };
// The refusal text, naming the profile's product.
std::string update_error_text(UpdateError, const UpdateProfile&);

inline constexpr std::string_view nothing_staged_text = "Nothing is staged, so there is nothing to restart into";
inline constexpr std::string_view download_running_text = "A download is already running";

}  // namespace quorvane::update
