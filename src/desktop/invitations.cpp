/*
 * Reads an invitation code from the command line, stores it for the game and lets one instance run
 * at a time. claim_single_instance drives this: it tries the lock, writes the code whether or not
 * it got the lock, then either asks the running instance to show itself or starts a listener and
 * registers the link scheme. Lock and listener leave in the returned SingleInstance, so the claim
 * lasts as long as the caller keeps that object.
 */
#include "desktop/invitations.h"

#include <cstdint>

#include "core/ascii.h"
#include "core/bytes.h"
#include "core/log.h"
#include "host/storage_functions.h"
#include "platform/url_scheme.h"
#include "shell/sdl_window.h"
#include "update/product_profile.h"

namespace quorvane::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "quorvane::invite_windows";
// Must stay equal to the scheme in invitation_prefix, or the desktop would pass on links that
// invitation_code refuses.
constexpr std::string_view url_scheme = "rodorovoderiz";
constexpr std::string_view product_title = update::product_profile.display_name;

std::optional<uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

bool ascii_alnum(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The desktop entry that opens links with this executable, and xdg-mime making it the scheme's
// handler. Start-up goes on whatever happens here.
void register_invitation_links(const InstanceContext& context) {
    if (!context.exe) return;
    platform::UrlSchemeHandler handler;
    handler.scheme = url_scheme;
    handler.entry_id = platform::instance_id;
    handler.name = product_title;
    handler.comment = std::string(product_title) + " invitation";
    handler.exe = *context.exe;
    handler.icon = context.icon;
    auto applications = platform::user_applications_dir();
    // A failed folder lookup and a failed registration end in the same warning; the cause goes to
    // the debug line only.
    Result<void> done = applications.ok() ? platform::register_url_scheme(handler, applications.value())
                                          : Result<void>(applications.error());
    if (!done.ok()) {
        log::warn(log_target, "Could not register {} invitation links for this user", product_title);
        log::debug(log_target, "registering the {} links: {}", url_scheme, done.error().to_string());
        return;
    }
    log::info(log_target, "Registered {} invitation links for this user", product_title);
}

}  // namespace

std::optional<std::string> invitation_code(std::string_view argument) {
    // The prefix takes 21 bytes, so a link of at most 57 leaves 36: twelve characters, each
    // written as %XX. For an argument shorter than the prefix, substr yields a shorter text that
    // does not match.
    if (argument.size() >= invitation_link_limit_bytes || argument.substr(0, invitation_prefix.size()) != invitation_prefix)
        return std::nullopt;
    std::string_view part = argument.substr(invitation_prefix.size());
    if (part.empty()) return std::nullopt;
    std::string code;
    for (size_t i = 0; i < part.size(); ++i) {
        uint8_t byte = static_cast<uint8_t>(part[i]);
        if (byte == '%') {
            // The index tests refuse a link that breaks off after % or %4. A whole %41 gives 4 <<
            // 4 | 1 = 65, the letter A.
            auto high = i + 1 < part.size() ? hex_digit(part[i + 1]) : std::nullopt;
            auto low = i + 2 < part.size() ? hex_digit(part[i + 2]) : std::nullopt;
            if (!high || !low) return std::nullopt;
            byte = static_cast<uint8_t>(*high << 4 | *low);
            i += 2;
        }
        // Tested after decoding, so %20 is refused like a plain space, and %25 yields a % that is
        // refused, not decoded again.
        if (!ascii_alnum(byte)) return std::nullopt;
        code.push_back(static_cast<char>(byte));
    }
    // Needed beside the byte limit: 36 plain letters fit into a link but are too many for a code.
    if (code.size() > max_invitation_code_chars) return std::nullopt;
    return core::ascii_upper(code);
}

std::optional<std::string> last_invitation_code(std::span<const std::string> args) {
    std::optional<std::string> last;
    for (const std::string& arg : args)
        if (auto code = invitation_code(arg)) last = std::move(code);
    return last;
}

Result<std::optional<SingleInstance>> claim_single_instance(std::span<const std::string> args,
                                                            const InstanceContext& context) {
    const fs::path dir = TRY(platform::instance_dir(platform::instance_dir_env()));
    std::optional<platform::InstanceLock> lock = TRY(platform::InstanceLock::try_acquire(platform::instance_lock_path(dir)));

    // Written before the look at the lock: a running game reads the entry itself, so the code
    // reaches it without travelling over the socket. A failed write releases the lock.
    if (auto code = last_invitation_code(args)) {
        auto bytes = core::text_bytes(*code);
        TRY(host::write_storage_file(context.storage_root, invitation_storage_key, bytes));
    }

    const fs::path socket = platform::activation_socket_path(dir);
    // Whether or not anyone answers, this start ends without a claim, since the lock is held
    // elsewhere.
    if (!lock) {
        if (!platform::request_activation(socket))
            log::debug(log_target, "no running instance answered on {}", socket.string());
        return std::optional<SingleInstance>();
    }

    SingleInstance instance{std::move(*lock), nullptr};
    // Reached only with the lock held, so a second start does not compete for the socket. If the
    // listener fails, the claim still succeeds.
    auto listener = platform::ActivationListener::start(socket, shell::request_window_activation);
    if (listener.ok())
        instance.listener = std::move(listener).value();
    else
        log::warn(log_target, "later starts cannot bring this window forward: {}", listener.error().to_string());
    register_invitation_links(context);
    return std::optional<SingleInstance>(std::move(instance));
}

}  // namespace quorvane::desktop
