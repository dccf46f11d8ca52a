// What the agent costs beside the model. One turn of 50 iterations against the fake model
// service, which answers at once: a plan, then 50 replies that each read main.ts and write it
// anew, then a short answer, through the agent's worker and its real tools on a small mod.
// The reference sends the same 52 requests (the bodies the agent sent) to the same kind of fake
// with the HTTP client, parses every event line with nlohmann-json and reads and writes the
// same file with core::save_atomic. The two alternate, so the machine's load falls on both
// alike; the figures are medians. Target: the turn at most 1.3 times the reference. The turn
// also rewrites its session file, flushed to disk, after every model request, which the
// reference does not: on a disk slow to flush that is most of the difference.
//
// It also prints the time from the fake's last byte of the answer to the whole answer being
// readable through the output llm.poll and llm.result read (target: within two frames at
// 60 Hz, 33 ms). Below zero, the answer was readable before the stream's last byte was sent.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/command_channel.h"
#include "agent/providers.h"
#include "agent/spawn_agent.h"
#include "agent_tools/tool_box.h"
#include "bench_stats.h"
#include "core/atomic_file.h"
#include "core/read_file.h"
#include "desktop/model_fake.h"
#include "support/test_support.h"

namespace {

using namespace quorvane;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ModelFake;
using Clock = std::chrono::steady_clock;

constexpr int iterations = 50;
constexpr int rounds = 7;
constexpr double target_ratio = 1.3;
constexpr double frame_ms_60hz = 1000.0 / 60.0;
constexpr std::string_view answer = "Fifty rounds of pong, all saved.";

std::string source_of(int round) {
    return "export function mod_update(): void {\n  // round " + std::to_string(round) +
           "\n  drawClear(0.1, 0.2, 0.3);\n}\n";
}

std::vector<json> replies() {
    std::vector<json> out;
    out.push_back(ModelFake::calls({{"todo_add", {{"tasks", "Rewrite the entry fifty times"}}}}));
    for (int i = 0; i < iterations; ++i)
        out.push_back(ModelFake::calls({{"read_file", {{"path", "main.ts"}}},
                                        {"write_file", {{"path", "main.ts"}, {"content", source_of(i)}}}}));
    out.push_back(ModelFake::says({std::string(answer)}));
    return out;
}

// The agent's worker over a mods folder whose active mod "pong" is a one-file game.
class Agent {
public:
    explicit Agent(const std::string& provider) {
        test::write_text(pong() / "main.ts", source_of(-1));
        agent::AgentConfig config;
        config.provider = *agent::parse_llm_provider(provider);
        config.mods_dir = (m_dir.path() / "mods").string();
        config.active_target = {agent::TargetKind::Mod, "pong"};
        agent::WorkerSetup setup;
        setup.cli_folders = {m_dir.path() / "no-programs"};
        setup.tools = std::make_shared<agent_tools::ToolBox>();
        m_handle = agent::spawn_agent(std::move(config), std::move(setup));
        // The worker's first words are the sessions listing.
        while (m_handle->output->poll() != 2) std::this_thread::sleep_for(1ms);
        host::drain_concat_strings(*m_handle->output);
    }
    std::filesystem::path pong() const { return m_dir.path() / "mods" / "pong"; }

    // One turn, until the output is finished; the steady clock's time when its whole answer
    // was first readable, as the shell reads it: poll, then result.
    Clock::time_point turn(std::string& text) {
        agent::agent_send_message(*m_handle, "rewrite the entry fifty times");
        text.clear();
        std::optional<Clock::time_point> readable;
        for (;;) {
            const int32_t state = m_handle->output->poll();
            if (state != 0) text += m_handle->output->take(0x3F00);
            if (!readable && text.ends_with(answer)) readable = Clock::now();
            if (state == 2 && readable) return *readable;
            std::this_thread::sleep_for(100us);
        }
    }
    void clear() { agent::send_command(*m_handle, agent::command::Clear{}); }

private:
    test::TempDir m_dir;
    std::unique_ptr<host::AgentHandle> m_handle;
};

// The least any program does for the same turn: send each body, parse each event line, and
// carry out the two file tools on the same file.
class Reference {
public:
    Reference() : m_client(*host::HttpClient::create()) {
        test::write_text(file(), source_of(-1));
    }
    std::filesystem::path file() const { return m_dir.path() / "main.ts"; }

