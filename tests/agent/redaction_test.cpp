#include "agent/redaction.h"

#include <string>
#include <vector>

#include "support/test_support.h"

namespace quorvane::agent {
namespace {

TEST(RedactSecrets, ReplacesAnthropicStyleKeysWhereTheyStart) {
    struct Case {
        std::string text;
        std::string redacted;
    };
    const Case cases[] = {
        {"sk-ant-api03-abc_DEF-9", "[REDACTED]"},
        {"key=sk-ant-abc", "key=[REDACTED]"},
        {"\"sk-ant-abc\"", "\"[REDACTED]\""},
        {"a: sk-ant-abc", "a: [REDACTED]"},
        {"line\nsk-ant-abc\nnext", "line\n[REDACTED]\nnext"},
        {"xsk-ant-abc", "xsk-ant-abc"},
        {"9sk-ant-abc", "9sk-ant-abc"},
        {"_sk-ant-abc", "_sk-ant-abc"},
        {"-sk-ant-abc", "-sk-ant-abc"},
        {"sk-ant-abc-_-x.rest of it", "[REDACTED].rest of it"},
        {"sk-ant-one sk-ant-two", "[REDACTED] [REDACTED]"},
        {"sk-ant-", "[REDACTED]"},
        {"no keys here", "no keys here"},
        {"", ""},
        {"caf\xc3\xa9 sk-ant-k\xc3\xa9", "caf\xc3\xa9 [REDACTED]\xc3\xa9"},
        {"xsk-ant-glued then sk-ant-free", "xsk-ant-glued then [REDACTED]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_secrets(c.text), c.redacted);
    }
}

TEST(RedactSecrets, ReplacesTheHeldKeysOfEveryProvider) {
    const std::vector<std::string_view> keys = {"sk-proj-OPENAIKEY123", "AIzaGEMINIKEY", "short", "",
                                                "sk-or-v1-ROUTER"};
    struct Case {
        std::string text;
        std::string redacted;
    };
    const Case cases[] = {
        {"Bearer sk-proj-OPENAIKEY123", "Bearer [REDACTED]"},
        {"glued:xAIzaGEMINIKEYx", "glued:x[REDACTED]x"},
        {"sk-or-v1-ROUTER and sk-or-v1-ROUTER", "[REDACTED] and [REDACTED]"},
        {"a short word stays", "a short word stays"},
        {"sk-proj-OPENAIKEY12", "sk-proj-OPENAIKEY12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_secrets(c.text, keys), c.redacted);
    }
    // A key that holds another is replaced whole.
    const std::vector<std::string_view> nested = {"ABCDEFGH", "ABCDEFGHIJKL"};
    EXPECT_EQ(redact_secrets("ABCDEFGHIJKL", nested), "[REDACTED]");
}

TEST(RedactUserText, ReplacesKeyCommandLinesAndKeys) {
    const std::vector<std::string_view> held = {"sk-proj-OPENAIKEY123"};
    struct Case {
        std::string text;
        std::string redacted;
    };
    const Case cases[] = {
        {"/setkey", "/setkey [REDACTED]"},
        {"   setkey sk-ant-abc hunter2", "/setkey [REDACTED]"},
        {"\u3000/setkey openai key pw", "/setkey [REDACTED]"},
        {"setkeys sk-ant-abc", "setkeys [REDACTED]"},
        {"setkey\tsk-ant-abc hunter2", "setkey\t[REDACTED] hunter2"},
        {"/Unlock hunter2", "/Unlock hunter2"},
        {"unlock hunter2", "/unlock [REDACTED]"},
        {"a\r\nb\n", "a\nb\n"},
        {"a\rb", "a\rb"},
        {"", ""},
        {"\n", "\n"},
        {"\n\n", "\n\n"},
        {"keep this\n/unlock hunter2\nand sk-ant-xyz too", "keep this\n/unlock [REDACTED]\nand [REDACTED] too"},
        {"my key is sk-proj-OPENAIKEY123, use it", "my key is [REDACTED], use it"},
        {"  indented sk-ant-k", "  indented [REDACTED]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_user_text(c.text, held), c.redacted);
    }
}

}  // namespace
}  // namespace quorvane::agent
