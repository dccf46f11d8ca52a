// The install journal's text: what it writes reads back the same, whatever bytes a file name
// holds, and anything torn, unknown or pointing outside the installation is refused.
#include "update/install_journal.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

// Turns a journal into text and back, first in memory and then through a file, comparing the exact
// text as well as the parsed value. The text is one "key = value" line per field and per file,
// closed by a count of the files.
TEST(InstallJournal, ReadsBackWhatItWrote) {
    const InstallJournal journal{InstallPhase::RollingBack,
                                 "1.2.0-beta+4",
                                 ".quorvane.old.2",
                                 {{"quorvane", true},
                                  {"lib/a b=c%d.so", false},
                                  {"line\nbreak", false},
                                  {std::string("caf\xe9\x01", 5), true}}};
    const std::string text = install_journal_text(journal);
    // The flag picks the word: true gives replace, false gives add. Escaping works byte by byte,
    // so a blank becomes %20, a percent sign %25, a newline %0A and the lone byte 0xE9 %E9, while
    // "=" stays as it is.
    EXPECT_EQ(text,
              "install journal = 1\nstate = rolling-back\nversion_name = 1.2.0-beta+4\naside = .quorvane.old.2\n"
              "replace = quorvane\nadd = lib/a%20b=c%25d.so\nadd = line%0Abreak\nreplace = caf%E9%01\nfiles = 4\n");
    EXPECT_EQ(TRY_OR_FAIL(parse_install_journal(text)), journal);

    test::TempDir dir;
    // The journal's path is derived from the staged tree's, as a sibling of it.
    const fs::path path = install_journal_path(dir.path() / ".Game.update");
    EXPECT_EQ(path, dir.path() / ".Game.installing");
    ASSERT_OK(write_install_journal(path, journal));
    EXPECT_EQ(TRY_OR_FAIL(read_install_journal(path)), journal);
    // An empty aside name is still written as a line and must read back as empty, not as a missing
    // field.
    const InstallJournal empty_aside{InstallPhase::Installing, "1", "", {{"x", false}}};
    EXPECT_EQ(TRY_OR_FAIL(parse_install_journal(install_journal_text(empty_aside))), empty_aside);
}

TEST(InstallJournal, RefusesWhatItWouldNotHaveWritten) {
    const std::string head = "install journal = 1\n";
    // Joined to the head this has the written form, so a case can differ from it by one fault.
    const std::string rest = "state = installing\nversion_name = 1\naside = .q.old\nreplace = q\nfiles = 1\n";
    // Dropping just the final newline must be refused: "files = 12" torn after the 1 would
    // otherwise pass for a complete count. Paths may not climb out, be absolute or end in a slash,
    // and an escape needs two hex digits and may not give a zero byte.
    const std::string cases[] = {
        "",
        rest,
        head + rest.substr(0, rest.size() - 1),                               // the last line cut short
        head + "state = installing\nversion_name = 1\naside = .q.old\nreplace = q\nfiles = 2\n",
        head + "state = installing\nversion_name = 1\naside = .q.old\nreplace = q\n",  // no count
        head + "state = done\nversion_name = 1\naside = \nfiles = 0\n",
        head + "state = installing\naside = \nfiles = 0\n",                  // no name
        head + rest + "add = x\n",                                            // past the count
        head + "state = installing\nversion_name = 1\nversion_name = 2\naside = \nfiles = 0\n",
        head + "state = installing\nversion_name = 1\naside = \nmove = q\nfiles = 1\n",
        head + "state = installing\nversion_name = 1\naside = \nreplace = ../q\nfiles = 1\n",
        head + "state = installing\nversion_name = 1\naside = \nreplace = a/../../q\nfiles = 1\n",
        head + "state = installing\nversion_name = 1\naside = \nadd = /etc/q\nfiles = 1\n",
        head + "state = installing\nversion_name = 1\naside = ../.q.old\nfiles = 0\n",
        head + "state = installing\nversion_name = 1\naside = \nadd = a%2\nfiles = 1\n",
        head + "state = installing\nversion_name = 1\naside = \nadd = a%00b\nfiles = 1\n",
        head + "state = installing\nversion_name = 1\naside = \nadd = a/\nfiles = 1\n",
        head + "state = installing\nversion_name = 1\naside = \nadd = a%zz\nfiles = 1\n",
        head + "state = installing\nversion_name = 1 2\naside = \nfiles = 0\n",  // a raw blank
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_install_journal(text);
        // error() is read only once the parse is known to have failed.
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidData);
    }
}

}  // namespace
}  // namespace quorvane::update
