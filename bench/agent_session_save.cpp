// The cost of saving a long agent session against the least any save of it costs: save_session
// of a 4 MiB record (200 messages, 20 of them tool results carrying a base64 PNG) against the
// plain two-space dump of the same record written through core::save_atomic. Both flush to disk;
// ours also copies the record, redacts every text (the key prefix and four held keys) and stages
// the file privately. The two alternate in one run, so the machine's load falls on both alike.
// Target: ours at most 1.5 times the reference.
#include <cstdio>
#include <random>
#include <string>

#include "agent/sessions.h"
#include "bench_stats.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using nlohmann::json;

constexpr int message_count = 200;
constexpr int image_count = 20;
constexpr size_t image_base64_bytes = 192 * 1024;
constexpr int rounds = 40;
constexpr double target_ratio = 1.5;

std::string random_text(std::mt19937& random, size_t bytes, std::string_view alphabet) {
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string text(bytes, ' ');
    for (char& c : text) c = alphabet[pick(random)];
    return text;
}

// A session as the turn loop builds it: prompts, replies with tool calls, and their results,
// every tenth result with a screenshot.
std::vector<json> long_record() {
    std::mt19937 random(11);
    constexpr std::string_view prose = "abcdefghijklmnopqrstuvwxyz      .,\n";
    constexpr std::string_view base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<json> record;
    int images = 0;
    for (int i = 0; record.size() < message_count; ++i) {
        record.push_back({{"role", "user"}, {"content", random_text(random, 400, prose)}});
        const std::string id = "toolu_" + std::to_string(i);
        record.push_back({{"role", "assistant"},
                          {"content",
                           {{{"type", "text"}, {"text", random_text(random, 600, prose)}},
                            {{"type", "tool_use"},
                             {"id", id},
                             {"name", "write_file"},
                             {"input", {{"path", "main.ts"}, {"content", random_text(random, 2000, prose)}}}}}}});
        json result = {{{"type", "text"}, {"text", random_text(random, 300, prose)}}};
        if (images < image_count && i % 3 == 0) {
            result.push_back({{"type", "image"},
                              {"source",
                               {{"type", "base64"},
                                {"media_type", "image/png"},
                                {"data", random_text(random, image_base64_bytes, base64)}}}});
            ++images;
        }
        record.push_back(
            {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}}}}});
    }
    record.resize(message_count);
    return record;
}

}  // namespace

int main() {
    log::set_filter("off");
    test::TempDir dir;
    const fs::path sessions = dir.path() / ".sessions";
    fs::create_directory(sessions);

    agent::AgentState state(agent::AgentConfig{}, dir.path() / "services");
    state.session_id = "1700000000";
    state.anthropic_key = "sk-ant-api03-BENCHKEY-0000000000";
    state.openai_key = "sk-proj-BENCHKEY-1111111111";
    state.openrouter_key = "sk-or-v1-BENCHKEY-2222222222";
    state.gemini_key = "AIzaBENCHKEY-3333333333";
    state.history = long_record();
    const size_t record_bytes = json(state.history).dump(2).size();

    std::vector<double> ours, reference;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        agent::save_session(state, sessions);
        ours.push_back(bench::ms_since(start));

        start = std::chrono::steady_clock::now();
        const std::string text = json{{"id", state.session_id}, {"messages", state.history}}.dump(2);
        auto saved = core::save_atomic(
            dir.path() / "reference.json",
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        reference.push_back(bench::ms_since(start));
        if (!saved) {
            std::fprintf(stderr, "reference save failed: %s\n", saved.error().to_string().c_str());
            return 1;
        }
    }
    const double ratio = bench::median(ours) / bench::median(reference);
    std::printf("session save of %d messages, %.1f MiB\n", message_count, record_bytes / 1048576.0);
    std::printf("  save_session                 %8.2f ms (median of %d)\n", bench::median(ours), rounds);
    std::printf("  dump(2) + save_atomic        %8.2f ms\n", bench::median(reference));
    std::printf("  ratio %.2f (target <= %.1f) %s\n", ratio, target_ratio, ratio <= target_ratio ? "ok" : "OVER");
    return 0;
}
