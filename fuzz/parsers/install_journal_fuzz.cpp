#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "update/install_journal.h"

using namespace quorvane;
namespace fs = std::filesystem;

// Any bytes as the install journal a start finds beside the installation. What it accepts, the
// start moves and deletes files by: every path must stay inside the installation and its
// staging and previous folders, the aside name must be one name in the installation's folder,
// and writing the journal again must give a text that reads back the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto journal = update::parse_install_journal(text);
    if (!journal) return 0;

    for (const update::JournalFile& file : journal->files) {
        FUZZ_REQUIRE(!file.path.empty() && file.path.is_relative(), "a file is relative to the installation");
        for (const fs::path& part : file.path)
            FUZZ_REQUIRE(part != ".." && part != "." && !part.empty(), "a file climbs out of no folder");
    }
    const std::string& aside = journal->executable_aside;
    FUZZ_REQUIRE(aside.empty() || (aside.find('/') == std::string::npos && aside != "." && aside != ".."),
                 "the aside name is one name in the installation's folder");
    const std::string again = update::install_journal_text(*journal);
    const auto reread = update::parse_install_journal(again);
    FUZZ_REQUIRE(reread.ok() && *reread == *journal, "a journal written again reads back the same");
    return 0;
}
