/*
 * Joins the guest's WebSocket handles to the worker threads that run the connections. Commands go
 * from the table through a connection's WsCommandQueue to its worker; events come back through
 * push_event into the handle's inbox, where take_event collects them. The table and each queue
 * have their own mutex, and wakers run under the queue's, so the table releases its lock before it
 * pushes to, wakes or drops a queue. Workers hold a reference to the table and outlive a dropped
 * handle, so running workers are counted apart from the entries.
 */
#include "host/websocket_table.h"

#include <condition_variable>
#include <limits>
#include <unordered_map>

#include "host/websocket_worker.h"

namespace quorvane::host {

WsCommandQueue::Push WsCommandQueue::push(WsCommand command) {
    std::lock_guard lock(m_mutex);
    if (m_ended) return Push::Ended;
    // Only texts count against the byte cap, so a close is accepted even when the queue is full of
    // texts. With 15 MiB waiting, a 1 MiB text still fits and a larger one gets Full.
    if (auto* text = std::get_if<WsSendText>(&command)) {
        if (m_text_bytes + text->text.size() > max_ws_queued_send_bytes) return Push::Full;
        m_text_bytes += text->text.size();
    }
    m_items.push_back(std::move(command));
    // Runs under m_mutex, so a waker must not call back into this queue. In return, no waker can
    // be running once detach has returned.
    if (m_waker) m_waker();
    return Push::Queued;
}

void WsCommandQueue::drop() {
    std::lock_guard lock(m_mutex);
    // Queued commands stay in place; the worker learns of the drop through dropped().
    m_dropped = true;
    if (m_waker) m_waker();
}

void WsCommandQueue::wake() {
    std::lock_guard lock(m_mutex);
    if (m_waker) m_waker();
}

void WsCommandQueue::attach(std::function<void()> waker) {
    std::lock_guard lock(m_mutex);
    // Commands queued before this point woke nobody, and attaching does not run the waker for
    // them.
    m_waker = std::move(waker);
}

std::optional<WsCommand> WsCommandQueue::take() {
    std::lock_guard lock(m_mutex);
    if (m_items.empty()) return std::nullopt;
    WsCommand next = std::move(m_items.front());
    m_items.pop_front();
    if (auto* text = std::get_if<WsSendText>(&next)) m_text_bytes -= text->text.size();
    return next;
}

bool WsCommandQueue::dropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

void WsCommandQueue::detach() {
    std::lock_guard lock(m_mutex);
    m_ended = true;
    // Also releases whatever the waker captured. m_text_bytes can keep its old value, since push
    // returns Ended before reading it.
    m_waker = nullptr;
    m_items.clear();
}

namespace {

struct WsEntry {
    std::shared_ptr<WsCommandQueue> commands;
    std::deque<WsEvent> inbox;
    uint64_t inbox_bytes = 0;
    // Refuses further texts only; events already in the inbox can still be taken until the guest
    // drops the handle.
    bool closed = false;
};

// Added on push and subtracted on take, so both must use this same measure. Close reasons and
// error messages count as 0 and are bounded only by the event limit.
uint64_t payload_bytes(const WsEvent& event) {
    if (auto* t = std::get_if<WsText>(&event)) return t->text.size();
    if (auto* b = std::get_if<WsBinary>(&event)) return b->bytes.size();
    return 0;
}

}  // namespace

struct WsTable::Impl {
    SpawnThread spawn;
    WsTimeouts timeouts;
    std::shared_ptr<WsTls> tls;
    // Atomic so that stopping() can read it without the mutex.
    std::atomic<bool> stop{false};

