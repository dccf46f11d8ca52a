/*
 * Checks how providers, model aliases and active targets are read from text and written back, and
 * how installed command-line agents are found. The first tests are plain tables of inputs and
 * results. The DetectCliTest cases write small shell scripts into a temporary folder at the front
 * of PATH and let detect_cli or detect_clis run them with --version under a time limit. PATH
 * belongs to the whole process, so the fixture saves it before the change and puts it back
 * afterwards.
 */
#include "agent/providers.h"

#include "agent/cli_backend.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agent/cli_backend.h"
#include "support/test_support.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

// Names are trimmed and read in any letter case, so " GPT " is OpenAi. The prefix "custom:" must
// be in lower case, and what follows is trimmed and must not be empty; it is not checked for being
// a URL, so "x" passes.
TEST(ParseLlmProvider, ReadsTheNamesUsersType) {
    struct Case {
        std::string text;
        std::optional<LlmProvider> provider;
    };
    const Case cases[] = {
        {"anthropic", LlmProvider{ProviderKind::Anthropic}},
        {"claude", LlmProvider{ProviderKind::Anthropic}},
        {"Claude-CLI", LlmProvider{ProviderKind::ClaudeCli}},
        {" GPT ", LlmProvider{ProviderKind::OpenAi}},
        {"google", LlmProvider{ProviderKind::Gemini}},
        {"gemini", LlmProvider{ProviderKind::Gemini}},
        {"gemini-cli", LlmProvider{ProviderKind::GeminiCli}},
        {"OR", LlmProvider{ProviderKind::OpenRouter}},
        {"codex", LlmProvider{ProviderKind::CodexCli}},
        {"codex-cli", LlmProvider{ProviderKind::CodexCli}},
        {"custom:  http://127.0.0.1:8080/v1 ", LlmProvider{ProviderKind::Custom, "http://127.0.0.1:8080/v1"}},
        {"  custom:x", LlmProvider{ProviderKind::Custom, "x"}},
        {"custom:", std::nullopt},
        {"custom:   ", std::nullopt},
        {"Custom:http://x", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"claudecli", std::nullopt},
        {"gemini cli", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_llm_provider(c.text), c.provider);
    }
}

// The position in the list is the numeric tag, so reordering the enum fails here. Each form must
// also parse back to its own provider. Custom stands apart as tag 7 because its form needs the
// URL.
TEST(LlmProviderToString, ShowsTheDisplayFormsInTagOrder) {
    const char* forms[] = {"anthropic", "claude-cli", "openai", "gemini", "gemini-cli", "openrouter", "codex-cli"};
    for (int tag = 0; tag < 7; ++tag) {
        SCOPED_TRACE(tag);
        const LlmProvider provider{static_cast<ProviderKind>(tag)};
        EXPECT_EQ(llm_provider_to_string(provider), forms[tag]);
        EXPECT_EQ(parse_llm_provider(forms[tag]), provider);
    }
    EXPECT_EQ(static_cast<int>(ProviderKind::Custom), 7);
    EXPECT_EQ(llm_provider_to_string(*parse_llm_provider("custom:  http://h/v1 ")), "custom:http://h/v1");
}

