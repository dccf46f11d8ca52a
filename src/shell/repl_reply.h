#pragma once
#include <chrono>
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
// What one windowed frame runs of a script: about a frame at 60 Hz, so the window goes on drawing
// and reading its events while the script sleeps and steps its frames.
constexpr std::chrono::milliseconds job_slice{16};

// Where a command that stopped at the end of a slice goes on from in the next one.
struct CommandProgress {
    bool started = false;
    uint32_t frames_done = 0;  // frames the command ran so far
    std::chrono::steady_clock::time_point wake_at;   // a sleep's end
    std::chrono::steady_clock::time_point deadline;  // a settle's wall-clock end
    uint64_t frames_allowed = 0;                     // a settle's share of the script's frames
    bool quiet = false;                              // a settle saw one quiet frame
    bool waiting = false;                            // a settle waits for the decoders
    uint64_t pending = 0, ready = 0;                 // a settle's last look at them
    uint64_t gpu_errors = 0;                         // the device's errors before a screenshot
    bool clock_held = false;                         // the command holds the pinned clock
};

struct ReplJobLimits {
    // Screenshot and dump paths are relative names (no root, no "..") under this folder.
    std::filesystem::path output_dir;
    uint64_t frames_left = max_job_frames;
    // The end of the frame's slice. A command that meets it with work left stops where it is,
    // sets `paused`, and is run again in the next frame, going on from `progress`. Without it
    // (a batch run whole) every command runs to its end.
    std::optional<std::chrono::steady_clock::time_point> slice_end;
    bool paused = false;
    CommandProgress progress;  // of the command under way; reset when it ends

    // Whether the slice is over; a command asks only after it did some work in it.
    bool slice_spent() const { return slice_end && std::chrono::steady_clock::now() >= *slice_end; }
};

}  // namespace quorvane::shell
