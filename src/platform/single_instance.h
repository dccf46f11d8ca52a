#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/fd.h"
#include "core/result.h"

// One running copy of the product per user: a lock file that only one process can hold, and a
// socket beside it on which the holder hears "show your window" from later starts. Both live in
// a folder only the user can enter.
namespace quorvane::platform {

// The product's application identifier; it names the lock file and the socket.
inline constexpr std::string_view instance_id = "org.quorvane.TovandryVadiv.game";

// The one message a later start sends: show the window.
inline constexpr std::string_view activation_message = "activate\n";
// A connection may say this much, within this time; anything else is ignored.
constexpr size_t max_activation_message_bytes = 64;
constexpr int activation_read_limit_ms = 1000;

// The variables the folder comes from; relative values count as unset, as XDG asks.
struct InstanceDirEnv {
    std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR
    std::optional<std::string> cache_home;   // XDG_CACHE_HOME
    std::optional<std::string> home;         // HOME
};
InstanceDirEnv instance_dir_env();  // read at each call

// $XDG_RUNTIME_DIR as it is; else $XDG_CACHE_HOME/quorvane, else $HOME/.cache/quorvane, created
// with mode 0700 when missing. An error when none of the three is set.
Result<std::filesystem::path> instance_dir(const InstanceDirEnv&);

std::filesystem::path instance_lock_path(const std::filesystem::path& dir);      // <dir>/<id>.lock
std::filesystem::path activation_socket_path(const std::filesystem::path& dir);  // <dir>/<id>.sock

// An exclusive lock on a file, held while this object lives (the kernel drops it when the
// process ends, however it ends).
class InstanceLock {
public:
    // Takes the lock without waiting; nothing when another process holds it. The file is created
    // with mode 0600 and never followed through a symbolic link. Errors name the file.
    static Result<std::optional<InstanceLock>> try_acquire(const std::filesystem::path& file);

private:
    // Closing the last descriptor of the open file releases the lock.
    using Descriptor = core::Fd;
    explicit InstanceLock(Descriptor fd) : m_fd(std::move(fd)) {}
    Descriptor m_fd;
};

// Serves the activation socket on a thread of its own: a connection from this user that says
// exactly `activation_message` runs `on_activate` on that thread. The socket file is made with
// mode 0600 (a stale one is replaced) and removed again when the listener goes.
class ActivationListener {
public:
    static Result<std::unique_ptr<ActivationListener>> start(const std::filesystem::path& socket,
                                                             std::function<void()> on_activate);
    ~ActivationListener();  // stops and joins the thread
    ActivationListener(const ActivationListener&) = delete;
    ActivationListener& operator=(const ActivationListener&) = delete;

private:
    ActivationListener();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Sends `activation_message` to the instance serving `socket`. False when nobody listens there,
// the path is too long for a socket address, or the connection fails: nothing is activated.
bool request_activation(const std::filesystem::path& socket);

}  // namespace quorvane::platform
