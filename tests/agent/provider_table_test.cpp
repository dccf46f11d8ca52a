#include "agent/provider_table.h"

#include <string>

#include "agent/provider_words.h"
#include "support/test_support.h"

namespace quorvane::agent {
namespace {

// A row the turn could not use would only show when a user picks that provider.
TEST(ProviderTable, EveryKindHasAUsableRow) {
    for (int tag = 0; tag <= static_cast<int>(ProviderKind::Custom); ++tag) {
        const auto kind = static_cast<ProviderKind>(tag);
        const ProviderInfo& info = provider_info(kind);
        SCOPED_TRACE(info.text);
        EXPECT_EQ(info.kind, kind);
        EXPECT_FALSE(info.text.empty());
        if (info.backend == Backend::Http) {
            EXPECT_FALSE(info.program.has_value());
            EXPECT_TRUE(info.endpoint_path.starts_with("/"));
        } else {
            EXPECT_TRUE(info.program.has_value());
            EXPECT_EQ(info.key, KeySlot::None);
        }
        // Without a classifier, automatic routing needs a model of its own.
        if (info.classifier == Classifier::None) {
            EXPECT_FALSE(info.routed_model.empty());
        }
        // Aside questions go to a service with a key of its own.
        const ProviderInfo& aside = provider_info(info.aside);
        EXPECT_EQ(aside.backend, Backend::Http);
        EXPECT_NE(aside.key, KeySlot::None);
        EXPECT_TRUE(aside.origin != nullptr);
    }
}

TEST(ProviderEndpoint, JoinsTheServiceOriginAndPath) {
    const ProviderEndpoints endpoints{"https://a.test", "https://o.test", "https://g.test", "https://r.test", ""};
    struct Case {
        LlmProvider provider;
        std::string endpoint;
    };
    const Case cases[] = {
        {{ProviderKind::Anthropic, {}}, "https://a.test/v1/messages"},
        {{ProviderKind::OpenAi, {}}, "https://o.test/v1/chat/completions"},
        {{ProviderKind::Gemini, {}}, "https://g.test/v1beta/openai/chat/completions"},
        {{ProviderKind::OpenRouter, {}}, "https://r.test/api/v1/chat/completions"},
        {{ProviderKind::Custom, "http://127.0.0.1:8080/v1/"}, "http://127.0.0.1:8080/v1/chat/completions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(provider_endpoint(c.provider, endpoints), c.endpoint);
    }
}

// The key files' words are taken as they stand; what the shell types for a backend is trimmed
// and read in any letter case.
TEST(ParseProviderText, ExactSpellingTakesTheWordsAsTheyStand) {
    enum class Kind { One, Two, Custom };
    const ProviderWord<Kind> words[] = {{"one", Kind::One}, {"two", Kind::Two}};
    struct Case {
        std::string text;
        ProviderSpelling spelling;
        std::optional<Kind> kind;
        std::string url;
    };
    const Case cases[] = {
        {"one", ProviderSpelling::Exact, Kind::One, ""},
        {"One", ProviderSpelling::Exact, std::nullopt, ""},
        {"two ", ProviderSpelling::Exact, std::nullopt, ""},
        {"custom:http://h", ProviderSpelling::Exact, std::nullopt, ""},
        {"", ProviderSpelling::Exact, std::nullopt, ""},
        {" TWO\t", ProviderSpelling::Typed, Kind::Two, ""},
        {" custom: http://h ", ProviderSpelling::Typed, Kind::Custom, "http://h"},
        {"Custom:http://h", ProviderSpelling::Typed, std::nullopt, ""},
        {"custom:  ", ProviderSpelling::Typed, std::nullopt, ""},
        {"  ", ProviderSpelling::Typed, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto named = parse_provider_text<Kind>(c.text, words, c.spelling, Kind::Custom);
        ASSERT_EQ(named.has_value(), c.kind.has_value());
        if (!named) continue;
        EXPECT_EQ(named->kind, *c.kind);
        EXPECT_EQ(named->url, c.url);
    }
}

}  // namespace
}  // namespace quorvane::agent
