#include "privileged/search_functions.h"

#include <fmt/format.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "agent_tools/search_tools.h"
#include "wasm/store.h"

namespace quorvane::privileged {

int64_t build_glob(PrivilegedCall& call, int32_t pattern_ptr, int32_t pattern_len) {
    auto memory = call.memory();
    // A memory that cannot take even an empty answer gets nothing; the walk would be wasted.
    if (!result_room(memory)) return 0;
    const std::string pattern = read_guest_string(memory, pattern_ptr, pattern_len);
    // A big mods folder takes longer to walk than the shell's guest time allows.
    wasm::CallLimitPause pause(call.caller.store());
    const std::vector<std::string> paths = agent_tools::glob_mod_files(call.host.mods_root, pattern);
    if (paths.empty()) return write_result_text(memory, fmt::format("No files matching: {}", pattern));
    std::string answer;
    for (const std::string& path : paths) {
        if (answer.size() >= result_scratch_cap) break;   // the rest could never show
        if (!answer.empty()) answer += '\n';
        answer += path;
    }
    return write_result_text(memory, answer);
}

int64_t build_grep(PrivilegedCall& call, int32_t pattern_ptr, int32_t pattern_len, int32_t max_hits) {
    auto memory = call.memory();
    if (!result_room(memory)) return 0;
    const std::string pattern = read_guest_string(memory, pattern_ptr, pattern_len);
    const uint64_t limit = max_hits > 0 ? uint64_t(max_hits) : default_shell_grep_hits;
    wasm::CallLimitPause pause(call.caller.store());
    // The answer is built as the hits come, and the search ends once it fills the result area:
    // the same reply as the whole search cut there, without reading files whose hits could
    // never show.
    std::string answer;
    const auto hits = agent_tools::grep_mod_files(call.host.mods_root, pattern, limit, [&](const agent_tools::GrepHit& hit) {
        fmt::format_to(std::back_inserter(answer), "{}:{}: {}\n", hit.path, hit.line, hit.text);
        return answer.size() >= result_scratch_cap;
    });
    if (hits.empty()) return write_result_text(memory, fmt::format("No matches for: {}", pattern));
    return write_result_text(memory, answer);
}

}  // namespace quorvane::privileged
