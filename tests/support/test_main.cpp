#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    // As the runtime's own main: a write to a peer that went away is an error, not the end of the
    // process. Libraries under test write to sockets of their own (the Vulkan loader's device
    // selection talks to the X server), and a busy server may close one first.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
