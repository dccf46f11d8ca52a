// The provider key files through the executable, as a user meets them: QUORVANE_LLM_UNLOCK opens
// the Anthropic key file at start, a wrong password is only logged, and neither the key nor the
// password reaches the output or the log file.

#include <filesystem>
#include <string>

#include "agent/keyfile_script.h"
#include "exe_folder.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view key = "sk-ant-api03-e2e-unlock-0123456789";
constexpr std::string_view password = "start-up pass phrase";

TEST(KeyUnlockE2e, TheStartUpUnlocksTheAnthropicKeyWithTheRightPasswordOnly) {
    struct Case { std::string name, unlock; bool key_file; std::string logged; };
    const Case cases[] = {
        {"the right password", std::string(password), true, "INFO quorvane] auto-unlocked API key from QUORVANE_LLM_UNLOCK"},
        {"a wrong password", "not the pass phrase", true,
         "WARN quorvane] QUORVANE_LLM_UNLOCK set but unlock failed: wrong password or corrupted key file"},
        {"no key file", std::string(password), false,
         "WARN quorvane] QUORVANE_LLM_UNLOCK set but unlock failed: reading key file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ExeFolder folder;
        folder.add_shell("desktop/headless_shell.wasm");
        const fs::path key_file = folder.path() / ".api_key.enc";
        if (c.key_file) test::script_write_key_file(key_file, key, password);
        ASSERT_FALSE(HasFatalFailure());
        const std::string before = c.key_file ? test::read_text(key_file) : "";

        auto out = folder.run({"--headless"}, "quit\n", {{"QUORVANE_LLM_UNLOCK", c.unlock}});
        EXPECT_EQ(out.status.code, 0) << out.err;
        const std::string log = test::read_text(folder.home() / "quorvane" / "logs" / "quorvane.log");
        EXPECT_NE(out.err.find(c.logged), std::string::npos) << out.err;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        for (const std::string_view secret : {key, password, std::string_view(c.unlock)}) {
            EXPECT_EQ(out.out.find(secret), std::string::npos) << secret;
            EXPECT_EQ(out.err.find(secret), std::string::npos) << secret;
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        }
        if (c.key_file) {
            EXPECT_EQ(test::read_text(key_file), before);
        } else {
            EXPECT_FALSE(fs::exists(key_file));
        }
    }
}

}  // namespace
}  // namespace quorvane
