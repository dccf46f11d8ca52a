#include "privileged/key_functions.h"

#include <sys/stat.h>

#include "agent/command_channel.h"
#include "agent/key_file.h"
#include "core/base64.h"
#include "host/console_typing.h"
#include "privileged_shell.h"
#include "support/test_support.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;

// tests/fixtures/privileged/shell_keys.wat on the privileged functions' linker, with its key
// files in a folder of their own and, when asked, an agent whose commands the test reads.
// How a key command reads in the expected texts: the slot it sets.
std::string_view key_command_name(agent::KeySlot slot) {
    switch (slot) {
        case agent::KeySlot::Anthropic: return "SetAnthropicKey";
        case agent::KeySlot::OpenAi: return "SetOpenAiKey";
        case agent::KeySlot::OpenRouter: return "SetOpenRouterKey";
        case agent::KeySlot::Gemini: return "SetGeminiKey";
        case agent::KeySlot::None: break;
    }
    return "SetKey(no slot)";
}

class KeyShell {
public:
    using Agent = testing_shell::PrivilegedShell::Agent;
    explicit KeyShell(Agent agent = Agent::Present)
        : m_shell("privileged/shell_keys.wasm", std::filesystem::path("keys") / ".api_key.enc", agent) {}

    fs::path keys() const { return m_shell.dir() / "keys"; }
    host::HostState& host() { return m_shell.host(); }
    wasm::Store& store() { return m_shell.store(); }

    // A text function called with `texts` placed one after the other in the memory.
    std::string call(std::string_view name, const std::vector<std::string>& texts) {
        std::vector<int32_t> args;
        uint32_t at = 0x100;
        for (const auto& text : texts) {
            auto placed = m_shell.put(text, at);
            args.insert(args.end(), placed.begin(), placed.end());
            at += static_cast<uint32_t>(text.size()) + 16;
        }
        return m_shell.text("key", name, args);
    }
    int64_t has_file() { return m_shell.word("key", "has_file"); }
    // key.run_entry on what was typed at the console so far.
    std::string run_entry(int32_t run) { return m_shell.text("key", "run_entry", {run}); }
    // `keys` typed at the open console, as the window queues them.
    void type(std::string_view keys) {
        std::deque<host::TypedChar> chars;
        host::queue_typed_text(chars, keys);
        for (const host::TypedChar& c : chars) host().console_typing.type(c);
    }

    // What reached the agent and the host state since the last look, as
    // "SetOpenAiKey(sk-1) openai_key=sk-1": commands in order, then the host copies that are set.
    std::string handed_over() {
        std::vector<std::string> parts;
        for (const auto& command : m_shell.commands()) {
            std::visit(
                [&](const auto& c) {
                    using C = std::decay_t<decltype(c)>;
                    if constexpr (std::is_same_v<C, agent::command::SetKey>)
                        parts.push_back(fmt::format("{}({})", key_command_name(c.slot), c.key));
                    else
                        parts.push_back("another command");
                },
                command);
        }
        const std::pair<std::string_view, const std::string*> copies[] = {
            {"openai_key", &host().openai_key},
            {"elevenlabs_key", &host().elevenlabs_key},
            {"openrouter_key", &host().openrouter_key},
            {"gemini_key", &host().gemini_key}};
        for (const auto& [name, value] : copies)
            if (!value->empty()) parts.push_back(fmt::format("{}={}", name, *value));
        return fmt::format("{}", fmt::join(parts, " "));
    }

    // The names in the key folder.
    std::vector<std::string> key_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(keys())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    testing_shell::PrivilegedShell m_shell;
};

using Agent = KeyShell::Agent;
constexpr std::string_view unknown_provider = ". Use: anthropic, openai, gemini, elevenlabs, openrouter";
constexpr std::string_view masked_unknown_provider =
    "Unknown provider. Use: anthropic, openai, gemini, elevenlabs, openrouter. Usage: /setkey [provider] <key> "
    "<password>";

// Every test's log is searched for the keys and passwords it used: none may appear.
class KeyFunctions : public ::testing::Test {
protected:
    // A key or password the log must never show.
    std::string secret(std::string text) {
        m_secrets.push_back(text);
        return text;
    }
    void TearDown() override {
        const std::string log = m_log.all();
        for (const auto& s : m_secrets) EXPECT_EQ(log.find(s), std::string::npos) << "the log shows " << s;
    }
    test::LogCapture m_log;
    std::vector<std::string> m_secrets;
};

