#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

// The one-job slot through which the agent's tools hand a console script to the thread that
// drives frames, and the one-shot channel its answer comes back on. The agent's thread puts a job
// and waits on the receiver; the frame thread takes the job, runs it and sends the reply.
namespace quorvane::host {

// The answer to a console script, as the agent reads it.
struct ConsoleReply {
    std::string text;                         // one "[ok] …" or "[err] …" line per command
    std::optional<std::vector<uint8_t>> png;  // the last screenshot of the script
    std::optional<std::string> path;          // where it was written; present exactly with png
    bool quit = false;                        // a quit command ended the script
};

namespace detail {
struct ReplyState;
}

// The sending end: answers once. Dropping it unanswered closes the channel.
class ConsoleReplySender {
public:
    ConsoleReplySender(ConsoleReplySender&&) noexcept;
    ConsoleReplySender& operator=(ConsoleReplySender&&) noexcept;
    ~ConsoleReplySender();
    // False when the receiver is gone (the agent stopped waiting) or a reply was already sent;
    // the reply is dropped then.
    bool send(ConsoleReply reply);

private:
    friend struct ReplyChannel;
    explicit ConsoleReplySender(std::shared_ptr<detail::ReplyState> state);
    void close();
    std::shared_ptr<detail::ReplyState> m_state;
};

enum class ReplyWait { Answered, Closed, TimedOut };

// The receiving end, held by the agent's tool.
class ConsoleReplyReceiver {
public:
    ConsoleReplyReceiver(ConsoleReplyReceiver&&) noexcept;
    ConsoleReplyReceiver& operator=(ConsoleReplyReceiver&&) noexcept;
    ~ConsoleReplyReceiver();
    // Waits at most `timeout` for the reply. Closed: the sender went away without answering.
    ReplyWait wait_for(std::chrono::milliseconds timeout, ConsoleReply* out);

private:
    friend struct ReplyChannel;
    explicit ConsoleReplyReceiver(std::shared_ptr<detail::ReplyState> state);
    void close();
    std::shared_ptr<detail::ReplyState> m_state;
};

struct ReplyChannel {
    ConsoleReplySender sender;
    ConsoleReplyReceiver receiver;
    static ReplyChannel make();
};

// Longest a script may be: far above any test script, small enough to parse within a frame.
constexpr uint64_t max_console_script_bytes = 1024 * 1024;
// How long a producer waits for the frame to answer, and so the whole time a script has, its
// sleeps and frames together, from the moment it is placed.
constexpr std::chrono::milliseconds console_job_wait{30'000};

// A console script waiting for the frame.
struct PendingReplJob {
    std::string script;  // console lines separated by line feeds
    ConsoleReplySender reply_to;  // where the frame sends its one answer
    // Past this the frame drops what is left of the script: nobody waits for its answer any more.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + console_job_wait;
};

// Holds at most one job. Shared between the agent's side and the host state's agent handle.
class ReplJobSlot {
public:
    // Stores the job, replacing one still waiting (whose channel then closes unanswered). The
    // ticket names this job for `withdraw`.
    uint64_t put(PendingReplJob job);
    // Takes the job back when it is still the one `ticket` names and nobody took it yet, so a
    // script whose producer stopped waiting never runs later. True when it was withdrawn.
    bool withdraw(uint64_t ticket);
    // Moves the job out, leaving the slot empty.
    std::optional<PendingReplJob> take();
    bool has_job() const;

private:
    mutable std::mutex m_mutex;
    std::optional<PendingReplJob> m_job;  // guarded by m_mutex
    uint64_t m_ticket = 0;                // of m_job; guarded by m_mutex
};

// The producer's whole round: puts `script` in the slot, its deadline `timeout` from now, and
// waits at most `timeout` for the frame's answer. Errors: a script over the size cap (InvalidInput "console script is {} bytes;
// the limit is {}", nothing placed), a closed channel (replaced by a newer job, or the frame
// dropped it), and the timeout (TimedOut "console job timed out after {} ms"), which withdraws
// the job when the frame has not taken it.
Result<ConsoleReply> run_console_script(ReplJobSlot& slot, std::string script,
                                        std::chrono::milliseconds timeout = console_job_wait);

}  // namespace quorvane::host
