/*
 * Maps key slots to the config's string members through one table, which both the single lookup
 * and the redaction list read, so the table's order must match KeySlot. It also builds the state
 * and publishes a mod target to the frame thread.
 */
#include "agent/agent_state.h"

#include <iterator>
#include <utility>

namespace quorvane::agent {
namespace {

// The keys by slot, in the order of KeySlot.
constexpr std::string AgentConfig::*key_members[] = {nullptr, &AgentConfig::anthropic_key, &AgentConfig::openai_key,
                                                     &AgentConfig::openrouter_key, &AgentConfig::gemini_key};

}  // namespace

const std::string* AgentConfig::key(KeySlot slot) const {
    const auto index = static_cast<size_t>(slot);
    if (index >= std::size(key_members) || key_members[index] == nullptr) return nullptr;
    return &(this->*key_members[index]);
}

AgentState::AgentState(AgentConfig config, const std::filesystem::path& services_dir, host::AgentCells cells)
    : AgentConfig(std::move(config)), service_host(services_dir), cells(std::move(cells)) {}

std::array<std::string_view, 4> AgentState::held_keys() const {
    std::array<std::string_view, 4> held;
    // Index 0 is the null entry, so slot 2 lands in held[1]. The views point into this state's
    // strings and go stale when a key changes.
    for (size_t i = 1; i < std::size(key_members); ++i) held[i - 1] = this->*key_members[i];
    return held;
}

void AgentState::publish_target() const {
    if (active_target.kind != TargetKind::Mod || active_target.name.empty() || !cells.target) return;
    cells.target->publish(active_target.name, mod_switches_taken);
}

}  // namespace quorvane::agent
