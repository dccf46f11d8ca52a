#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.h"

#include "update/downloads_save.h"
#include "update/install_plan.h"
#include "update/staging.h"
#include "update/update_channel.h"
#include "update/update_service.h"

// The download of an offered package: streamed to an unnamed file on disk and hashed as it
// arrives, held to the published size, verified against the published SHA-256, then staged
// beside the installation or saved to the Downloads folder. Its outcome reaches the game and the
// menu through the update state, the notices and the log, never a return value.
namespace quorvane::update {

// The chunk the progress follows: the state moves once per this many bytes received.
constexpr uint64_t download_progress_step_bytes = 256 * 1024;
constexpr uint64_t package_download_timeout_s = 600;

// What a download run takes from its surroundings; tests replace them.
struct DownloadSeams {
    // The installation to stage beside; unset: installed_copy_dir().
    std::optional<std::optional<InstallPlan>> plan;
    StagingLimits staging;
    DownloadsSeams downloads;
    // Each received count the state moved to.
    std::function<void(uint64_t received)> on_progress;
    // Called before staging unpacks each entry.
    std::function<void(uint64_t index)> before_entry;
};

// A published checksum: exactly 64 ASCII hex digits of either case.
bool is_published_checksum(std::string_view);

// Whether `length` bytes with the lower-case hex SHA-256 `digest` are the package `offer`
// publishes; the failure says why not, as the download's warning tells it.
Result<void> verify_update_package(uint64_t length, std::string_view digest, const UpdateOffer& offer);

// The download thread's body: one pass, no retry of its own. Its outcome goes to `service`.
void run_update_download(UpdateService& service, const UpdateOffer& offer, const DownloadSeams& = {});

// The download's last step for a verified package: staged beside `plan` and recorded, with the
// installation lock taken and kept, or saved to the Downloads folder when it cannot be staged
// there (another running copy holding the lock included). Nothing is staged once the program is
// leaving.
void stage_verified_package(UpdateService& service, std::span<const uint8_t> package, const UpdateOffer& offer,
                            const InstallPlan& plan, const DownloadSeams& = {});

}  // namespace quorvane::update
