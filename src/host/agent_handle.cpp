/*
 * Carries reply text and small shared values between the agent's threads and the frame thread,
 * each object changed under its own mutex. Writers add chunks to an AgentOutput, poll reads the
 * state they left without locking, and a take then collects the text. begin_message raises a
 * waiting count that take_message or drop_message lowers, and the output is marked done only while
 * that count is zero. Tickets from restart and claim shut out the _as writes of older askers.
 */
#include "host/agent_handle.h"

#include <utility>

#include "core/log.h"
#include "core/utf8.h"

namespace quorvane::host {

namespace {
constexpr std::string_view log_target = "runtime";
}

void PreviewQueue::push(AgentPreview preview) {
    if (push_bounded(std::move(preview), max_agent_previews))
        log::warn(log_target, "agent preview dropped: {} were waiting unshown", max_agent_previews);
}

// Acquire pairs with publish_locked's release: a poll that sees text or the end sees the chunks
// that came before it in the next take.
int32_t AgentOutput::poll() const { return m_poll.load(std::memory_order_acquire); }

void AgentOutput::publish_locked() {
    m_poll.store(m_done ? 2 : (m_chunks.empty() ? 0 : 1), std::memory_order_release);
}

void AgentOutput::append(std::string chunk) {
    std::lock_guard lock(m_mutex);
    m_chunks.push_back(std::move(chunk));
    publish_locked();
}

std::string AgentOutput::take(size_t max_bytes) {
    std::lock_guard lock(m_mutex);
    std::string joined;
    for (auto& c : m_chunks) joined += c;
    m_chunks.clear();
    if (joined.size() <= max_bytes) {
        publish_locked();
        return joined;
    }
    // With max_bytes 4, the five bytes of "abcé" are cut at 3: "abc" is returned and the two-byte
    // é stays queued.
    const size_t cut = core::utf8_prefix(joined, max_bytes).size();
    m_chunks.push_back(joined.substr(cut));
    publish_locked();
    joined.resize(cut);
    return joined;
}

uint64_t AgentOutput::restart() {
    // Declared before the lock, so the old chunks are freed after the mutex is released.
    std::vector<std::string> dropped;
    std::lock_guard lock(m_mutex);
    dropped.swap(m_chunks);
    m_done = false;
    publish_locked();
    return ++m_ticket;
}

uint64_t AgentOutput::claim() {
    std::lock_guard lock(m_mutex);
    return ++m_ticket;
}

bool AgentOutput::append_as(uint64_t ticket, std::string chunk) {
    std::lock_guard lock(m_mutex);
    // Compared under the lock that restart and claim also take, so no newer ticket can be issued
    // between the check and the append.
    if (ticket != m_ticket) return false;
    m_chunks.push_back(std::move(chunk));
    publish_locked();
    return true;
}

bool AgentOutput::finish_as(uint64_t ticket) {
    std::lock_guard lock(m_mutex);
    if (ticket != m_ticket) return false;
    // A current ticket still returns true when a waiting message keeps done unset.
    if (m_waiting == 0) m_done = true;
    publish_locked();
    return true;
}

std::vector<std::string> AgentOutput::take_chunks() {
    std::vector<std::string> chunks;
    std::lock_guard lock(m_mutex);
    chunks.swap(m_chunks);
    publish_locked();
    return chunks;
}

std::string drain_concat_strings(AgentOutput& output) {
    std::string joined;
    // The chunks have already left the output here, so joining them does not hold its lock.
    for (const std::string& chunk : output.take_chunks()) joined += chunk;
    return joined;
}

void AgentOutput::finish() {
    std::lock_guard lock(m_mutex);
    if (m_waiting == 0) m_done = true;
    publish_locked();
}

void AgentOutput::post(std::string text) {
    std::vector<std::string> dropped;
    std::lock_guard lock(m_mutex);
    dropped.swap(m_chunks);
    m_chunks.push_back(std::move(text));
    // Assigned both ways: with a message waiting, post also clears an earlier done.
    m_done = m_waiting == 0;
    publish_locked();
}

void AgentOutput::begin_message() {
    std::vector<std::string> dropped;
    std::lock_guard lock(m_mutex);
    ++m_waiting;
    dropped.swap(m_chunks);
    m_done = false;
    publish_locked();
}

void AgentOutput::take_message() {
    std::vector<std::string> dropped;
    std::lock_guard lock(m_mutex);
    // The count is unsigned: lowering it from zero would wrap and keep finish from setting done.
    if (m_waiting > 0) --m_waiting;
    dropped.swap(m_chunks);
    m_done = false;
    publish_locked();
}

void AgentOutput::drop_message() {
    std::lock_guard lock(m_mutex);
    // Chunks and done stay as they are, so the poll value needs no update.
    if (m_waiting > 0) --m_waiting;
}

std::string clone_locked_string(const SharedText& text) {
    std::lock_guard lock(text.m_mutex);
    return text.m_text;
}

void SharedText::set(std::string text) {
    std::lock_guard lock(m_mutex);
    m_text = std::move(text);
}

void AgentTargetCell::publish(std::string mod, uint64_t switches_taken) {
    std::lock_guard lock(m_mutex);
    m_published.mod = std::move(mod);
    m_published.switches_taken = switches_taken;
    // Raised even when the same mod is published again, so a reader can tell a repeat from no
    // publish.
    ++m_published.change;
}

AgentTargetCell::Published AgentTargetCell::read() const {
    std::lock_guard lock(m_mutex);
    return m_published;
}

}  // namespace quorvane::host
