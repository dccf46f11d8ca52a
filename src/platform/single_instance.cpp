#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/env.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/owned.h"
#include "core/thread.h"

namespace quorvane::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "runtime::platform";
// How long the listener sleeps between looks at its stop flag when nothing wakes it.
constexpr int listener_poll_ms = 1000;
// Later starts that may wait at once for the holder to take their connection.
constexpr int activation_backlog = 8;

using core::Fd;

// XDG base folders must be absolute; an empty or relative value is as good as unset.
std::optional<fs::path> absolute_dir(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return fs::path(*value);
}

// Creates `dir` (and its parents) when missing; the folder itself gets mode 0700.
Result<void> ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (ec) return Error(os_error_text(ec)).context(
            fmt::format("creating {}", dir.parent_path().string()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Error(os_error_text(errno)).context(fmt::format("creating {}", dir.string()));
    // A folder of ours left looser by an older start or by hand is closed again; the lock file
    // reports anything else that is wrong with it.
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(dir.c_str(), 0700);
    return ok();
}

// The socket address of `path`; nothing when the path does not fit in one.
std::optional<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

int ms_left(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

InstanceDirEnv instance_dir_env() {
    return {core::env_value("XDG_RUNTIME_DIR"), core::env_value("XDG_CACHE_HOME"), core::env_value("HOME")};
}

Result<fs::path> instance_dir(const InstanceDirEnv& env) {
    if (auto runtime = absolute_dir(env.runtime_dir)) return *runtime;
    std::optional<fs::path> dir;
    if (auto cache = absolute_dir(env.cache_home))
        dir = *cache / "quorvane";
    else if (auto home = absolute_dir(env.home))
        dir = *home / ".cache" / "quorvane";
    if (!dir) return Error::msg("no folder for the single-instance lock: XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME are unset");
    TRY(ensure_private_dir(*dir));
    return *dir;
}

fs::path instance_lock_path(const fs::path& dir) { return dir / (std::string(instance_id) + ".lock"); }
fs::path activation_socket_path(const fs::path& dir) { return dir / (std::string(instance_id) + ".sock"); }

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const fs::path& file) {
    Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Error(os_error_text(errno)).context(fmt::format("opening the single-instance lock {}", file.string()));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
        return Error(os_error_text(errno)).context(fmt::format("locking the single-instance lock {}", file.string()));
    }
    return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
}

struct ActivationListener::Impl {
    fs::path path;
    Fd socket;
    Fd wake;  // an eventfd: written once to stop the thread at once
    std::function<void()> on_activate;
    std::atomic<bool> stopping{false};
    bool bound = false;  // the socket file is ours to remove
    core::Thread thread;  // last: joined before what it reads goes

    void run();
    void serve(int connection);
};

void ActivationListener::Impl::run() {
    while (!stopping.load()) {
        pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, listener_poll_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            log::warn(log_target, "activation socket {} stopped: {}", path.string(), os_error_text(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        Fd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) continue;  // the peer gave up already, or a transient failure
        serve(connection.get());
    }
}

void ActivationListener::Impl::serve(int connection) {
    // The socket sits in a folder of this user's, but another user's process that reached it
    // anyway (a looser folder mode) must not raise our window.
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer) ||
        peer.uid != ::geteuid()) {
        log::debug(log_target, "ignored an activation from uid {}", peer.uid);
        return;
    }
    char buffer[max_activation_message_bytes];
    size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(activation_read_limit_ms);
    while (got < sizeof(buffer)) {
        pollfd fds[2] = {{connection, POLLIN, 0}, {wake.get(), POLLIN, 0}};
        const int n = ::poll(fds, 2, ms_left(until));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || fds[1].revents != 0) break;
        const ssize_t r = ::read(connection, buffer + got, sizeof(buffer) - got);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (std::string_view(buffer, got) != activation_message) {
        log::debug(log_target, "ignored an activation message of {} bytes", got);
        return;
    }
    on_activate();
}

ActivationListener::ActivationListener() : m_impl(std::make_unique<Impl>()) {}

ActivationListener::~ActivationListener() {
    m_impl->stopping.store(true);
    // A failed wake-up only delays the stop: the thread sees the flag within one poll interval.
    const uint64_t one = 1;
    if (m_impl->wake) {
        [[maybe_unused]] const ssize_t woken = ::write(m_impl->wake.get(), &one, sizeof(one));
    }
    if (m_impl->thread.joinable()) m_impl->thread.join();
    if (m_impl->bound) ::unlink(m_impl->path.c_str());
}

Result<std::unique_ptr<ActivationListener>> ActivationListener::start(const fs::path& path,
                                                                      std::function<void()> on_activate) {
    auto address = socket_address(path);
    if (!address) return Error::msg("the path {} is too long for a socket", path.string());
    std::unique_ptr<ActivationListener> listener(new ActivationListener());
    Impl& impl = *listener->m_impl;
    impl.path = path;
    impl.on_activate = std::move(on_activate);
    impl.socket = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!impl.socket) return Error(os_error_text(errno)).context("making the activation socket");
    // Whatever is left at our name is stale: the caller holds the instance lock. A folder there
    // is not ours to remove, and bind reports it.
    struct stat existing{};
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode) && ::unlink(path.c_str()) != 0)
        return Error(os_error_text(errno)).context(fmt::format("removing the stale socket {}", path.string()));
    if (::bind(impl.socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
        return Error(os_error_text(errno)).context(fmt::format("binding {}", path.string()));
    impl.bound = true;
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(impl.socket.get(), activation_backlog) != 0)
        return Error(os_error_text(errno)).context(fmt::format("listening on {}", path.string()));
    impl.wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl.wake) return Error(os_error_text(errno)).context("making the activation listener's wake-up");
    impl.thread = TRY(core::spawn_thread("quorvane-activation", [&impl] { impl.run(); }));
    return listener;
}

bool request_activation(const fs::path& path) {
    auto address = socket_address(path);
    if (!address) return false;
    // Non-blocking: a holder whose queue is full (a hung first instance) fails the connect at
    // once instead of holding this start up.
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return false;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) return false;
    // A few bytes always fit in a fresh socket's buffer, so this does not wait.
    const ssize_t sent = ::send(socket.get(), activation_message.data(), activation_message.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(activation_message.size())) return false;
    ::shutdown(socket.get(), SHUT_WR);
    return true;
}

}  // namespace quorvane::platform
