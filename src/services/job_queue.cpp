/*
 * Moves requests from the transport thread to the workers through a bounded queue, and each reply
 * back through a one-shot channel. The two ends of a queue or channel share one state block, and
 * their destructors are part of the protocol: dropping an end is how the other side learns that
 * nothing more will come. A finished reply is stored under the channel's mutex first, then a
 * wake-up is posted to the transport thread, which collects it with `take`.
 */
#include "services/job_queue.h"

#include <condition_variable>
#include <deque>

namespace quorvane::services {

TransportWaker::TransportWaker(Post post) : m_post(std::move(post)) {}

void TransportWaker::post(std::function<void()> fn) {
    // Held while posting so that `close` cannot return while a post into the event loop it
    // guards is still under way.
    std::lock_guard lock(m_mutex);
    // The lock is held here, so the given function has to queue `fn`, not run it on the spot: an
    // `fn` that called `post` or `close` would deadlock.
    if (m_post) m_post(std::move(fn));
}

void TransportWaker::close() {
    std::lock_guard lock(m_mutex);
    m_post = nullptr;
}

// Owned jointly by both ends and by a posted wake-up, so it outlives whichever goes first.
struct ReplyChannelState {
    std::shared_ptr<TransportWaker> waker;
    std::mutex mutex;
    bool finished = false;             // guarded by mutex: sent, or the sender released
    bool receiver_gone = false;        // guarded by mutex
    std::optional<HttpReply> reply;    // guarded by mutex
    // Transport thread only.
    std::function<void()> wake;
    // Remembers a wake-up that ran before `on_done` registered a callback, so it is not lost.
    bool woken = false;
};

std::pair<ReplySender, ReplyReceiver> ReplyChannel::make(std::shared_ptr<TransportWaker> waker) {
    auto state = std::make_shared<ReplyChannelState>();
    state->waker = std::move(waker);
    ReplySender sender;
    sender.m_state = state;
    ReplyReceiver receiver;
    receiver.m_state = std::move(state);
    return {std::move(sender), std::move(receiver)};
}

ReplySender::~ReplySender() { finish(std::nullopt); }

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
    if (this != &other) {
        // The channel being replaced ends without a reply, which wakes its waiting connection.
        finish(std::nullopt);
        m_state = std::move(other.m_state);
    }
    return *this;
}

bool ReplySender::receiver_gone() const {
    if (!m_state) return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->receiver_gone;
}

void ReplySender::send(HttpReply reply) { finish(std::move(reply)); }

void ReplySender::finish(std::optional<HttpReply> reply) {
    if (!m_state) return;
    // Emptying m_state makes this sender spent: the destructor that runs after a `send` finds
    // nothing to finish.
    std::shared_ptr<ReplyChannelState> state = std::move(m_state);
    {
        std::lock_guard lock(state->mutex);
        if (state->finished) return;
        state->finished = true;
        if (state->receiver_gone) return;
        state->reply = std::move(reply);
    }
    if (!state->waker) return;
    // Posted after the mutex is released, since the callback may call `done` or `take`, which lock
    // it. The capture keeps the state alive until the transport thread gets to it.
    state->waker->post([state] {
        state->woken = true;
        if (state->wake) state->wake();
    });
}

ReplyReceiver::~ReplyReceiver() {
    if (!m_state) return;
    // Declared outside the block so that an uncollected reply is freed after the mutex is
    // released.
    std::optional<HttpReply> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_gone = true;
        dropped = std::move(m_state->reply);
    }
    // A wake-up still queued then finds no callback and cannot reach a connection that has gone.
    m_state->wake = nullptr;
}

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
        // Takes over the old channel and, at the end of this block, marks it as gone through its
        // destructor.
        ReplyReceiver old(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

void ReplyReceiver::on_done(std::function<void()> wake) {
    if (!m_state) return;
    m_state->wake = std::move(wake);
    // The wake-up has already run, so the callback is called at once, from inside `on_done`. If it
    // is still queued, `woken` is false and the wake-up makes the call later.
    if (m_state->woken && m_state->wake) m_state->wake();
}

bool ReplyReceiver::done() const {
    if (!m_state) return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->finished;
}

std::optional<HttpReply> ReplyReceiver::take() {
    if (!m_state) return std::nullopt;
    std::lock_guard lock(m_state->mutex);
    return std::exchange(m_state->reply, std::nullopt);
}

struct JobQueueState {
    explicit JobQueueState(size_t capacity) : capacity(capacity) {}
    const size_t capacity;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<ServiceJob> jobs;  // guarded by mutex
    // Starts at 1 for the sender that `make` hands out.
    size_t senders = 1;           // guarded by mutex
    bool receiver_alive = true;   // guarded by mutex
};

std::pair<JobSender, JobReceiver> JobQueue::make(size_t capacity) {
    auto state = std::make_shared<JobQueueState>(capacity);
    JobSender sender;
    sender.m_state = state;
    JobReceiver receiver;
    receiver.m_state = std::move(state);
    return {std::move(sender), std::move(receiver)};
}

JobSender::~JobSender() { release(); }

JobSender::JobSender(const JobSender& other) : m_state(other.m_state) {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    ++m_state->senders;
}

JobSender& JobSender::operator=(const JobSender& other) {
    if (this != &other) {
        // The copy is counted before the old share is released, so assigning between two senders
        // of one queue goes 2, 3, 2 and never touches zero.
        JobSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The share moves along with the pointer, so the count stays as it is.
JobSender::JobSender(JobSender&& other) noexcept : m_state(std::move(other.m_state)) {}

JobSender& JobSender::operator=(JobSender&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void JobSender::release() {
    if (!m_state) return;
    // Declared before the lock guard, so the mutex outlives the unlock even if this was the last
    // owner.
    std::shared_ptr<JobQueueState> state = std::move(m_state);
    std::lock_guard lock(state->mutex);
    // Every waiting worker has to learn of the end, whereas a new job needs only one.
    if (--state->senders == 0) state->changed.notify_all();
}

std::optional<std::pair<SendRefused, ServiceJob>> JobSender::try_send(ServiceJob job) {
    if (!m_state) return std::pair{SendRefused::NoReceiver, std::move(job)};
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->receiver_alive) return std::pair{SendRefused::NoReceiver, std::move(job)};
        // With a capacity of 2 the third waiting job is refused; a capacity of 0 refuses every
        // job.
        if (m_state->jobs.size() >= m_state->capacity) return std::pair{SendRefused::Full, std::move(job)};
        m_state->jobs.push_back(std::move(job));
    }
    m_state->changed.notify_one();
    return std::nullopt;
}

JobReceiver::~JobReceiver() {
    if (!m_state) return;
    std::deque<ServiceJob> left;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        left.swap(m_state->jobs);
    }
    // Released outside the lock: each closes its reply channel, which posts to the transport.
}

Received JobReceiver::receive_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait_for(lock, wait, [&] { return !m_state->jobs.empty() || m_state->senders == 0; });
    // Jobs come before the end signal: with two left and no senders, two calls return jobs and the
    // third returns JobSendersGone.
    if (!m_state->jobs.empty()) {
        ServiceJob job = std::move(m_state->jobs.front());
        m_state->jobs.pop_front();
        return job;
    }
    if (m_state->senders == 0) return JobSendersGone{};
    return JobTimedOut{};
}

size_t JobReceiver::queued() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->jobs.size();
}

}  // namespace quorvane::services
