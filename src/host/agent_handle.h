#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/repl_job_slot.h"

// The frame thread's side of the agent: what the host state keeps of it and what the frame step
// drains. The host declares it so it never depends on the agent; the agent's worker, started by
// the desktop, fills it from its own threads.
namespace quorvane::host {

// A compiled module waiting to be hot-loaded by the next frame.
struct PendingModLoad {
    std::string name;
    std::vector<uint8_t> bytes;
};

// A mutex-guarded FIFO of modules to hot-load, shared with the threads that fill it.
class PendingLoadQueue {
public:
    void push(PendingModLoad load);
    std::optional<PendingModLoad> pop_front();
    // Everything queued, oldest first, leaving the queue empty.
    std::vector<PendingModLoad> take_all();
    void clear();
    size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::deque<PendingModLoad> m_loads;  // guarded by m_mutex
};

// A streamed reply: text chunks and a done flag under one mutex.
class AgentOutput {
public:
    // 0 nothing yet, 1 text waiting, 2 finished with nothing left to read.
    int32_t poll() const;
    void append(std::string chunk);
    void finish();
    // Empties the chunks and clears done, before a new request.
    void reset();
    // Every chunk joined in order, leaving the list empty.
    std::string drain();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_chunks;  // guarded by m_mutex
    bool m_done = false;                // guarded by m_mutex
};

// A text shared with the worker, copied in and out under its own lock.
class SharedText {
public:
    std::string get() const;
    void set(std::string text);

private:
    mutable std::mutex m_mutex;
    std::string m_text;  // guarded by m_mutex
};

// What the host state holds of the agent. Everything here is shared with the worker; the
// handle itself belongs to the frame thread.
struct AgentHandle {
    std::shared_ptr<PendingLoadQueue> pending_loads = std::make_shared<PendingLoadQueue>();
    std::shared_ptr<AgentOutput> output = std::make_shared<AgentOutput>();
    std::shared_ptr<AgentOutput> aside_output = std::make_shared<AgentOutput>();
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> has_key = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<SharedText> model_choice = std::make_shared<SharedText>();
    std::shared_ptr<SharedText> resolved_model = std::make_shared<SharedText>();
    std::shared_ptr<SharedText> status = std::make_shared<SharedText>();
    std::shared_ptr<SharedText> todo_text = std::make_shared<SharedText>();
    std::shared_ptr<SharedText> session_id = std::make_shared<SharedText>();
    std::shared_ptr<SharedText> provider_text = std::make_shared<SharedText>();
    std::shared_ptr<SharedText> aside_key = std::make_shared<SharedText>();
    std::shared_ptr<SharedText> aside_provider = std::make_shared<SharedText>();
    // Console scripts from the agent's tools, run by the frame thread.
    std::shared_ptr<ReplJobSlot> repl_jobs = std::make_shared<ReplJobSlot>();
    bool claude_found = false;
    bool codex_found = false;
    bool gemini_found = false;
};

}  // namespace quorvane::host
