/*
 * Checks how invitation codes are read from command-line arguments, with tables of inputs and
 * expected results and no process or files. `invitation_code` judges one argument;
 * `last_invitation_code` goes through a whole argument list and keeps the last valid result. An
 * empty optional stands for no code.
 */
#include "desktop/invitations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::desktop {
namespace {

using Strings = std::vector<std::string>;

std::string link(std::string_view code_part) { return std::string(invitation_prefix) + std::string(code_part); }

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(InvitationCode, DecodesValidLinksOnly) {
    struct Case {
        std::string argument;
        std::optional<std::string> code;
    };
    // A valid code is one to twelve ASCII letters or digits after percent-decoding, given back in
    // upper case. The longest link has the 21-byte prefix and twelve three-byte escapes: 21 + 36 =
    // 57 bytes. In `%%41` the first percent sign is followed by `%4`, which is not two hex digits,
    // so the whole link fails. Rows that test the prefix itself spell it out instead of using
    // `link`.
    const Case cases[] = {
        {link("ab12"), "AB12"},
        {link("%61b"), "AB"},
        {link("%4a%4B"), "JK"},                    // hex digits of either case
        {link("a%2"), std::nullopt},               // a "%" without two digits
        {link("a%"), std::nullopt},
        {link("%%41"), std::nullopt},
        {link("%zz"), std::nullopt},
        {link("a-b"), std::nullopt},               // not a letter or digit
        {link("%2d"), std::nullopt},               // nor when decoded
        {link("a%00"), std::nullopt},
        {link("caf\xC3\xA9"), std::nullopt},       // letters outside ASCII
        {link("abcdefghijkl"), "ABCDEFGHIJKL"},    // twelve characters
        {link("abcdefghijklm"), std::nullopt},     // thirteen
        {link(repeat("%41", 12)), repeat("A", 12)},  // 57 bytes in all
        {link(repeat("%41", 12) + "b"), std::nullopt},  // 58 bytes
        {link(""), std::nullopt},                  // the bare prefix
        {"Rodorovoderiz://join?ab", std::nullopt},  // the prefix is case-sensitive
        {"rodorovoderiz://join/ab", std::nullopt},
        {" " + link("ab"), std::nullopt},
        {"ab12", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(invitation_code(c.argument), c.code);
    }
}

TEST(LastInvitationCode, TheLastValidLinkWinsAndTheProgramPathCounts) {
    struct Case {
        Strings args;
        std::optional<std::string> code;
    };
    // Position does not matter: the link after `--size` counts although an option's value would
    // stand there, and so does one at index 0. An invalid link is skipped without clearing the
    // code found before it.
    const Case cases[] = {
        {{"quorvane"}, std::nullopt},
        {{"quorvane", link("first"), "--size", link("second")}, "SECOND"},
        {{"quorvane", link("first"), link("a-b")}, "FIRST"},  // an invalid link changes nothing
        {{link("prog"), "--no-autoload"}, "PROG"},             // the program path's position
        {{link("prog"), link("later")}, "LATER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(last_invitation_code(c.args), c.code);
    }
}

}  // namespace
}  // namespace quorvane::desktop
