/*
 * Hands one console script at a time from a waiting producer to whoever takes it, and carries a
 * single answer back. run_console_script makes a channel, puts the job with its sender into the
 * slot and blocks on the receiver; the taker calls take and then send. Both ends share one
 * ReplyState, and destroying either marks it gone there, so an abandoned job wakes its producer
 * before the time-out.
 */
#include "host/repl_job_slot.h"

#include <utility>

namespace quorvane::host {

namespace detail {
struct ReplyState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<ConsoleReply> reply;  // guarded by mutex
    // Stays true after the receiver has moved the reply out, so a second send is still refused
    // when `reply` is empty again.
    bool sent = false;                  // guarded by mutex
    bool sender_gone = false;           // guarded by mutex
    bool receiver_gone = false;         // guarded by mutex
};
}  // namespace detail

ConsoleReplySender::ConsoleReplySender(std::shared_ptr<detail::ReplyState> state) : m_state(std::move(state)) {}
ConsoleReplySender::ConsoleReplySender(ConsoleReplySender&&) noexcept = default;
ConsoleReplySender& ConsoleReplySender::operator=(ConsoleReplySender&& other) noexcept {
    if (this != &other) {
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}
ConsoleReplySender::~ConsoleReplySender() { close(); }

// An answered sender closes too when destroyed. That loses nothing, because wait_for looks for a
// reply before it considers sender_gone.
void ConsoleReplySender::close() {
    if (!m_state) return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->sender_gone = true;
    }
    m_state->changed.notify_all();
    m_state.reset();
}

bool ConsoleReplySender::send(ConsoleReply reply) {
    if (!m_state) return false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->receiver_gone || m_state->sent) return false;
        m_state->reply = std::move(reply);
        m_state->sent = true;
    }
    m_state->changed.notify_all();
    return true;
}

ConsoleReplyReceiver::ConsoleReplyReceiver(std::shared_ptr<detail::ReplyState> state) : m_state(std::move(state)) {}
ConsoleReplyReceiver::ConsoleReplyReceiver(ConsoleReplyReceiver&&) noexcept = default;
ConsoleReplyReceiver& ConsoleReplyReceiver::operator=(ConsoleReplyReceiver&& other) noexcept {
    if (this != &other) {
        close();
        m_state = std::move(other.m_state);
    }
    return *this;
}
ConsoleReplyReceiver::~ConsoleReplyReceiver() { close(); }

void ConsoleReplyReceiver::close() {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    m_state->receiver_gone = true;
    m_state->reply.reset();
    m_state.reset();
}

ReplyWait ConsoleReplyReceiver::wait_for(std::chrono::milliseconds timeout, ConsoleReply* out) {
    if (!m_state) return ReplyWait::Closed;
    std::unique_lock lock(m_state->mutex);
    // The predicate covers a reply or a close that came before the wait began, and spurious
    // wake-ups. A zero timeout therefore just polls.
    const bool settled = m_state->changed.wait_for(lock, timeout, [&] { return m_state->reply || m_state->sender_gone; });
    if (m_state->reply) {
        if (out) *out = std::move(*m_state->reply);
        m_state->reply.reset();
        return ReplyWait::Answered;
    }
    return settled ? ReplyWait::Closed : ReplyWait::TimedOut;
}

ReplyChannel ReplyChannel::make() {
    auto state = std::make_shared<detail::ReplyState>();
    return ReplyChannel{ConsoleReplySender(state), ConsoleReplyReceiver(state)};
}

uint64_t ReplJobSlot::put(PendingReplJob job) {
    std::optional<PendingReplJob> replaced;
    uint64_t ticket = 0;
    {
        std::lock_guard lock(m_mutex);
        // Job and ticket change under one lock, so m_ticket names the job in the slot. With job 4
        // waiting, a new put returns 5, and withdraw(4) then fails instead of removing the newer
        // job.
        replaced = std::exchange(m_job, std::move(job));
        ticket = ++m_ticket;
    }
    // `replaced` closes its channel here, outside the lock.
    return ticket;
}

bool ReplJobSlot::withdraw(uint64_t ticket) {
    // Declared outside the locked block so that the job, and with it its sender, is destroyed
    // after m_mutex is released.
    std::optional<PendingReplJob> withdrawn;
    {
        std::lock_guard lock(m_mutex);
        if (!m_job || m_ticket != ticket) return false;
        withdrawn = std::exchange(m_job, std::nullopt);
    }
    return true;
}

std::optional<PendingReplJob> ReplJobSlot::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_job, std::nullopt);
}

bool ReplJobSlot::has_job() const {
    std::lock_guard lock(m_mutex);
    return m_job.has_value();
}

Result<ConsoleReply> run_console_script(ReplJobSlot& slot, std::string script, std::chrono::milliseconds timeout) {
    if (script.size() > max_console_script_bytes)
        return Error::of(ErrorKind::InvalidInput, "console script is {} bytes; the limit is {}", script.size(),
                         max_console_script_bytes);
    ReplyChannel channel = ReplyChannel::make();
    const uint64_t ticket = slot.put(
        PendingReplJob{std::move(script), std::move(channel.sender), std::chrono::steady_clock::now() + timeout});
    ConsoleReply reply;
    switch (channel.receiver.wait_for(timeout, &reply)) {
    case ReplyWait::Answered:
        return reply;
    case ReplyWait::Closed:
        return Error::msg("console job was dropped before it was answered");
    case ReplyWait::TimedOut:
        break;
    }
    // If the job is still in the slot, removing it destroys its sender, and the poll below returns
    // Closed. If it was already taken, the poll finds an answer that just arrived or gives up; a
    // later send then returns false.
    slot.withdraw(ticket);
    // The frame may have answered between the time-out and the withdrawal; the answer counts.
    if (channel.receiver.wait_for(std::chrono::milliseconds(0), &reply) == ReplyWait::Answered) return reply;
    return Error::of(ErrorKind::TimedOut, "console job timed out after {} ms", timeout.count());
}

}  // namespace quorvane::host
