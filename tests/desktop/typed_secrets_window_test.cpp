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

class TypedSecretsWindow : public ::testing::Test {
protected:
    // The window up under the scanning game, the console open.
    bool start_scanning() {
        if (!m_window.start() || m_window.window().empty() || !scan_frames(m_window, 16)) return false;
        m_window.press("grave");
        return true;
    }
    // Lines run in the order they were entered: once a marker line has run, every line before it
    // has too; then the scanner looks at the memory a while.
    bool lines_ran() {
        m_window.enter("/newmod after");
        return test::wait_until([&] { return fs::exists(m_window.mods() / "after"); }, "the marker mod",
                                test::AgentWindow::window_limit) &&
               scan_frames(m_window, 32);
    }

    test::AgentWindow m_window{test::AgentWindow::BundledShellOver{"desktop/secret_scanner.wasm"}};
};

TEST_F(TypedSecretsWindow, AGameScanningTheSharedMemoryFindsNoTypedKeyOrPassword) {
    test::AgentWindow& window = m_window;
    ASSERT_TRUE(start_scanning()) << "the scanner runs";

    window.enter(std::string("/setkey ") + key + " " + password);
    const fs::path key_file = window.folder() / ".api_key.enc";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(key_file); }, "the saved key file",
                                 test::AgentWindow::window_limit));
    window.enter(std::string("/unlock ") + password);
    ASSERT_TRUE(lines_ran());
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
TEST_F(TypedSecretsWindow, AKeyLineOfTheWrongShapeOrWithTheConsoleKeyLeavesNothingInTheGame) {
    test::AgentWindow& window = m_window;
    ASSERT_TRUE(start_scanning()) << "the scanner runs";

    window.enter(std::string("/setkey ") + key + " " + password + " two");
    window.enter(std::string("/setkey anthropic ") + key + " " + password + " two");
    const std::string tilde_password = std::string("ab~") + password;
    window.enter(std::string("/setkey ") + key + " " + tilde_password);
    const fs::path key_file = window.folder() / ".api_key.enc";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(key_file); }, "the saved key file",
                                 test::AgentWindow::window_limit));
    EXPECT_EQ(agent::decrypt_key_file(key_file, tilde_password).value_or("failed"), key);
    ASSERT_TRUE(lines_ran());
    EXPECT_FALSE(fs::exists(window.storage() / "scan" / "key")) << "the game saw the key";
    EXPECT_FALSE(fs::exists(window.storage() / "scan" / "pass")) << "the game saw the password";

    const auto status = window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << window.stderr_text();
    EXPECT_EQ(window.log_text().find(password), std::string::npos);
}

}  // namespace
}  // namespace quorvane
