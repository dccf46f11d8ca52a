#pragma once
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/providers.h"

// The system prompts that tell a model what it is, how to work, the mod interface and the tools.
// Both are assembled anew on every use, so the active target's folder as it is now shows in them.
namespace quorvane::agent {

// What the prompt says paths are relative to.
constexpr std::string_view mods_path_label = "local filesystem (paths are relative to the active mod root)";

// Where the prompt sends users with problems; a build setting.
extern const std::string_view issue_tracker_url;

// `text` with every "{{key}}" replaced by its value, pair by pair in order; each pair searches
// the text as the earlier pairs left it, values included, but never the value it just inserted.
std::string fill_template(std::string_view text, std::span<const std::pair<std::string_view, std::string_view>> pairs);

// "\n\n# Active mod context" with the target's name, entry file and file tree; empty when the
// target's folder cannot be reached.
std::string active_mod_context(const ActiveTarget& target, const std::filesystem::path& mods_dir);

// The prompt of the command-line agents: the text tool-call protocol with the rendered catalog,
// then the agent prompt and the active target's context.
std::string build_system_prompt(const ActiveTarget& target, const std::filesystem::path& mods_dir);

// The prompt of the HTTP backends, whose tools travel beside it: the agent prompt, the active
// target's context, then the desktop note.
std::string agent_system_prompt(const ActiveTarget& target, const std::filesystem::path& mods_dir);

}  // namespace quorvane::agent
