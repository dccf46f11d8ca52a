#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "host/llm_provider.h"
#include "host/repl_job_slot.h"

// The frame thread's side of the agent: what the host state keeps of it and what the frame step
// drains. The host declares it so it never depends on the agent; the agent fills it from its own
// threads and hangs itself on the handle as an AgentLink.
namespace quorvane::host {

// A compiled module waiting to be hot-loaded by the next frame.
// The libraries a mod's source names on its "// @deps:" line; none when the source is unknown.
using DeclaredDeps = std::optional<std::vector<std::string>>;

struct PendingModLoad {
    std::string name;
    std::vector<uint8_t> bytes;
    DeclaredDeps deps;
};

// An image the agent's tools want the shell to show.
struct AgentPreview {
    std::vector<uint8_t> png;
    std::string path;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A mutex-guarded FIFO shared between the agent's threads and the frame thread. Its size is
// also kept outside the lock, since the shell asks for it every frame.
template <typename T>
class SharedQueue {
public:
    void push(T item) {
        std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(item));
        m_size.store(m_items.size(), std::memory_order_release);
    }
    // Appends every item under one hold of the lock: another thread taking items sees all of
    // them or none.
    void push_all(std::vector<T> items) {
        std::lock_guard lock(m_mutex);
        for (T& item : items) m_items.push_back(std::move(item));
        m_size.store(m_items.size(), std::memory_order_release);
    }
    // Appends `item`, the oldest item first dropped when `limit` already wait; true when one was.
    bool push_bounded(T item, size_t limit) {
        std::lock_guard lock(m_mutex);
        const bool dropped = !m_items.empty() && m_items.size() >= limit;
        if (dropped) m_items.pop_front();
        m_items.push_back(std::move(item));
        m_size.store(m_items.size(), std::memory_order_release);
        return dropped;
    }
    std::optional<T> pop_front() {
        std::lock_guard lock(m_mutex);
        if (m_items.empty()) return std::nullopt;
        T front = std::move(m_items.front());
        m_items.pop_front();
        m_size.store(m_items.size(), std::memory_order_release);
        return front;
    }
    // Everything queued, oldest first, leaving the queue empty.
    std::vector<T> take_all() {
        std::deque<T> taken;
        {
            std::lock_guard lock(m_mutex);
            taken.swap(m_items);
            m_size.store(0, std::memory_order_release);
        }
        return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
    }
    void clear() { (void)take_all(); }
    // What `read` makes of the oldest item, which stays queued; none when the queue is empty.
    template <typename F>
    auto read_front(F read) const -> std::optional<std::invoke_result_t<F, const T&>> {
        std::lock_guard lock(m_mutex);
        if (m_items.empty()) return std::nullopt;
        return read(m_items.front());
    }
    // A copy of the newest item, which stays queued.
    std::optional<T> back() const {
        std::lock_guard lock(m_mutex);
        if (m_items.empty()) return std::nullopt;
        return m_items.back();
    }
    // The size as the last change left it; takes no lock.
    size_t size() const { return m_size.load(std::memory_order_acquire); }

private:
    mutable std::mutex m_mutex;
    std::deque<T> m_items;  // guarded by m_mutex
    std::atomic<size_t> m_size{0};  // written under m_mutex, read without it
};

using PendingLoadQueue = SharedQueue<PendingModLoad>;

// Previews the shell has not taken are kept to this many; a newer one pushes the oldest out, with a
// warning. A shell module that never takes them, while the agent shows image after image (each up
// to 16 MiB), would otherwise hold all of them.
constexpr size_t max_agent_previews = 16;

class PreviewQueue : public SharedQueue<AgentPreview> {
public:
    // Appends `preview`; when max_agent_previews already wait, the oldest goes first.
    void push(AgentPreview preview);

private:
    using SharedQueue::push_all;  // every preview passes the bound
    using SharedQueue::push_bounded;
};

enum class OutputStart { Idle, Finished };

// A streamed reply: text chunks and a done flag under one mutex, plus the count of messages the
// shell sent that the agent has not taken yet. While one waits, nothing marks the output done, so
// the end of an earlier reply is never read as the end of the newer one. Every operation is one
// short lock, except poll, which the shell makes every frame: it reads the answer each change
// left, without the lock.
class AgentOutput {
public:
    explicit AgentOutput(OutputStart start = OutputStart::Idle)
        : m_done(start == OutputStart::Finished), m_poll(m_done ? 2 : 0) {}

    // 2 once done (text may still wait: drain once more), else 1 with text waiting, else 0.
    int32_t poll() const;
    void append(std::string chunk);
    // As drain_concat_strings, but at most `max_bytes`, cut before a UTF-8 character that would
    // not fit whole; the rest stays first in the list for the next take.
    std::string take(size_t max_bytes);
    // Marks the reply finished, unless a newer message waits.
    void finish();
    // A whole reply at once: the chunks replaced by `text`, then finished as above.
    void post(std::string text);

    // The shell's side of sending a message: counted as waiting, the chunks emptied, not done.
    void begin_message();
    // The agent's side of taking one: no longer waiting, the chunks emptied, not done.
    void take_message();
    // A counted message that will never be taken (its send failed, or the agent is stopping).
    void drop_message();

