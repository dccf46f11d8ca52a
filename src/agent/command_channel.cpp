/*
 * Carries commands from the frame thread to the agent's worker through one locked queue, and
 * brings the worker's mod switches back. Senders first update what the handle shows, then push
 * through send_command, which reports whether the channel took the command. The mod switch is
 * instead counted after its push, and agent_mod_to_follow compares that count with the one the
 * worker publishes.
 */
#include "agent/command_channel.h"

#include <utility>

#include "agent/model_ids.h"

namespace quorvane::agent {

bool CommandChannel::send(AgentCommand command) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        m_commands.push_back(std::move(command));
    }
    // Notifying after the lock is released lets the woken worker take the mutex without waiting
    // for this thread.
    m_arrived.notify_one();
    return true;
}

void CommandChannel::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_arrived.notify_all();
}

bool CommandChannel::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

std::optional<AgentCommand> CommandChannel::receive() {
    std::unique_lock lock(m_mutex);
    // No limit: an idle worker waits here for as long as the agent lives, and close wakes it.
    m_arrived.wait(lock, [&] { return !m_commands.empty() || m_closed; });
    // Waking with an empty queue means closed, so commands queued before close are still handed
    // out first.
    if (m_commands.empty()) return std::nullopt;
    AgentCommand next = std::move(m_commands.front());
    m_commands.pop_front();
    return next;
}

bool send_command(host::AgentHandle& handle, AgentCommand command) {
    auto* link = dynamic_cast<CommandLink*>(handle.link.get());
    return link != nullptr && link->channel().send(std::move(command));
}

void agent_send_message(host::AgentHandle& handle, std::string_view text) {
    // Counted before the push, since the worker may take the command at once; a refused send
    // undoes it.
    handle.output->begin_message();
    if (!send_command(handle, command::Send{std::string(text)})) handle.output->drop_message();
}

void agent_set_key(host::AgentHandle& handle, KeySlot slot, std::string_view key) {
    if (slot == KeySlot::Anthropic) {
        if (!key.empty()) handle.has_key->store(true);
        handle.aside_key->set(std::string(key));
    } else if (slot == KeySlot::OpenAi) {
        handle.aside_openai_key->set(std::string(key));
    }
    send_command(handle, command::SetKey{slot, std::string(key)});
}

void agent_set_model(host::AgentHandle& handle, std::optional<std::string_view> model) {
    handle.model_choice->set(model ? std::string(*model) : std::string(model_id::automatic));
    std::optional<std::string> sent;
    if (model) sent = std::string(*model);
    send_command(handle, command::SetModel{std::move(sent)});
}

void agent_set_active_mod(host::AgentHandle& handle, std::string_view name) {
    if (send_command(handle, command::SetActiveMod{std::string(name)})) ++handle.mod_switches_sent;
}

std::optional<std::string> agent_mod_to_follow(host::AgentHandle& handle) {
    if (!handle.target) return std::nullopt;
    host::AgentTargetCell::Published published = handle.target->read();
    if (published.change == handle.target_change_seen) return std::nullopt;
    // Marked seen even if refused below: with 2 switches sent and 1 taken, this publication is
    // skipped for good, and a later one showing 2 is followed.
    handle.target_change_seen = published.change;
    // The worker has not taken every switch sent to it: the target it names is older than the
    // frame thread's. Once it has, it publishes again.
    if (published.switches_taken != handle.mod_switches_sent || published.mod.empty()) return std::nullopt;
    return std::move(published.mod);
}

}  // namespace quorvane::agent
