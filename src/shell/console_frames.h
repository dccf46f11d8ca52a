#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/repl_parser.h"
#include "shell/repl_reply.h"

// The console commands that step frames, pin the clock, wait for textures, read the text grid
// and take screenshots. Frame thread only.
namespace quorvane::shell {

class App;

// The reply when `command` is one of these commands; empty otherwise. In an agent's script with a
// slice end, tick, frames, sleep, settle-assets and screenshot may pause instead (the job's
// `paused`, their reply then empty) and go on when run again.
std::optional<ReplReply> run_frame_command(App&, const ReplCommand&, ReplJobLimits* job);

// Forgets the command under way of a script that is dropped before it ended, with the clock hold
// it kept.
void drop_command_progress(App&, ReplJobLimits& job);

// How long settling and screenshots may wait for texture decodes, in wall time.
constexpr uint64_t settle_deadline_seconds = 30;
// Frames a screenshot may run while it waits for textures to settle.
constexpr uint32_t screenshot_max_frames = 600;
// Sleep between two looks at the decoders while loads are in flight and none is ready.
constexpr uint32_t decode_wait_ms = 2;

// Where a console command writes a file. At the headless console the typed path is used as
// given. In an agent's script (`job` set) it must be a relative name without ".." that stays
// inside the job's output folder and passes through no symbolic link; the result is then that
// folder joined with the name.
Result<std::filesystem::path> console_output_path(const ReplJobLimits* job, std::string_view typed);

// Creates or replaces `path` through a staging file beside it, so that a symbolic link at the
// path is replaced, never followed, and a failed write leaves the old file as it was.
Result<void> write_console_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// An f32 in its shortest decimal form that reads back to the same value, without an exponent
// and without a fraction for whole numbers: 10, 5.5, 0.1, 100000000000000000000.
std::string format_shortest(float value);

}  // namespace quorvane::shell