// No value means that no model is fixed, which holds for "auto" and for blank text. An alias must
// be the whole text: "opus please" is kept as a model name. Unknown names are trimmed but keep
// their letter case.
TEST(ResolveModelAlias, MapsAliasesAndKeepsEverythingElse) {
    struct Case {
        std::string text;
        std::optional<std::string> model;
    };
    const Case cases[] = {
        {"  OPUS \n", "claude-opus-4-6"},
        {"big", "claude-opus-4-6"},
        {"Large", "claude-opus-4-6"},
        {"sonnet", "claude-sonnet-4-6"},
        {"MEDIUM", "claude-sonnet-4-6"},
        {"haiku", "claude-haiku-4-5-20251001"},
        {"fast", "claude-haiku-4-5-20251001"},
        {"small", "claude-haiku-4-5-20251001"},
        {"auto", std::nullopt},
        {"AuTo", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"\xe2\x80\x83" "auto" "\xe2\x80\x83", std::nullopt},  // em spaces are trimmed too
        {"  CLAUDE-OPUS-4-6  ", "CLAUDE-OPUS-4-6"},
        {"gpt-4o", "gpt-4o"},
        {"opus please", "opus please"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(resolve_model_alias(c.text), c.model);
    }
}

// Reading cannot fail: whatever lacks an exact "service:" or "mod:" in front is a mod with the
// whole text as its name, as "Service:x" shows. An empty name stays empty and does not become the
// "default" of a target built without values.
TEST(ParseActiveTarget, ReadsTheSavedForm) {
    struct Case {
        std::string text;
        ActiveTarget target;
    };
    const Case cases[] = {
        {"service:notes", {TargetKind::Service, "notes"}},
        {"service:", {TargetKind::Service, ""}},
        {"mod:", {TargetKind::Mod, ""}},
        {"mod:snake", {TargetKind::Mod, "snake"}},
        {"service", {TargetKind::Mod, "service"}},
        {"Service:x", {TargetKind::Mod, "Service:x"}},
        {"snake", {TargetKind::Mod, "snake"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_active_target(c.text), c.target);
    }
    EXPECT_EQ(active_target_to_string({TargetKind::Service, "notes"}), "service:notes");
    EXPECT_EQ(active_target_to_string({}), "mod:default");
}

TEST(IsPlainTargetName, AcceptsOneFolderEntryOnly) {
    struct Case {
        std::string name;
        bool plain;
    };
    // The name with a NUL is built with its length, since a plain literal would end at the NUL and
    // test just "a". Three dots are an ordinary name, unlike one or two.
    const Case cases[] = {{"snake", true},   {"my game", true},  {".hidden", true}, {"", false},
                          {".", false},      {"..", false},      {"a/b", false},    {"../up", false},
                          {"a\\b", false},   {std::string("a\0b", 3), false},       {"...", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_plain_target_name(c.name), c.plain);
    }
}

// A folder of fake programs put in front of PATH for the test's process.
class DetectCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin());
        fs::create_directories(fallback());
        const char* path = std::getenv("PATH");
        // Copied before setenv, which may invalidate the pointer from getenv. The old folders stay
        // behind the fake one, so the scripts still find head, sleep and date.
        m_old_path = path ? path : "";
        ::setenv("PATH", (bin().string() + ":" + m_old_path).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", m_old_path.c_str(), 1); }

    fs::path bin() const { return m_dir.path() / "bin"; }
    fs::path fallback() const { return m_dir.path() / "fallback"; }
    void program(const fs::path& file, std::string_view body) {
        test::write_text(file, "#!/bin/sh\n" + std::string(body) + "\n");
        // Without the execute permission the script could not be started as a program.
        fs::permissions(file, fs::perms(0755));
    }
    std::optional<std::string> detect(std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        // The folder "second" does not exist unless a test creates it, so the search must also
        // cope with a missing folder.
        const fs::path folders[] = {fallback(), m_dir.path() / "second"};
        return detect_cli(name, folders, limit);
    }

    test::TempDir m_dir;
    std::string m_old_path;
};

TEST_F(DetectCliTest, AProgramThatAnswersIsRunByName) {
    // Exits with 0 only if the first argument is --version, so being found also proves how the
    // program was called.
    program(bin() / "claude", "[ \"$1\" = --version ] && exit 0; exit 3");
    EXPECT_EQ(detect("claude"), "claude");
}

TEST_F(DetectCliTest, AFailingProgramCountsOnlyThroughAFallbackFolder) {
    program(bin() / "codex", "exit 1");
    EXPECT_EQ(detect("codex"), std::nullopt);
    // This copy fails as well and is still accepted: in a fallback folder the entry only has to
    // exist, and the result is its full path instead of the bare name.
    program(fallback() / "codex", "exit 1");
    EXPECT_EQ(detect("codex"), (fallback() / "codex").string());

    // The second folder is looked at too, and any kind of entry there counts.
    program(bin() / "gemini", "exit 1");
    fs::create_directories(m_dir.path() / "second" / "gemini");
    EXPECT_EQ(detect("gemini"), (m_dir.path() / "second" / "gemini").string());
    EXPECT_EQ(detect("no-such-agent-program"), std::nullopt);
}

// The script writes 256 KiB to each stream, more than the 64 KiB a Linux pipe holds by default;
// with a pipe that nobody reads it would block until the limit.
TEST_F(DetectCliTest, AVersionThatPrintsMuchStillAnswers) {
    // Its streams are the null device, so nothing it prints can fill a pipe or a buffer of ours.
    program(bin() / "claude", "[ \"$1\" = --version ] || exit 3; head -c 262144 /dev/zero; head -c 262144 /dev/zero >&2");
    EXPECT_EQ(detect("claude"), "claude");
}

TEST_F(DetectCliTest, ProbesRunSideBySide) {
    // Each stamps its start, waits until all three have started and stamps its end: one after
    // another, the first would wait for the others until the limit and count as absent.
    const fs::path stamps = m_dir.path() / "stamps";
    fs::create_directories(stamps);
    std::vector<std::string_view> cli_program_names;
    std::vector<CliProbe> probes;
    // The probes come from the program table, so a new entry there joins the test by itself, but
    // the expected list below has to be extended by hand.
    for (const CliProgramInfo& program : cli_programs()) {
        cli_program_names.push_back(program.name);
        probes.emplace_back(program.name, program.probe);
    }
    std::string all_started;
    // Builds one shell condition that holds once each program has its .start file, joined with &&
    // from the second name on.
    for (std::string_view name : cli_program_names)
        all_started += fmt::format("{}[ -e {}.start ]", all_started.empty() ? "" : " && ", name);
    // The start time is written to a .tmp file and then renamed. Writing to .start directly would
    // create the file before date has run, and another script could pass its wait and stamp an
    // earlier end.
    for (std::string_view name : cli_program_names)
        program(bin() / std::string(name), fmt::format("[ \"$1\" = --version ] || exit 3\n"
                                                       "cd '{0}'\n"
                                                       "date +%s%N > {1}.start.tmp && mv {1}.start.tmp {1}.start\n"
                                                       "until {2}; do sleep 0.01; done\n"
                                                       "date +%s%N > {1}.end",
                                                       stamps.string(), name, all_started));
    const fs::path folders[] = {fallback()};
    // The results stand in the order of the probes, and the limit is the constant from the product
    // code, not one made for the test.
    const std::vector<std::optional<std::string>> found =
        detect_clis(probes, folders, std::chrono::milliseconds(cli_detect_limit_ms));
    EXPECT_EQ(found, (std::vector<std::optional<std::string>>{"claude", "codex", "gemini"}));
    // Every probe had started before any ended: all three ran at once.
    std::map<std::string, uint64_t> stamp;
    for (std::string_view name : cli_program_names)
        for (std::string_view edge : {"start", "end"}) {
            const fs::path file = stamps / fmt::format("{}.{}", name, edge);
            ASSERT_TRUE(fs::exists(file)) << "no " << edge << " stamp of " << name;
            stamp[fmt::format("{}.{}", name, edge)] = std::stoull(test::read_text(file));
        }
    // Each start is compared with each end. The stamps are nanoseconds since the epoch, which fit
    // in 64 bits.
    for (std::string_view started : cli_program_names)
        for (std::string_view ended : cli_program_names)
            EXPECT_LT(stamp[fmt::format("{}.start", started)], stamp[fmt::format("{}.end", ended)])
                << started << " started after " << ended << " ended";
}

// The live processes whose executable lies in `dir` (a zombie has none any more).
size_t processes_running_from(const fs::path& dir) {
    size_t count = 0;
    // A process may end between the listing and the reading of its link, and links of other users'
    // processes may be unreadable. The error code turns both into a skipped entry instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // In /proc only the folders named by digits alone are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe.string().starts_with(dir.string())) ++count;
    }
    return count;
}

TEST_F(DetectCliTest, AHangingVersionIsKilledWithWhatItStarted) {
    // Its own copy of sleep, so the processes it leaves can be told from everyone else's.
    const fs::path sleeper = m_dir.path() / "qv-sleeper";
    fs::copy_file("/bin/sleep", sleeper);
    // One sleeper runs in the background and exec puts the other in the place of the shell.
    // Killing just the direct child would leave the background one alive for 600 seconds.
    program(bin() / "gemini", "'" + sleeper.string() + "' 600 & exec '" + sleeper.string() + "' 600");
    EXPECT_EQ(detect("gemini", std::chrono::milliseconds(300)), std::nullopt);
    // Polled, because a killed process can take a moment to disappear from /proc.
    test::wait_until([&] { return processes_running_from(m_dir.path()) == 0; },
                     "the hung program and what it started to end");
}

}  // namespace
}  // namespace quorvane::agent
