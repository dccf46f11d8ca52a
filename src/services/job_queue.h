#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// The road of one HTTP request between the transport thread and a service's workers: a bounded
// queue of jobs, and per job a one-shot channel that carries the reply back. Nothing here knows
// about sockets; the transport hands in how to run a function on its own thread.
namespace quorvane::services {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One HTTP reply as the connection writes it: status, header pairs in order, body.
struct HttpReply {
    uint16_t status = 200;
    HeaderPairs headers;
    std::string body;
};

// Runs functions on the transport thread for as long as that thread's event loop lives; after
// `close` a post is dropped. Any thread may post.
class TransportWaker {
public:
    using Post = std::function<void(std::function<void()>)>;
    explicit TransportWaker(Post post);
    void post(std::function<void()> fn);
    void close();

private:
    std::mutex m_mutex;
    Post m_post;  // guarded by m_mutex; empty once closed
};

struct ReplyChannelState;

// The worker's end of a reply channel: sends at most once. Released without a send, it tells the
// waiting connection that no reply will come.
class ReplySender {
public:
    ReplySender() = default;
    ~ReplySender();
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept;

    // True when the connection no longer waits (its client has gone or its deadline passed).
    bool receiver_gone() const;
    // Hands the reply over; when the connection has gone it is discarded. Any thread.
    void send(HttpReply reply);

private:
    friend struct ReplyChannel;
    void finish(std::optional<HttpReply> reply);
    std::shared_ptr<ReplyChannelState> m_state;
};

// The connection's end; transport thread only. Released, it tells the sender it is gone.
class ReplyReceiver {
public:
    ReplyReceiver() = default;
    ~ReplyReceiver();
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&&) noexcept;

    // Called on the transport thread once the sender has sent or was released.
    void on_done(std::function<void()> wake);
    // True once the sender has sent or was released.
    bool done() const;
    // The reply, once sent; nothing when the sender was released without one.
    std::optional<HttpReply> take();

private:
    friend struct ReplyChannel;
    std::shared_ptr<ReplyChannelState> m_state;
};

struct ReplyChannel {
    static std::pair<ReplySender, ReplyReceiver> make(std::shared_ptr<TransportWaker> waker);
};

// One queued request of a service.
struct ServiceJob {
    std::string method;   // GET, POST, … or any other method token as given
    std::string path;     // the target's path with its query
    HeaderPairs headers;  // lower-case names, grouped by name, pure ASCII only
    std::string body;
    ReplySender reply;
};

struct JobQueueState;

enum class SendRefused { Full, NoReceiver };

// The transport's side of the job queue; copies share it. The queue counts its live senders, so
// workers learn when the last one is gone.
class JobSender {
public:
    JobSender() = default;
    ~JobSender();
    JobSender(const JobSender&);
    JobSender& operator=(const JobSender&);
    JobSender(JobSender&&) noexcept;
    JobSender& operator=(JobSender&&) noexcept;

    // Never waits. On refusal the job comes back, so its reply channel can be closed quietly.
    std::optional<std::pair<SendRefused, ServiceJob>> try_send(ServiceJob job);

private:
    friend struct JobQueue;
    void release();
    std::shared_ptr<JobQueueState> m_state;
};

struct JobTimedOut {};
struct JobSendersGone {};
using Received = std::variant<ServiceJob, JobTimedOut, JobSendersGone>;

// The workers' side, shared by all of them; any thread. Released, the queue refuses sends.
class JobReceiver {
public:
    ~JobReceiver();
    JobReceiver(JobReceiver&&) noexcept = default;
    JobReceiver(const JobReceiver&) = delete;
    JobReceiver& operator=(const JobReceiver&) = delete;

    // Waits up to `wait` for a job; queued jobs are handed out even after the senders are gone.
    Received receive_for(std::chrono::milliseconds wait);
    size_t queued() const;

private:
    friend struct JobQueue;
    JobReceiver() = default;
    std::shared_ptr<JobQueueState> m_state;
};

struct JobQueue {
    static std::pair<JobSender, JobReceiver> make(size_t capacity);
};

}  // namespace quorvane::services
