#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "agent/session_file.h"
#include "core/json_depth.h"
#include "fuzz_check.h"

using namespace quorvane;
using nlohmann::json;

namespace {

// A held provider key: saving must leave it in no text of the record.
constexpr std::string_view held_key = "fuzz-held-key-0123456789";

bool holds_key_in_text(const json& value) {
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

}  // namespace

// Any bytes as a session file: resume and the listing read it as it is read here. What reads
// must resume (messages and target) and save again; the saved text must read back to itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = agent::parse_session_text(text);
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
    const std::string saved = agent::session_file_text("1700000000", json(history), keys);

    auto reread = agent::parse_session_text(saved);
    FUZZ_REQUIRE(reread.ok(), "a saved session reads back");
    const json* reread_messages = agent::session_messages(*reread);
    FUZZ_REQUIRE(reread_messages != nullptr && reread_messages->size() == history.size(), "saving keeps every message");
    FUZZ_REQUIRE(!holds_key_in_text(*reread_messages), "saving redacts the held key");
    FUZZ_REQUIRE(agent::session_file_text("1700000000", *reread_messages, keys) == saved, "a saved session saves again unchanged");
    return 0;
}
