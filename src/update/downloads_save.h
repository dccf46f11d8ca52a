#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "update/update_channel.h"

// Keeping a verified package the running copy cannot install itself: saved in the user's
// Downloads folder, shown in the file manager, and announced to the game. The download thread.
namespace quorvane::update {

class UpdateService;

// What the save reads from the system; tests replace each.
struct DownloadsSeams {
    std::function<std::filesystem::path()> downloads_dir;  // platform::downloads_dir by default
    std::function<Result<void>(const std::filesystem::path& folder)> reveal;  // xdg-open on the folder
};

// Keeps the ASCII letters and digits, "-", "." and "_", in order; drops everything else.
std::string sanitize_file_name(std::string_view);
// "<stem>-<version>-<platform>.<zip or apk>".
std::string saved_package_name(std::string_view artifact_stem, std::string_view version_name, std::string_view platform);

// Saves `package` as the Downloads folder's package file and publishes "readonly|…" (the copy
// cannot replace itself) or "ready|…" with its path, or "failed|<name>|<url>" when it could not
// be written, through `service`, whose channel names the file. The update state is left as it is.
void save_update_to_downloads(UpdateService& service, std::span<const uint8_t> package, const UpdateOffer&,
                              std::string_view version_name, UpdateError reason, const DownloadsSeams& = {});

}  // namespace quorvane::update
