// A key and a password typed into the bundled shell's console in a window, as a user types them
// (xdotool), under a game that scans the whole shared memory for them every frame: the game
// never sees a byte of either, though the same texts typed as a plain line are found at once.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "agent/key_file.h"
#include "desktop/agent_e2e.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The texts tests/fixtures/desktop/secret_scanner.wat looks for.
constexpr const char* key = "sk-ant-api03-scanme-0123456789";
constexpr const char* password = "scanme-pass-4242";

// The scanner's frame count, or 0 before its first report.
uint32_t scanned_frames(test::AgentWindow& window) {
    const fs::path entry = window.storage() / "scan" / "frames";
    if (!fs::exists(entry)) return 0;
    const std::string bytes = test::read_text(entry);
    uint32_t frames = 0;
    if (bytes.size() == sizeof frames) std::memcpy(&frames, bytes.data(), sizeof frames);
    return frames;
}

// Until the scanner has looked at `frames` more frames than it had now.
bool scan_frames(test::AgentWindow& window, uint32_t frames) {
    const uint32_t from = scanned_frames(window);
    return test::wait_until([&] { return scanned_frames(window) >= from + frames; },
                            "the scanner's next " + std::to_string(frames) + " frames",
                            test::AgentWindow::window_limit);
}

TEST(TypedSecretsWindow, AGameScanningTheSharedMemoryFindsNoTypedKeyOrPassword) {
    test::AgentWindow window(test::AgentWindow::BundledShellOver{"desktop/secret_scanner.wasm"});
    ASSERT_TRUE(window.start());
    ASSERT_FALSE(window.window().empty());
    ASSERT_TRUE(scan_frames(window, 16)) << "the scanner runs";
    window.press("grave");

    window.enter(std::string("/setkey ") + key + " " + password);
    const fs::path key_file = window.folder() / ".api_key.enc";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(key_file); }, "the saved key file",
                                 test::AgentWindow::window_limit));
    window.enter(std::string("/unlock ") + password);
    // Lines run in the order they were entered: once this one has, the unlock has too.
    window.enter("/newmod after");
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(window.mods() / "after"); }, "the marker mod",
                                 test::AgentWindow::window_limit));
    ASSERT_TRUE(scan_frames(window, 32));
    EXPECT_FALSE(fs::exists(window.storage() / "scan" / "key")) << "the game saw the key";
    EXPECT_FALSE(fs::exists(window.storage() / "scan" / "pass")) << "the game saw the password";

    // The same texts as a plain line stand in the console's memory, where the game finds them.
    window.enter(std::string("/echo ") + key + " " + password);
    EXPECT_TRUE(test::wait_until(
        [&] { return fs::exists(window.storage() / "scan" / "key") && fs::exists(window.storage() / "scan" / "pass"); },
        "the scanner finding the plain line", test::AgentWindow::window_limit));

    const auto status = window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << window.stderr_text();
    const std::string log = window.log_text();
    EXPECT_EQ(log.find(password), std::string::npos);
}

// Key lines a user may get wrong: a password with a blank in it (the key lands where the provider
// goes), one word too many, and a password holding the console's own key. No reply quotes a word
// of them and no byte reaches the game; the console key is a character of the password.
TEST(TypedSecretsWindow, AKeyLineOfTheWrongShapeOrWithTheConsoleKeyLeavesNothingInTheGame) {
    test::AgentWindow window(test::AgentWindow::BundledShellOver{"desktop/secret_scanner.wasm"});
    ASSERT_TRUE(window.start());
    ASSERT_FALSE(window.window().empty());
    ASSERT_TRUE(scan_frames(window, 16)) << "the scanner runs";
    window.press("grave");

    window.enter(std::string("/setkey ") + key + " " + password + " two");
    window.enter(std::string("/setkey anthropic ") + key + " " + password + " two");
    const std::string tilde_password = std::string("ab~") + password;
    window.enter(std::string("/setkey ") + key + " " + tilde_password);
    const fs::path key_file = window.folder() / ".api_key.enc";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(key_file); }, "the saved key file",
                                 test::AgentWindow::window_limit));
    EXPECT_EQ(agent::decrypt_key_file(key_file, tilde_password).value_or("failed"), key);
    window.enter("/newmod after");
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(window.mods() / "after"); }, "the marker mod",
                                 test::AgentWindow::window_limit));
    ASSERT_TRUE(scan_frames(window, 32));
    EXPECT_FALSE(fs::exists(window.storage() / "scan" / "key")) << "the game saw the key";
    EXPECT_FALSE(fs::exists(window.storage() / "scan" / "pass")) << "the game saw the password";

    const auto status = window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << window.stderr_text();
    EXPECT_EQ(window.log_text().find(password), std::string::npos);
}

}  // namespace
}  // namespace quorvane
