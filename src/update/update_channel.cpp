/*
 * Turns a refusal from the update steps into a short phrase with no final period, which
 * start_update_check logs as it stands.
 */
#include "update/update_channel.h"

#include <fmt/format.h>

namespace quorvane::update {

std::string update_error_text(UpdateError kind, const UpdateProfile& profile) {
    const std::string_view name = profile.display_name;
    switch (kind) {
        case UpdateError::NotInstalled: return fmt::format("this copy is not an installed {} package", name);
        case UpdateError::CannotReplaceItself: return fmt::format("{} cannot replace itself where it is installed", name);
        case UpdateError::NoAppInPackage: return fmt::format("the downloaded package did not hold a {} app", name);
        case UpdateError::SwapFailed: return "the swap did not go through, so nothing was changed";
        case UpdateError::NothingStaged: return "nothing is staged";
        case UpdateError::HeldElsewhere: return "another running copy is updating it";
        case UpdateError::SwitchedOff: return fmt::format("{} update check is switched off", name);
    }
    // Reached only by a value without an enumerator, such as 3, which UpdateError skips between
    // NoAppInPackage (2) and SwapFailed (4). With no default in the switch, compilers can warn
    // when a new kind has no case.
    return "the update failed";
}

}  // namespace quorvane::update
