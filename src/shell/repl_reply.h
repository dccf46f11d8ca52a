#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The console's answers, and the limits an agent's script runs under.
namespace quorvane::shell {

struct ReplReply {
    std::string text;  // "[ok] …" or "[err] …"
    std::optional<std::vector<uint8_t>> png;  // a screenshot's bytes
    std::optional<std::string> path;          // where they were written; present exactly with png
    bool quit = false;

    static ReplReply ok(std::string_view message) { return ReplReply{"[ok] " + std::string(message), {}, {}, false}; }
    static ReplReply err(std::string_view message) { return ReplReply{"[err] " + std::string(message), {}, {}, false}; }
};

// A script from the agent runs under these; the headless console has none.
constexpr uint64_t max_job_sleep_ms = 30'000;
constexpr uint64_t max_job_frames = 36'000;  // per batch
struct ReplJobLimits {
    // Screenshot and dump paths are relative names (no root, no "..") under this folder.
    std::filesystem::path output_dir;
    uint64_t frames_left = max_job_frames;
};

}  // namespace quorvane::shell