    // Answers outside the message count (aside questions), where only the latest asker may
    // write: restart and claim hand out a new ticket, and the _as writes of an older one do
    // nothing, so an answer still streaming never mixes into a newer one.
    // A new answer: chunks emptied, not done.
    uint64_t restart();
    // A new answer behind what was not collected yet: the chunks stay.
    uint64_t claim();
    bool append_as(uint64_t ticket, std::string chunk);
    bool finish_as(uint64_t ticket);

    // Every chunk as it was appended, leaving the list empty; done is not touched.
    std::vector<std::string> take_chunks();

private:
    // Sets m_poll from the state; every change of the chunks or done ends with it.
    void publish_locked();

    mutable std::mutex m_mutex;
    std::vector<std::string> m_chunks;  // guarded by m_mutex
    bool m_done = false;                // guarded by m_mutex
    uint32_t m_waiting = 0;             // guarded by m_mutex
    uint64_t m_ticket = 0;              // guarded by m_mutex
    std::atomic<int32_t> m_poll{0};     // written under m_mutex, read without it
};

// Every chunk of the output joined in arrival order, under one hold of its lock, leaving the
// list empty; done is not touched.
std::string drain_concat_strings(AgentOutput& output);

// A text shared with the worker, copied in and out under its own lock.
class SharedText {
public:
    void set(std::string text);

private:
    friend std::string clone_locked_string(const SharedText& text);
    mutable std::mutex m_mutex;
    std::string m_text;  // guarded by m_mutex
};

// A copy of the text, taken under its lock.
std::string clone_locked_string(const SharedText& text);

// The mod the agent's worker last made its target, for the frame thread, whose active mod follows
// it. With it goes the number of the frame thread's own switches (SetActiveMod) the worker had
// taken by then: a switch still on its way is never undone by an older target.
class AgentTargetCell {
public:
    struct Published {
        std::string mod;
        uint64_t switches_taken = 0;
        uint64_t change = 0;  // raised by every publish
    };
    void publish(std::string mod, uint64_t switches_taken);
    Published read() const;

private:
    mutable std::mutex m_mutex;
    Published m_published;  // guarded by m_mutex
};

// The agent behind a handle, which the host cannot see: the sending end of its command channel
// and its worker thread. Destroying the link stops the agent; the agent's implementation says how
// long that may wait.
class AgentLink {
public:
    virtual ~AgentLink() = default;
};

// An aside question as handed to the thread that asks it: the provider the shell has chosen, the
// key of the service that answers, the question, and the output its answer streams into with its
// ticket.
struct AsideRequest {
    LlmProvider provider;
    std::string api_key;
    std::string question;
    std::shared_ptr<AgentOutput> output;
    uint64_t ticket = 0;
};
// Starts one aside question and returns at once; it must finish the output in every case.
using AsideStarter = std::function<void(AsideRequest)>;

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag make_flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }

// The cells the agent's worker, its turns and its tools write and the frame thread reads. The
// handle, the worker and the agent's state hold this one struct; a copy shares every cell, and a
// cell lives as long as its last holder.
struct AgentCells {
    std::shared_ptr<AgentOutput> output = std::make_shared<AgentOutput>();
    SharedFlag busy = make_flag();
    // Modules the tools hand to the frame step, and images they want the shell to show.
    std::shared_ptr<PendingLoadQueue> pending_loads = std::make_shared<PendingLoadQueue>();
    std::shared_ptr<PreviewQueue> previews = std::make_shared<PreviewQueue>();
    SharedFlag cancel = make_flag();
    std::shared_ptr<SharedText> model_choice = std::make_shared<SharedText>();
    std::shared_ptr<SharedText> resolved_model_text = std::make_shared<SharedText>();
    std::shared_ptr<SharedText> status_text = std::make_shared<SharedText>();
    SharedFlag has_key = make_flag();
    // Console scripts from the agent's tools, run by the frame thread.
    std::shared_ptr<ReplJobSlot> repl_job = std::make_shared<ReplJobSlot>();
    std::shared_ptr<SharedText> todo_text = std::make_shared<SharedText>();
    std::shared_ptr<SharedText> session_id = std::make_shared<SharedText>();
    std::shared_ptr<AgentTargetCell> target = std::make_shared<AgentTargetCell>();
    // Which coding-agent programs are installed, one bit per program in the agent's order of
    // them; the agent sets it once it has looked.
    std::shared_ptr<std::atomic<uint32_t>> programs_found = std::make_shared<std::atomic<uint32_t>>(0);

    bool program_found(size_t index) const { return index < 32 && ((programs_found->load() >> index) & 1u) != 0; }
};

// What the host state holds of the agent: the shared cells, and what only the frame thread and
// the aside questions use. The handle itself belongs to the frame thread.
struct AgentHandle : AgentCells {
    std::shared_ptr<AgentOutput> aside_output = std::make_shared<AgentOutput>(OutputStart::Finished);
    std::shared_ptr<SharedText> aside_key = std::make_shared<SharedText>();         // Anthropic's, for aside questions
    std::shared_ptr<SharedText> aside_openai_key = std::make_shared<SharedText>();  // OpenAI's, for aside questions
    // Who asks aside questions; empty: they are answered "Error: not available".
    AsideStarter start_aside;
    // The active-mod switches sent to the worker, and the last change of its target looked at.
    uint64_t mod_switches_sent = 0;
    uint64_t target_change_seen = 0;
    // Declared last, so it goes first: the agent stops while every cell above still stands.
    std::unique_ptr<AgentLink> link;
};

}  // namespace quorvane::host
