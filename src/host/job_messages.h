#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/agent_handle.h"

// What background build jobs hand back to the shell: their texts, taken one at a time by the
// console, and the owner of the threads they run on.
namespace quorvane::host {

// A message is cut to what one text result carries, so a long compiler error still arrives whole
// up to that point and never half a character.
constexpr size_t max_job_message_bytes = 0x3F00;
// Messages left unread past this many lose the oldest: a shell that never polls must not let
// jobs grow the queue without end.
constexpr size_t max_job_messages = 256;

// First in, first out, behind one lock; shared by pointer between the frame thread and the jobs.
class JobMessageQueue {
public:
    // Any thread. Cut at max_job_message_bytes on a character boundary; the oldest message goes
    // when max_job_messages already wait.
    void post(std::string_view text);
    // The oldest message, removed; none when the queue is empty.
    std::optional<std::string> take();
    size_t size() const;

private:
    SharedQueue<std::string> m_messages;
};

// The build threads as the host state holds them. The host never starts jobs itself; it only
// knows that destroying the owner drops the jobs still waiting and joins the running ones, which
// it does before any queue those jobs write is let go.
class BuildJobOwner {
public:
    virtual ~BuildJobOwner() = default;
};

}  // namespace quorvane::host
