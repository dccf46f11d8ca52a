// What a console frame's calls to the agent cost: llm.poll, llm.is_busy, llm.preview_count and
// llm.status_text, as the shell makes them every frame with an agent attached, against as many
// calls of env.host_is_web, the cheapest host function, in rounds that alternate the two.
// Target: the frame's set at most 2x the reference.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_stats.h"
#include "host/guest_host.h"
#include "privileged/import_table.h"
#include "support/test_support.h"

using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int rounds = 15;
constexpr int32_t frames_per_round = 200'000;
constexpr double target_ratio = 2.0;

}  // namespace

int main() {
    test::TempDir dir;
    host::AppOptions options;
    options.shell_imports = privileged::register_privileged_functions;
    // The handle alone, no worker: the calls take the same locks and copies either way.
    options.make_agent = [](const host::HostState&) {
        auto agent = std::make_unique<host::AgentHandle>();
        agent->status_text->set("thinking");
        return agent;
    };
    auto app = host::GuestHost::create(test::read_bytes(test::fixture("privileged/bench_calls.wasm")),
                                       (dir.path() / "mods").string(), (dir.path() / "k.enc").string(), options);
    if (!app) {
        std::fprintf(stderr, "start: %s\n", app.error().to_string().c_str());
        return 1;
    }
    auto& shell = app.value()->guest_world().shell;
    auto frame_calls = shell.get_typed_func<int64_t(int32_t)>("frame_calls");
    auto reference_calls = shell.get_typed_func<int64_t(int32_t)>("reference_calls");
    if (!frame_calls || !reference_calls) {
        std::fprintf(stderr, "the fixture lacks its exports\n");
        return 1;
    }
    std::vector<double> ratios, frame_ns, reference_ns;
    for (int r = 0; r < rounds + 1; ++r) {
        auto start = Clock::now();
        if (!frame_calls.value().call(frames_per_round)) return 1;
        const double frame_ms = bench::ms_since(start);
        start = Clock::now();
        if (!reference_calls.value().call(frames_per_round)) return 1;
        const double reference_ms = bench::ms_since(start);
        if (r == 0) continue;  // warm-up
        ratios.push_back(frame_ms / reference_ms);
        frame_ns.push_back(frame_ms * 1e6 / frames_per_round);
        reference_ns.push_back(reference_ms * 1e6 / frames_per_round);
    }
    const double ratio = bench::median(ratios);
    std::printf("frame's agent calls: %.0f ns per frame (4 calls), reference: %.0f ns per 4 host_is_web calls\n",
                bench::median(frame_ns), bench::median(reference_ns));
    std::printf("ratio %.2f (target <= %.1f): %s\n", ratio, target_ratio, ratio <= target_ratio ? "ok" : "OVER");
    return 0;
}
