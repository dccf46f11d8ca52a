#include "host/console_typing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::host {
namespace {

// Key codes as the window and the headless console queue them.
constexpr char up = 0x01, backspace = 0x08, enter = 0x0a, escape = 0x1b;

// Types `keys` (UTF-8 text with key codes among it) into the console, a character at a time as
// the window queues them.
void type(ConsoleTyping& typing, std::string_view keys) {
    std::deque<TypedChar> chars;
    queue_typed_text(chars, keys);
    for (const TypedChar& c : chars) typing.type(c);
}

// What the shell's ring will get.
std::string shell_bytes(ConsoleTyping& typing) {
    std::string out;
    for (const TypedChar& c : typing.shell_queue()) out.append(reinterpret_cast<const char*>(c.bytes.data()), c.len);
    return out;
}

std::string entry_text(const MaskedEntry& entry) {
    return std::string(entry.command == MaskedCommand::SetKey ? "setkey" : "unlock") + "[" +
           std::string(entry.text.text()) + "]" + (entry.too_long ? " too long" : "");
}

std::vector<std::string> entries(ConsoleTyping& typing) {
    std::vector<std::string> out;
    while (auto entry = typing.take_entry()) out.push_back(entry_text(*entry));
    return out;
}

// The shell gets a star for every character of a key line after the command's blank, and the
// host keeps the characters: so it follows the shell's editing of the line (blanks before the
// word, backspace into the blank, Escape, Up's recalled line) to know where a key line starts.
TEST(ConsoleTyping, KeepsWhatFollowsAKeyCommandAndGivesTheShellStars) {
    struct Case {
        std::string name, keys, shell;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"setkey with a provider", "/setkey openai sk-1 pw\n", "/setkey **************\n", {"setkey[openai sk-1 pw]"}},
        {"unlock without the slash", "unlock pw\n", "unlock **\n", {"unlock[pw]"}},
        {"blanks before the word", "  /unlock pw\n", "  /unlock **\n", {"unlock[pw]"}},
        {"another word", "/unlockx pw\n", "/unlockx pw\n", {}},
        {"a key word later in the line", "/echo /unlock pw\n", "/echo /unlock pw\n", {}},
        {"the command alone", "/setkey\n", "/setkey\n", {"setkey[]"}},
        {"a character not ASCII", "/unlock p\xc3\xa4\n", "/unlock **\n", {"unlock[p\xc3\xa4]"}},
        {"backspace within and into the blank",
         std::string("/setkey ab") + backspace + backspace + backspace + " k p\n",
         std::string("/setkey **") + backspace + backspace + backspace + " ***\n", {"setkey[k p]"}},
        {"escape drops the line", std::string("/unlock pw") + escape + "hi\n",
         std::string("/unlock **") + escape + "hi\n", {}},
        {"up recalls the last plain line, never a key line",
         std::string("/setkeyz\n/unlock pw\n") + up + backspace + " k p\n",
         std::string("/setkeyz\n/unlock **\n") + up + backspace + " ***\n", {"unlock[pw]", "setkey[k p]"}},
        {"two lines in one go", "/unlock a\n/unlock b\n", "/unlock *\n/unlock *\n", {"unlock[a]", "unlock[b]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleTyping typing;
        type(typing, c.keys);
        EXPECT_EQ(shell_bytes(typing), c.shell);
        EXPECT_EQ(entries(typing), c.entries);
    }
}

// Past the prompt's room the shell cuts the line and does not run it; the host keeps no more of
// it either, and says the line was too long.
TEST(ConsoleTyping, AKeyLineLongerThanThePromptIsCut) {
    ConsoleTyping typing;
    const std::string prefix = "/unlock ";
    type(typing, prefix + std::string(console_line_chars - prefix.size(), 'p') + "pq\n");
    auto entry = typing.take_entry();
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->too_long);
    EXPECT_EQ(entry->text.text(), std::string(console_line_chars - prefix.size(), 'p'));
    EXPECT_EQ(shell_bytes(typing), prefix + std::string(console_line_chars - prefix.size() + 2, '*') + "\n");
}

TEST(ConsoleTyping, OnlyTheNewestKeyLinesWait) {
    ConsoleTyping typing;
    for (size_t i = 0; i < max_waiting_masked_entries + 2; ++i) type(typing, "/unlock " + std::to_string(i) + "\n");
    const std::vector<std::string> waiting = entries(typing);
    ASSERT_EQ(waiting.size(), max_waiting_masked_entries);
    EXPECT_EQ(waiting.front(), "unlock[2]");
    EXPECT_EQ(waiting.back(), "unlock[" + std::to_string(max_waiting_masked_entries + 1) + "]");
}

}  // namespace
}  // namespace quorvane::host