    mutable std::mutex mutex;
    std::condition_variable idle;                    // signalled when `live` drops
    std::unordered_map<uint32_t, WsEntry> entries;   // guarded by mutex
    // Kept apart from entries because drop erases the entry while its worker may still run, and
    // shutdown has to reach that worker too.
    std::vector<std::weak_ptr<WsCommandQueue>> live_queues;  // guarded by mutex; woken at shutdown
    size_t live = 0;                                 // guarded by mutex; workers running
    uint32_t next_handle = 1;                        // guarded by mutex
};

WsTable::WsTable() : m_impl(std::make_unique<Impl>()) {}
WsTable::~WsTable() = default;

std::shared_ptr<WsTable> WsTable::create(std::vector<std::string> trust_anchors_pem, SpawnThread spawn,
                                         WsTimeouts timeouts) {
    // Owned by a shared_ptr from the start, because open calls shared_from_this. The private
    // constructor rules out make_shared.
    std::shared_ptr<WsTable> table(new WsTable());
    table->m_impl->spawn = std::move(spawn);
    table->m_impl->timeouts = timeouts;
    table->m_impl->tls = std::make_shared<WsTls>(std::move(trust_anchors_pem));
    return table;
}

uint32_t WsTable::open(std::string url, HttpHeaders headers) {
    Impl& impl = *m_impl;
    auto queue = std::make_shared<WsCommandQueue>();
    uint32_t handle = 0;
    {
        std::lock_guard lock(impl.mutex);
        // The second test keeps handles positive as int32_t, the form the guest sees: 2147483647
        // is the last one given out.
        if (impl.entries.size() >= max_websocket_handles ||
            impl.next_handle > uint32_t(std::numeric_limits<int32_t>::max()))
            return 0;
        handle = impl.next_handle++;
        WsEntry& entry = impl.entries[handle];
        entry.commands = queue;
        // The guest still gets a handle, and reads the reason from its inbox as an error event. No
        // worker starts, so live is not raised.
        if (impl.live >= max_live_websockets || impl.stop) {
            entry.inbox.push_back(WsError{fmt::format("connect: too many open WebSocket connections ({})",
                                                      max_live_websockets)});
            entry.closed = true;
            queue->detach();
            return handle;
        }
        // Counted under the same lock as the limit check, before the thread exists, so that
        // shutdown waits for this worker as well. Each raise is matched by one worker_ended call.
        ++impl.live;
        std::erase_if(impl.live_queues, [](const auto& weak) { return weak.expired(); });
        impl.live_queues.push_back(queue);
    }
    WsWorkerStart start{handle, std::move(url), std::move(headers), queue, shared_from_this(), impl.tls};
    auto job = std::make_shared<WsWorkerStart>(std::move(start));
    auto thread = impl.spawn(fmt::format("quorws:{}", handle), [job] {
        // Copied out first, because the next line moves the contents of job away and the table is
        // still needed afterwards.
        auto table = job->table;
        run_guest_websocket(std::move(*job));
        table->worker_ended();
    });
    if (thread.ok()) {
        // Nothing joins a worker: it ends when its connection does, and dropping the host
        // state closes the connections and waits for them (shutdown).
        thread->detach();
    } else {
        // Does what an ended worker would have left behind: pushes refused, an error to poll, the
        // entry closed and the live count lowered again.
        queue->detach();
        push_event(handle, WsError{fmt::format("spawn: {}", thread.error().to_string())});
        mark_closed(handle);
        worker_ended();
    }
    return handle;
}

std::optional<WsEvent> WsTable::take_event(uint32_t handle) {
    std::optional<WsEvent> event;
    std::shared_ptr<WsCommandQueue> queue;
    {
        std::lock_guard lock(m_impl->mutex);
        auto it = m_impl->entries.find(handle);
        if (it == m_impl->entries.end() || it->second.inbox.empty()) return std::nullopt;
        // Measured before the removal, since only a full inbox makes a worker pause: going from
        // 256 events to 255 wakes it, going from 200 to 199 does not.
        bool was_full = it->second.inbox.size() >= max_ws_inbox_events || it->second.inbox_bytes >= max_ws_inbox_bytes;
        event = std::move(it->second.inbox.front());
        it->second.inbox.pop_front();
        it->second.inbox_bytes -= payload_bytes(*event);
        if (was_full) queue = it->second.commands;
    }
    // A worker that paused its reads for a full inbox reads again.
    if (queue) queue->wake();
    return event;
}

bool WsTable::send_text(uint32_t handle, std::string text) {
    if (text.size() > max_ws_message_bytes) return false;
    std::shared_ptr<WsCommandQueue> queue;
    {
        std::lock_guard lock(m_impl->mutex);
        auto it = m_impl->entries.find(handle);
        if (it == m_impl->entries.end() || it->second.closed) return false;
        queue = it->second.commands;
    }
    return queue->push(WsSendText{std::move(text)}) == WsCommandQueue::Push::Queued;
}

void WsTable::close(uint32_t handle, uint16_t code, std::string reason) {
    std::shared_ptr<WsCommandQueue> queue;
    {
        std::lock_guard lock(m_impl->mutex);
        auto it = m_impl->entries.find(handle);
        if (it == m_impl->entries.end()) return;
        // Later texts are refused at once, while the close queues behind texts already waiting.
        // The entry stays, so the guest can go on polling.
        it->second.closed = true;
        queue = it->second.commands;
    }
    queue->push(WsClose{code, std::move(reason)});
}

void WsTable::drop(uint32_t handle) {
    std::shared_ptr<WsCommandQueue> queue;
    {
        std::lock_guard lock(m_impl->mutex);
        auto it = m_impl->entries.find(handle);
        if (it == m_impl->entries.end()) return;
        queue = std::move(it->second.commands);
        // Unread events go with the entry, and whatever the worker pushes later finds no entry and
        // is discarded.
        m_impl->entries.erase(it);
    }
    queue->drop();
}

bool WsTable::shutdown(std::chrono::milliseconds limit) {
    Impl& impl = *m_impl;
    std::vector<std::shared_ptr<WsCommandQueue>> queues;
    {
        std::lock_guard lock(impl.mutex);
        // Set under the mutex that open holds for its check, so a concurrent open either sees the
        // stop or has already listed its queue for the wake below.
        impl.stop = true;
        for (auto& weak : impl.live_queues)
            if (auto q = weak.lock()) queues.push_back(std::move(q));
        impl.live_queues.clear();
    }
    for (auto& q : queues) q->wake();
    std::unique_lock lock(impl.mutex);
    // The wait releases the mutex, which worker_ended needs to lower the count. False means that
    // workers were still running at the limit.
    return impl.idle.wait_for(lock, limit, [&] { return impl.live == 0; });
}

void WsTable::push_event(uint32_t handle, WsEvent event) {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->entries.find(handle);
    if (it == m_impl->entries.end()) return;
    // The inbox limits are not enforced here; a worker has to ask inbox_has_room before it reads
    // more.
    it->second.inbox_bytes += payload_bytes(event);
    it->second.inbox.push_back(std::move(event));
}

void WsTable::mark_closed(uint32_t handle) {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->entries.find(handle);
    if (it != m_impl->entries.end()) it->second.closed = true;
}

bool WsTable::inbox_has_room(uint32_t handle) const {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->entries.find(handle);
    // A worker must not pause for a dropped handle, as no take_event would ever wake it again.
    if (it == m_impl->entries.end()) return true;
    return it->second.inbox.size() < max_ws_inbox_events && it->second.inbox_bytes < max_ws_inbox_bytes;
}

bool WsTable::stopping() const { return m_impl->stop; }
const WsTimeouts& WsTable::timeouts() const { return m_impl->timeouts; }

size_t WsTable::live_workers() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->live;
}

void WsTable::worker_ended() {
    std::lock_guard lock(m_impl->mutex);
    --m_impl->live;
    m_impl->idle.notify_all();
}

}  // namespace quorvane::host
