#pragma once
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/providers.h"
#include "host/agent_handle.h"

// What the shell sends the agent's worker, the channel it travels on, and the senders the shell
// and the host call. Sending never blocks: the frame thread only takes the channel's lock to push.
namespace quorvane::agent {

namespace command {
struct Send { std::string text; };
struct SetKey {
    KeySlot slot;
    std::string key;
};
struct SetModel { std::optional<std::string> model; };  // nothing: automatic routing
struct SetActiveMod { std::string name; };
struct SetProvider { LlmProvider provider; };
struct Clear {};
struct ListSessions {};
struct Resume { std::string id; };
struct SessionInfo {};
}  // namespace command

// The commands; a command's tag is its index.
using AgentCommand = std::variant<command::Send, command::SetKey, command::SetModel, command::SetActiveMod,
                                  command::SetProvider, command::Clear, command::ListSessions, command::Resume,
                                  command::SessionInfo>;

// An unbounded queue of commands, in send order, from any thread to the worker.
class CommandChannel {
public:
    // False once the channel is closed: the command is dropped.
    bool send(AgentCommand command);
    // No more sends; the worker still receives what was queued.
    void close();
    bool closed() const;
    // The next command, waiting for one; nothing once the channel is closed and empty.
    std::optional<AgentCommand> receive();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<AgentCommand> m_commands;  // guarded by m_mutex
    bool m_closed = false;                // guarded by m_mutex
};

// The agent's link on a handle, through which the senders reach the channel. The worker's own
// link adds the thread and stops it when dropped.
class CommandLink : public host::AgentLink {
public:
    explicit CommandLink(std::shared_ptr<CommandChannel> channel) : m_channel(std::move(channel)) {}
    CommandChannel& channel() { return *m_channel; }

protected:
    std::shared_ptr<CommandChannel> m_channel;
};

// Every sender runs on the frame thread and returns at once. Without an agent link on the handle
// (or once the worker has ended) the command is dropped.
bool send_command(host::AgentHandle&, AgentCommand);
// llm.send: counts the message as waiting and empties the output, then sends it.
void agent_send_message(host::AgentHandle&, std::string_view text);
// Sends the key of `slot`. The Anthropic key also sets has_key when it is not empty (an empty one
// clears it once the worker has it); the keys the aside questions use keep their copies.
void agent_set_key(host::AgentHandle&, KeySlot slot, std::string_view key);
// Shows the choice ("auto" for nothing) at once, then sends it unchanged.
void agent_set_model(host::AgentHandle&, std::optional<std::string_view> model);
// Counts the switch once it was sent, for agent_mod_to_follow.
void agent_set_active_mod(host::AgentHandle&, std::string_view name);
// The mod the worker switched its target to since the last look, when it has taken every switch
// the frame thread sent it; nothing otherwise.
std::optional<std::string> agent_mod_to_follow(host::AgentHandle&);

}  // namespace quorvane::agent
