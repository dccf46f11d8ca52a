/*
 * Runs each input through the session parser and the streamed message counter, which must agree,
 * then takes what parsed through a round trip: the target to a string and back, the messages to
 * saved text, reread and saved again. Only the counter reads from disk, through one scratch file;
 * the rest works on strings in memory. Refused input stops after the error checks, and a record
 * without messages stops before saving.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session_file.h"
#include "core/json_depth.h"
#include "core/utf8.h"
#include "fuzz_check.h"

using namespace quorvane;
using nlohmann::json;

namespace {

// A held provider key: saving must leave it in no text of the record.
constexpr std::string_view held_key = "fuzz-held-key-0123456789";

bool holds_key_in_text(const json& value) {
    // An explicit stack replaces recursion, so deep nesting costs heap and not call stack.
    // Iterating an object yields its members' values, so the strings tested are values.
    std::vector<const json*> pending{&value};
    while (!pending.empty()) {
        const json* at = pending.back();
        pending.pop_back();
        if (at->is_string() && at->get_ref<const std::string&>().find(held_key) != std::string::npos) return true;
        if (at->is_structured())
            for (const auto& child : *at) pending.push_back(&child);
    }
    return false;
}

// One file of this process's own, written again for every input.
const std::filesystem::path& scratch_file() {
    static const std::filesystem::path path = [] {
        // mkstemp writes the chosen name over the X's in place, so it needs a mutable string.
        std::string name = (std::filesystem::temp_directory_path() / "session_fuzz_XXXXXX").string();
        const int fd = ::mkstemp(name.data());
        if (fd >= 0) ::close(fd);
        return std::filesystem::path(name);
    }();
    return path;
}

// The listing's count, read from a file in pieces, says what reading and parsing it whole says.
void require_the_streamed_count_agrees(std::string_view text, const Result<json>& parsed) {
    {
        // The inner scope closes the stream, which flushes it before the counter opens the same
        // path; trunc drops the tail of a longer earlier input.
        std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), std::streamsize(text.size()));
    }
    auto counted = agent::count_session_messages(scratch_file());
    // Encoding is settled first: for such bytes the counter's fixed message is expected, whatever
    // the parser said.
    if (!core::is_valid_utf8(text)) {
        FUZZ_REQUIRE(!counted && counted.error().to_string() == "stream did not contain valid UTF-8",
                     "a file that is not UTF-8 is refused as such");
        return;
    }
    if (!parsed) {
        FUZZ_REQUIRE(!counted && counted.error().to_string() == parsed.error().to_string(),
                     "the count refuses a file with the parser's words");
        return;
    }
    const json* messages = agent::session_messages(*parsed);
    FUZZ_REQUIRE(counted && *counted == (messages ? messages->size() : 0), "the count is the parsed length");
}

}  // namespace

// Any bytes as a session file: resume and the listing read it as it is read here. What reads
// must resume (messages and target) and save again; the saved text must read back to itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = agent::parse_session_text(text);
    require_the_streamed_count_agrees(text, parsed);
    if (!parsed) {
        FUZZ_REQUIRE(!parsed.error().to_string().empty(), "a refused session file says why");
        return 0;
    }
    FUZZ_REQUIRE(core::json_nesting_depth(text) <= agent::max_session_nesting, "a too deep file was parsed");

    if (auto target = agent::session_target(*parsed)) {
        const agent::ActiveTarget again = agent::parse_active_target(agent::active_target_to_string(*target));
        FUZZ_REQUIRE(again == *target, "a resumed target saves and reads back as itself");
    }

    const json* messages = agent::session_messages(*parsed);
    if (messages == nullptr) return 0;
    const std::vector<json> history(messages->begin(), messages->end());
    const std::string_view keys[] = {held_key};
    // All saves and the size check below pass the same first argument, so their results compare
    // byte for byte.
    const std::string saved = agent::session_file_text("1700000000", history, keys);

    auto reread = agent::parse_session_text(saved);
    FUZZ_REQUIRE(reread.ok(), "a saved session reads back");
    const json* reread_messages = agent::session_messages(*reread);
    FUZZ_REQUIRE(reread_messages != nullptr && reread_messages->size() == history.size(), "saving keeps every message");
    FUZZ_REQUIRE(!holds_key_in_text(*reread_messages), "saving redacts the held key");
    // The reread messages are already redacted, so this also requires that redacting them a second
    // time changes nothing.
    FUZZ_REQUIRE(agent::session_file_text("1700000000", reread_messages->get_ref<const json::array_t&>(), keys) == saved,
                 "a saved session saves again unchanged");
    uint64_t message_bytes = 0;
    // The sum runs over the unredacted history, so each message's count must already allow for
    // redaction. With no messages the sum is 0 and session_file_bytes must account for the whole
    // text.
    for (const json& message : history) message_bytes += agent::session_message_bytes(message, keys);
    FUZZ_REQUIRE(agent::session_file_bytes("1700000000", history.size(), message_bytes) == saved.size(),
                 "the counted size is the saved text's");
    return 0;
}
