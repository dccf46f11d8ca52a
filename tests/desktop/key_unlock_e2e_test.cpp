// The provider key files through the executable, as a user meets them: QUORVANE_LLM_UNLOCK opens
// the Anthropic key file at start, a wrong password is only logged, the shell saves and unlocks
// keys in files another implementation opens, and neither a key nor a password reaches the output
// or the log file.

#include <filesystem>
#include <string>

#include "agent/keyfile_script.h"
#include "desktop/privileged_probe.h"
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

TEST(KeyUnlockE2e, TheShellSavesKeysTheScriptOpensAndUnlocksThemWithOnePassword) {
    test::PrivilegedProbe probe;
    const std::string anthropic_key = "sk-ant-api03-probe-saved-0123456789";
    const std::string openai_key = "sk-proj-probe-saved-9876543210";
    const std::string pass = "probe pass phrase";
    const std::string wrong = "not the probe pass phrase";
    EXPECT_EQ(probe.value("key.has_file"), 0);
    EXPECT_EQ(probe.text("key.save_named", {std::string("openai"), openai_key, pass}), "OpenAI key saved and unlocked.");
    EXPECT_EQ(probe.text("key.save_named", {std::string("anthropic"), anthropic_key, pass}),
              "Anthropic key saved and unlocked.");
    EXPECT_EQ(probe.value("key.has_file"), 1);
    EXPECT_EQ(probe.value("llm.backend_status") & 1, 1) << "the agent holds the Anthropic key";
    EXPECT_EQ(probe.text("key.unlock", {wrong}),
              "Anthropic key error: wrong password or corrupted key file "
              "OpenAI key error: wrong password or corrupted key file");
    EXPECT_EQ(probe.text("key.unlock", {pass}), "Anthropic key unlocked. OpenAI key unlocked.");

    for (const auto& [name, saved] : {std::pair{".api_key.enc", anthropic_key}, std::pair{".openai_key.enc", openai_key}}) {
        SCOPED_TRACE(name);
        const fs::path file = probe.folder().path() / name;
        EXPECT_EQ(test::mode_of(file), 0600u);
        auto opened = test::script_read_key_file(file, pass);
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        EXPECT_EQ(*opened, saved);
    }
    auto status = probe.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    const std::string log = probe.log_text();
    EXPECT_NE(log.find("loaded quorvane.wasm"), std::string::npos) << "the run's log file";
    for (const std::string& secret : {anthropic_key, openai_key, pass, wrong})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace quorvane