    void turn(const std::string& url, const std::vector<std::string>& bodies) {
        for (const std::string& body : bodies) {
            host::HttpRequest request{host::HttpMethod::Post, url, {{"Content-Type", "application/json"}}, {}};
            request.body.assign(body.begin(), body.end());
            auto reply = m_client->send(request, {64 << 20, 30s});
            if (!reply || reply->status != 200) std::abort();
            const std::string text(reply->body.begin(), reply->body.end());
            std::vector<std::string> names, arguments;
            for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
                const std::string_view line(text.data() + at, end - at);
                if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
                const json event = json::parse(line.substr(6), nullptr, false);
                if (event.is_discarded()) std::abort();
                for (const auto& choice : event["choices"]) {
                    if (!choice.contains("delta") || !choice["delta"].contains("tool_calls")) continue;
                    for (const auto& call : choice["delta"]["tool_calls"]) {
                        const size_t index = call["index"].get<size_t>();
                        if (names.size() <= index) names.resize(index + 1), arguments.resize(index + 1);
                        names[index] += call["function"].value("name", "");
                        arguments[index] += call["function"].value("arguments", "");
                    }
                }
            }
            for (size_t i = 0; i < names.size(); ++i) {
                const json args = json::parse(arguments[i], nullptr, false);
                if (names[i] == "read_file") {
                    if (!core::read_utf8_file(file(), 256 << 10)) std::abort();
                } else if (names[i] == "write_file") {
                    const std::string content = args["content"].get<std::string>();
                    if (!core::save_atomic(file(), std::span(reinterpret_cast<const uint8_t*>(content.data()),
                                                              content.size())))
                        std::abort();
                }
            }
        }
    }

private:
    test::TempDir m_dir;
    std::shared_ptr<host::HttpClient> m_client;
};

double monotonic_seconds(Clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace

int main() {
    log::set_filter("warn");
    ModelFake agent_fake;
    ModelFake reference_fake;
    Agent agent(agent_fake.provider());
    Reference reference;
    const std::vector<json> script = replies();

    std::vector<std::string> bodies;
    std::vector<double> turn_ms, reference_ms, ratios, readable_ms;
    for (int r = 0; r < rounds + 1; ++r) {
        agent_fake.script(script);
        std::string text;
        const size_t before = agent_fake.requests().size();
        auto start = Clock::now();
        const Clock::time_point readable = agent.turn(text);
        const double agent_ms = bench::ms_since(start);
        const json seen = agent_fake.requests();
        if (seen.size() != before + script.size()) {
            std::fprintf(stderr, "the turn sent %zu requests, not %zu\n", seen.size() - before, script.size());
            return 1;
        }
        if (bodies.empty())
            for (size_t i = before; i < seen.size(); ++i) bodies.push_back(seen[i]["body"].get<std::string>());
        readable_ms.push_back((monotonic_seconds(readable) - seen.back()["answered_at"].get<double>()) * 1000);
        agent.clear();

        reference_fake.script(script);
        start = Clock::now();
        reference.turn(reference_fake.provider().substr(7) + "chat/completions", bodies);
        const double plain_ms = bench::ms_since(start);
        if (r == 0) continue;  // warm-up
        turn_ms.push_back(agent_ms);
        reference_ms.push_back(plain_ms);
        ratios.push_back(agent_ms / plain_ms);
    }
    const double ratio = bench::median(ratios);
    const double readable = bench::median(readable_ms);
    std::printf("a %d-iteration turn: %.1f ms, reference: %.1f ms (%zu requests each)\n", iterations,
                bench::median(turn_ms), bench::median(reference_ms), bodies.size());
    std::printf("ratio %.2f (target <= %.1f): %s\n", ratio, target_ratio, ratio <= target_ratio ? "ok" : "OVER");
    std::printf("answer readable %.2f ms after the fake's last byte (target <= %.1f, two frames at 60 Hz): %s\n",
                readable, 2 * frame_ms_60hz, readable <= 2 * frame_ms_60hz ? "ok" : "OVER");
    return 0;
}