TEST_F(KeyFunctions, SaveNamedTakesExactlyTheSixWordsAndHandsEachKeyToItsOwners) {
    const std::string password = secret("pass-named-7");
    struct Case { std::string word, reply; std::vector<std::string> files; std::string handed; };
    const Case cases[] = {
        {"Anthropic", "Unknown provider: Anthropic" + std::string(unknown_provider), {}, ""},
        {"openai ", "Unknown provider: openai " + std::string(unknown_provider), {}, ""},
        {"", "Unknown provider: " + std::string(unknown_provider), {}, ""},
        {"anthropic", "Anthropic key saved and unlocked.", {".api_key.enc"}, "SetAnthropicKey(sk-KEY)"},
        {"openai", "OpenAI key saved and unlocked.", {".openai_key.enc"}, "SetOpenAiKey(sk-KEY) openai_key=sk-KEY"},
        {"gemini", "Gemini key saved and unlocked.", {".gemini_key.enc"}, "SetGeminiKey(sk-KEY) gemini_key=sk-KEY"},
        {"google", "Gemini key saved and unlocked.", {".gemini_key.enc"}, "SetGeminiKey(sk-KEY) gemini_key=sk-KEY"},
        {"elevenlabs", "ElevenLabs key saved and unlocked.", {".elevenlabs_key.enc"}, "elevenlabs_key=sk-KEY"},
        {"openrouter", "OpenRouter key saved and unlocked.", {".openrouter_key.enc"},
         "SetOpenRouterKey(sk-KEY) openrouter_key=sk-KEY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        KeyShell shell;
        EXPECT_EQ(shell.call("save_named", {c.word, secret("sk-KEY"), password}), c.reply);
        EXPECT_EQ(shell.key_files(), c.files);
        EXPECT_EQ(shell.handed_over(), c.handed);
        for (const auto& name : c.files) {
            const fs::path file = shell.keys() / name;
            EXPECT_EQ(test::mode_of(file), 0600u);
            auto bytes = core::base64_decode(test::read_text(file));
            ASSERT_TRUE(bytes.ok());
            EXPECT_EQ(bytes->size(), 44u + 6);
        }
    }
}

// A key line typed at the console reaches the key functions through the host alone: the shell
// gets only its stars, and key.run_entry saves or unlocks with what the host kept, the oldest
// line first, answering as the functions that take their texts from the shell's memory do.
TEST_F(KeyFunctions, RunEntryRunsTheKeyLinesTheHostKept) {
    KeyShell shell;
    const std::string key = secret("sk-typed-key-5");
    const std::string password = secret("pass-typed-5");
    struct Case { std::string typed, reply; };
    const Case cases[] = {
        {"/setkey openai " + key + " " + password + "\n", "OpenAI key saved and unlocked."},
        {"  setkey " + key + "  " + password + " \n", "Key saved and unlocked."},
        {"/unlock " + password + "\n", "Anthropic key unlocked. OpenAI key unlocked."},
        {"/unlock\n", "Usage: /unlock <password>"},
        {"unlock two words\n", "Usage: /unlock <password>"},
        {"/setkey " + key + "\n", "Usage: /setkey [provider] <key> <password>"},
        // No word of a masked line is quoted back: any of them may be the key or the password.
        {"/setkey Mistral k " + password + "\n", std::string(masked_unknown_provider)},
        {"/setkey " + key + " two words\n", std::string(masked_unknown_provider)},
        {"/setkey anthropic " + key + " two words\n", "Usage: /setkey [provider] <key> <password>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        shell.type(c.typed);
        EXPECT_EQ(shell.run_entry(1), c.reply);
    }
    EXPECT_EQ(shell.key_files(), (std::vector<std::string>{".api_key.enc", ".openai_key.enc"}));
    EXPECT_EQ(agent::decrypt_key_file(shell.keys() / ".openai_key.enc", password).value_or("failed"), key);

    // Nothing left to run; and a line the shell refused is dropped unrun.
    EXPECT_EQ(shell.run_entry(1), "Error: the host holds no key line to run; type it again");
    shell.type("/unlock " + password + "\n");
    EXPECT_EQ(shell.run_entry(0), "");
    EXPECT_EQ(shell.run_entry(1), "Error: the host holds no key line to run; type it again");
}

TEST_F(KeyFunctions, SaveKeepsTheAnthropicKeyInTheAgentOnly) {
    KeyShell shell;
    EXPECT_EQ(shell.has_file(), 0);
    const std::string key = secret("sk-ant-saved-1");
    EXPECT_EQ(shell.call("save", {key, secret("pass-save-1")}), "Key saved and unlocked.");
    EXPECT_EQ(shell.key_files(), std::vector<std::string>{".api_key.enc"});
    EXPECT_EQ(shell.has_file(), 1);
    EXPECT_EQ(shell.handed_over(), "SetAnthropicKey(sk-ant-saved-1)");
    EXPECT_TRUE(shell.host().agent->has_key->load());
    EXPECT_EQ(host::clone_locked_string(*shell.host().agent->aside_key), key);
    EXPECT_EQ(agent::decrypt_key_file(shell.keys() / ".api_key.enc", "pass-save-1").value_or("failed"), key);

    KeyShell alone(Agent::Absent);
    EXPECT_EQ(alone.call("save", {key, "pass-save-1"}), "Key saved and unlocked.");
    EXPECT_EQ(alone.has_file(), 1);
    EXPECT_EQ(alone.handed_over(), "");
}

TEST_F(KeyFunctions, AnEmptyPasswordIsRefusedBeforeAnythingIsWrittenOrDerived) {
    KeyShell shell;
    ASSERT_OK(agent::encrypt_key_file(shell.keys() / ".openai_key.enc", secret("sk-openai-9"), secret("pass-9")));
    ASSERT_OK(agent::encrypt_key_file(shell.keys() / ".gemini_key.enc", secret("sk-gemini-9"), "pass-9"));
    const auto before = test::read_text(shell.keys() / ".openai_key.enc");
    struct Case { std::string function; std::vector<std::string> texts; std::string reply; };
    const Case cases[] = {
        {"save", {"sk-new"}, "Error saving key: password must not be empty"},
        {"save_named", {"openai", "sk-new"}, "Error saving OpenAI key: password must not be empty"},
        {"save_named", {"OpenAI", "sk-new"}, "Unknown provider: OpenAI" + std::string(unknown_provider)},
        {"unlock", {}, "OpenAI key error: password must not be empty Gemini key error: password must not be empty"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.function + " " + c.reply);
        c.texts.push_back("");
        EXPECT_EQ(shell.call(c.function, c.texts), c.reply);
        EXPECT_EQ(shell.key_files(), (std::vector<std::string>{".gemini_key.enc", ".openai_key.enc"}));
        EXPECT_EQ(test::read_text(shell.keys() / ".openai_key.enc"), before);
        EXPECT_EQ(shell.handed_over(), "");
    }
}

TEST_F(KeyFunctions, UnlockTriesEveryFileInItsOrderWithTheOnePassword) {
    const std::string password = secret("pass-unlock-3");
    const std::string other = secret("pass-other-3");
    struct File { std::string name, key, password; };
    struct Case {
        std::string name;
        std::vector<File> files;
        std::string reply, handed;
        std::string earlier_openai = "";
    };
    const Case cases[] = {
        {"no files", {}, "No encrypted keys found.", ""},
        {"OpenAI and Gemini",
         {{".gemini_key.enc", "sk-g", password}, {".openai_key.enc", "sk-o", password}},
         "OpenAI key unlocked. Gemini key unlocked.",
         "SetOpenAiKey(sk-o) SetGeminiKey(sk-g) openai_key=sk-o gemini_key=sk-g"},
        {"a wrong password on one of two",
         {{".openai_key.enc", "sk-o", other}, {".openrouter_key.enc", "sk-r", password}},
         "OpenAI key error: wrong password or corrupted key file OpenRouter key unlocked.",
         "SetOpenRouterKey(sk-r) openai_key=sk-earlier openrouter_key=sk-r", "sk-earlier"},
        {"Anthropic and ElevenLabs",
         {{".elevenlabs_key.enc", "sk-e", password}, {".api_key.enc", "sk-a", password}},
         "Anthropic key unlocked. ElevenLabs key unlocked.", "SetAnthropicKey(sk-a) elevenlabs_key=sk-e"},
        {"a damaged file", {{".gemini_key.enc", "", ""}}, "Gemini key error: base64 decode", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyShell shell;
        for (const auto& f : c.files) {
            if (f.password.empty()) {
                test::write_text(shell.keys() / f.name, "not*base64");
                continue;
            }
            ASSERT_OK(agent::encrypt_key_file(shell.keys() / f.name, secret(f.key), f.password));
        }
        shell.host().openai_key = c.earlier_openai;
        EXPECT_EQ(shell.call("unlock", {password}), c.reply);
        EXPECT_EQ(shell.handed_over(), c.handed);
    }
}

// Each key file costs a slow key derivation, far longer than the limit: the shell is not stopped.
TEST_F(KeyFunctions, SlowDerivationsDoNotCountAgainstTheShellsCallLimit) {
    const std::string password = secret("pass-limit-5");
    KeyShell shell;
    ASSERT_OK(shell.store().set_call_limit(std::chrono::milliseconds(20)));
    EXPECT_EQ(shell.call("save_named", {"openai", secret("sk-o"), password}), "OpenAI key saved and unlocked.");
    EXPECT_EQ(shell.call("save", {secret("sk-a"), password}), "Key saved and unlocked.");
    EXPECT_EQ(shell.call("unlock", {password}), "Anthropic key unlocked. OpenAI key unlocked.");
}

TEST_F(KeyFunctions, WithoutAnAgentTheAnthropicKeyIsUnlockedButKeptNowhere) {
    KeyShell shell(Agent::Absent);
    const std::string password = secret("pass-alone-4");
    ASSERT_OK(agent::encrypt_key_file(shell.keys() / ".api_key.enc", secret("sk-ant-alone"), password));
    ASSERT_OK(agent::encrypt_key_file(shell.keys() / ".openai_key.enc", secret("sk-openai-alone"), password));
    EXPECT_EQ(shell.call("unlock", {password}), "Anthropic key unlocked. OpenAI key unlocked.");
    EXPECT_EQ(shell.handed_over(), "openai_key=sk-openai-alone");
}

TEST_F(KeyFunctions, HasFileAndUnlockSeeOnlyRegularFiles) {
    KeyShell shell;
    fs::create_directory(shell.keys() / ".api_key.enc");
    EXPECT_EQ(shell.has_file(), 0);
    EXPECT_EQ(shell.call("unlock", {secret("pass-5")}), "No encrypted keys found.");
    fs::remove(shell.keys() / ".api_key.enc");
    ASSERT_EQ(::mkfifo((shell.keys() / ".api_key.enc").c_str(), 0600), 0);
    EXPECT_EQ(shell.has_file(), 0);
    EXPECT_EQ(shell.call("unlock", {"pass-5"}), "No encrypted keys found.");
}

TEST_F(KeyFunctions, ASaveThatCannotBeWrittenReportsItAndKeepsTheEarlierKey) {
    KeyShell shell;
    shell.host().gemini_key = "sk-earlier";
    fs::remove_all(shell.keys());
    EXPECT_EQ(shell.call("save", {secret("sk-ant-lost"), secret("pass-6")}), "Error saving key: writing key file");
    EXPECT_EQ(shell.call("save_named", {"google", secret("sk-gemini-lost"), "pass-6"}),
              "Error saving Gemini key: writing key file");
    EXPECT_EQ(shell.handed_over(), "gemini_key=sk-earlier");
    EXPECT_FALSE(fs::exists(shell.keys()));
    EXPECT_EQ(m_log.count("saving the Gemini key file"), 1u);
}

TEST_F(KeyFunctions, WithoutUsableMemoryNothingIsReadWrittenOrHandedOver) {
    for (auto memory : {testing_shell::ShellMemory::None, testing_shell::ShellMemory::ZeroPages,
                        testing_shell::ShellMemory::Shared}) {
        SCOPED_TRACE(static_cast<int>(memory));
        testing_shell::PrivilegedShell shell(memory);
        EXPECT_EQ(shell.word("key", "save", {0, 4, 0, 4}), 0);
        EXPECT_EQ(shell.word("key", "unlock", {0, 4}), 0);
        EXPECT_EQ(shell.word("key", "save_named", {0, 4, 0, 4, 0, 4}), 0);
        EXPECT_TRUE(shell.commands().empty());
    }
}

}  // namespace
}  // namespace quorvane::privileged
