#pragma once
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/executor.h"
#include "host/agent_handle.h"

// Turning the active target's sources into a running mod while the game keeps running:
// compile_mod, build_and_test (the visual test in the live engine, or a service's fixtures),
// test_mod, run_commands and load_mod, which waits for a visual test of that very module.
namespace quorvane::agent_tools {

// "build/foo.wasm" gives "foo.ts"; any text that does not end with ".wasm" stays as it is.
std::string wasm_path_to_entry_name(std::string_view text);

// The console script of a visual test: one tick for the new modules to start, then the keys, the
// remaining frames, and the screenshot. `keys` that is a comma-separated list of key names
// (SPACE, ENTER, ESCAPE, UP, DOWN, LEFT, RIGHT, TAB, BACKSPACE, a letter, a digit; any case)
// presses each in turn, down for one frame and up for the next, with the character a real press
// types; other text types each character (its code point's low 8 bits), and one with a key of its
// own (a letter, a digit, the blank, a line feed) also presses that key.
std::string visual_test_script(uint32_t frames, std::string_view keys, std::string_view screenshot);

// "{session}-{name}-{counter:03}.png".
std::string screenshot_file_name(std::string_view session_id, std::string_view name, uint32_t counter);

// Queues `items` for hot loading, runs the visual test in the live game and returns what the
// model reads. The PNG becomes a preview and the outcome's image, is saved below `root`, and
// verifies `module` (a path relative to the target) when one is named.
agent::ToolOutcome run_gpu_test(ToolContext& call, std::vector<host::PendingModLoad> items, uint32_t frames,
                                std::string_view keys, std::optional<std::string> module);

std::span<const ToolRow> build_tool_rows();

}  // namespace quorvane::agent_tools
