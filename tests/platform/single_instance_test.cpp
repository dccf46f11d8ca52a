/*
 * Checks how one running game keeps a second one out and how a later start wakes the first. A
 * folder is chosen from the environment, a lock file in it admits one holder, and a Unix socket in
 * it carries a fixed message that makes the holder's listener run a callback. The listener reports
 * from its own thread, so the tests wait for a count, or for the connection to be closed, before
 * they judge the outcome.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "test_support.h"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link reports its own mode and not its target's. The mask keeps the
// permission bits, with setuid, setgid and sticky, and drops the file type.
mode_t mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(InstanceDir, PrefersTheRuntimeDirThenTheCacheFolders) {
    test::TempDir dir;
    const std::string root = dir.path().string();
    struct Case {
        std::string name;
        InstanceDirEnv env;
        std::optional<fs::path> expected;  // none: an error
        bool made = false;                 // created by the call, mode 0700
    };
    // An empty or relative value is passed over for the next one. The runtime dir is used as it
    // stands, while the cache home gets "quorvane" and the home ".cache/quorvane" appended. The
    // fourth case uses home2 because the third has already made the folder under home, and a
    // folder that exists would not show that the call creates it.
    const Case cases[] = {
        {"runtime dir", {root + "/run", root + "/cache", root + "/home"}, fs::path(root + "/run")},
        {"relative runtime dir", {"run", root + "/cache", root + "/home"}, fs::path(root + "/cache/quorvane"), true},
        {"empty runtime dir", {"", std::nullopt, root + "/home"}, fs::path(root + "/home/.cache/quorvane"), true},
        {"relative cache home", {std::nullopt, "cache", root + "/home2"}, fs::path(root + "/home2/.cache/quorvane"), true},
        {"nothing set", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
        {"only relative values", {"run", "cache", "home"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = instance_dir(c.env);
        if (!c.expected) {
            EXPECT_FALSE(got.ok());
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(*got, *c.expected);
        if (c.made) {
            EXPECT_EQ(mode_of(*got), 0700u);
        }
    }
}

TEST(InstanceLock, OnlyOneHolderAtATime) {
    test::TempDir dir;
    const fs::path file = instance_lock_path(dir.path());
    EXPECT_EQ(file.filename(), "org.quorvane.TovandryVadiv.game.lock");
    {
        auto first = TRY_OR_FAIL(InstanceLock::try_acquire(file));
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(mode_of(file), 0600u);
        // This second attempt comes from the same process, so the lock has to belong to the open
        // file: a classic fcntl record lock would let its own process in again. A lock that is
        // held gives an empty optional, not an error.
        auto second = TRY_OR_FAIL(InstanceLock::try_acquire(file));
        EXPECT_FALSE(second.has_value());
    }
    // Leaving the block destroyed the holder, which must free the lock.
    auto again = TRY_OR_FAIL(InstanceLock::try_acquire(file));
    EXPECT_TRUE(again.has_value());
}

TEST(InstanceLock, RefusesALinkAndAFileForAFolderNamingTheFile) {
    test::TempDir dir;
    const fs::path target = dir.path() / "elsewhere";
    const fs::path link = dir.path() / "linked.lock";
    fs::create_symlink(target, link);
    test::write_text(dir.path() / "not-a-folder", "x");
    for (const fs::path& file : {link, dir.path() / "not-a-folder" / "x.lock"}) {
        SCOPED_TRACE(file.string());
        auto got = InstanceLock::try_acquire(file);
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error().to_string().find(file.string()), std::string::npos) << got.error().to_string();
    }
    // The link's target never existed, so an open that followed the link would have created it.
    EXPECT_FALSE(fs::exists(target));
}

// Counts the activations a listener reports.
class Activations {
public:
    void add() {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    // The count once it reaches `at_least`, or what it is after the limit.
    int wait_for(int at_least) {
        std::unique_lock lock(m_mutex);
        // The condition is tested before sleeping, so an activation that came earlier is not
        // missed, and wait_for(0) returns the present count at once.
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_count >= at_least; });
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;  // guarded by m_mutex
};

// Connects to `socket`, sends `bytes`, and waits until the listener has closed the connection,
// which it does only after judging the message (and running the callback). False when the
// connection failed or was not closed in time.
bool send_and_wait(const char* socket, std::string_view bytes) {
    // Keep this body to system calls and plain memory work: IgnoresAnotherUser runs it in a forked
    // child of a threaded process, where an allocation could block on a lock that another thread
    // held at the fork.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zeroed struct keeps a terminator.
    std::strncpy(address.sun_path, socket, sizeof(address.sun_path) - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool closed = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; a SIGPIPE would end the
        // test program.
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            // The listener may judge a connection before reading it (another user's) and close it.
            closed = errno == EPIPE || errno == ECONNRESET;
        } else {
            ::shutdown(fd, SHUT_WR);
            // The half-close above gives the listener its end of input, even for an empty message,
            // while the read side stays open to see the listener close in turn.
            pollfd wait{fd, POLLIN, 0};
            char byte = 0;
            // End of input, or a reset when the listener left bytes unread.
            closed = ::poll(&wait, 1, 20'000) == 1 && ::read(fd, &byte, 1) <= 0;
        }
    }
    ::close(fd);
    return closed;
}

class ActivationListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_listener = TRY_OR_FAIL(ActivationListener::start(m_socket, [this] { m_activations.add(); }));
    }
    test::TempDir m_dir;
    // Computed from m_dir, so the folder must stay declared above it.
    fs::path m_socket = activation_socket_path(m_dir.path());
    Activations m_activations;  // before the listener, whose thread reports to it
    std::unique_ptr<ActivationListener> m_listener;
};

TEST_F(ActivationListenerTest, ALaterStartActivatesTheHolder) {
    EXPECT_EQ(m_socket.filename(), "org.quorvane.TovandryVadiv.game.sock");
    EXPECT_EQ(mode_of(m_socket) & 0777, 0600u);
    EXPECT_TRUE(request_activation(m_socket));
    // The callback runs on the listener's thread, so the count is waited for rather than read at
    // once.
    EXPECT_EQ(m_activations.wait_for(1), 1);
    EXPECT_TRUE(request_activation(m_socket));
    EXPECT_EQ(m_activations.wait_for(2), 2);

    // Destroying the listener must also remove the socket file.
    m_listener.reset();
    EXPECT_FALSE(fs::exists(m_socket));
    EXPECT_FALSE(request_activation(m_socket));  // nobody listens any more
}

TEST_F(ActivationListenerTest, IgnoresEverythingButTheOneMessage) {
    // Near misses around the accepted text: nothing, no line feed, wrong case, the message twice,
    // and the message with more behind it. They require a match of the whole input, not of its
    // start.
    const std::string cases[] = {"", "activate", "ACTIVATE\n", "activate\nactivate\n", "activate\n\n",
                                 "activate\n" + std::string(64, 'x'), std::string(200, 'a')};
    for (const auto& bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        ASSERT_TRUE(send_and_wait(m_socket.c_str(), bytes));
        // The connection is closed by now, so the message has been judged and a count of 0 is
        // final, not merely early.
        EXPECT_EQ(m_activations.wait_for(0), 0);
    }
    // The right message comes last, to show that the listener still works after the refused ones.
    ASSERT_TRUE(send_and_wait(m_socket.c_str(), activation_message));
    EXPECT_EQ(m_activations.wait_for(1), 1);
}

TEST_F(ActivationListenerTest, IgnoresAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Open the way for the other user, so that only the listener's own check stands between.
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m_socket.c_str(), 0666), 0);
    const char* socket = m_socket.c_str();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Exit code 2 means the change of user failed, 3 that the message did not get through. The
    // group is changed first, because setgid would be refused once root is given up.
    if (child == 0) {
        // Only system calls from here: the parent has threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(send_and_wait(socket, activation_message) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // With exit code 0 the listener did get the connection and close it, so the count of 0 below
    // comes from its refusal and not from a connection that failed.
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user's message did not reach the listener";
    EXPECT_EQ(m_activations.wait_for(0), 0);
}

TEST(ActivationListener, ReplacesAStaleFile) {
    test::TempDir dir;
    const fs::path socket = activation_socket_path(dir.path());
    // A file at the path would make bind fail with "address in use", so start() has to clear it
    // away first.
    test::write_text(socket, "left over");
    Activations activations;
    auto listener = TRY_OR_FAIL(ActivationListener::start(socket, [&] { activations.add(); }));
    EXPECT_TRUE(request_activation(socket));
    EXPECT_EQ(activations.wait_for(1), 1);
}

TEST(ActivationListener, APathTooLongForASocketActivatesNothing) {
    test::TempDir dir;
    // A socket path has room for 108 bytes on Linux; the name alone takes 120, so it cannot fit
    // wherever the temporary folder lies.
    const fs::path socket = dir.path() / std::string(120, 's');
    auto listener = ActivationListener::start(socket, [] {});
    ASSERT_FALSE(listener.ok());
    EXPECT_NE(listener.error().to_string().find("too long for a socket"), std::string::npos);
    EXPECT_FALSE(request_activation(socket));
    EXPECT_FALSE(request_activation(activation_socket_path(dir.path())));  // nobody listens
}

}  // namespace
}  // namespace quorvane::platform
