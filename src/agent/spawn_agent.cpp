#include "agent/spawn_agent.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "agent/model_ids.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/utf8.h"

namespace quorvane::agent {
namespace {

constexpr std::string_view log_target = "runtime::llm";

// Signalled by the worker thread as its very last act, after its state is gone.
class WorkerExit {
public:
    void signal() {
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_changed.notify_all();
    }
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_ended; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;  // guarded by m_mutex
};

// The worker's link on the handle. Dropping it stops the worker.
class WorkerLink final : public CommandLink {
public:
    WorkerLink(std::shared_ptr<CommandChannel> channel, const host::AgentHandle& handle,
               std::shared_ptr<WorkerExit> exit, std::chrono::milliseconds wait, std::shared_ptr<AsideQuestions> asides,
               std::shared_ptr<ToolHost> tools)
        : CommandLink(std::move(channel)),
          m_cancel(handle.cancel),
          m_repl_jobs(handle.repl_job),
          m_exit(std::move(exit)),
          m_wait(wait),
          m_asides(std::move(asides)),
          m_tools(std::move(tools)) {}

    void attach(core::Thread thread) { m_thread = std::move(thread); }

    ~WorkerLink() override {
        // An aside question still asking stops within a second; its thread is the last one joined.
        m_asides->stop_all();
        // Close before cancelling: a Send the worker takes from now on is skipped, and one it took
        // before sees the cancel (the worker clears cancel before it looks at the channel).
        m_channel->close();
        m_cancel->store(true);
        // A cancel lets a running tool finish; leaving does not wait for a compile: it would
        // run on past the wait below, over compiler state the program's exit destroys.
        if (m_tools) m_tools->leave();
        // A console job waiting for a frame will never get one: dropping it wakes its tool.
        (void)m_repl_jobs->take();
        if (!m_thread.joinable()) return;
        if (m_exit->wait_for(m_wait)) {
            m_thread.join();
            return;
        }
        log::warn(log_target, "agent worker still busy after {} ms; leaving it", m_wait.count());
        m_thread.detach();
    }

private:
    host::SharedFlag m_cancel;
    std::shared_ptr<host::ReplJobSlot> m_repl_jobs;
    std::shared_ptr<WorkerExit> m_exit;
    std::chrono::milliseconds m_wait;
    std::shared_ptr<AsideQuestions> m_asides;
    std::shared_ptr<ToolHost> m_tools;  // the worker's own; null when it has none
    core::Thread m_thread;
};

}  // namespace

AgentConfig anthropic_key_from_env() {
    AgentConfig config;
    if (const char* key = std::getenv("ANTHROPIC_API_KEY"); key && core::is_valid_utf8(key)) config.anthropic_key = key;
    return config;
}

std::unique_ptr<host::AgentHandle> spawn_agent(AgentConfig config, WorkerSetup setup) {
    std::error_code ec;
    if (!config.mods_dir.empty()) {
        auto absolute = std::filesystem::absolute(config.mods_dir, ec);
        if (!ec) config.mods_dir = absolute.lexically_normal().string();
    }

    auto handle = std::make_unique<host::AgentHandle>();
    handle->model_choice->set(model_id::choice_text(config.model_choice));
    handle->has_key->store(!config.anthropic_key.empty());
    handle->aside_key->set(config.anthropic_key);
    handle->aside_openai_key->set(config.openai_key);
    auto asides = std::make_shared<AsideQuestions>(setup.http_client, setup.endpoints, setup.aside_limits);
    handle->start_aside = aside_starter(asides);

    auto channel = std::make_shared<CommandChannel>();
    auto exit = std::make_shared<WorkerExit>();
    auto link = std::make_unique<WorkerLink>(channel, *handle, exit, setup.shutdown_wait, std::move(asides), setup.tools);
    WorkerStart start{std::move(config), channel, *handle, std::move(setup)};
    auto thread = core::spawn_thread("quorvane-agent", [start = std::move(start), exit]() mutable {
        // Signalled however the body ends, so a drop never waits for a worker that is gone.
        struct SignalAtEnd {
            std::shared_ptr<WorkerExit> exit;
            ~SignalAtEnd() { exit->signal(); }
        } at_end{exit};
        run_llm_worker(std::move(start));
    });
    if (!thread) {
        log::error(log_target, "agent worker could not start: {}", thread.error().to_string());
        handle->output->post(fmt::format("Error: agent worker could not start: {}", thread.error().message()));
        return handle;
    }
    link->attach(std::move(thread).value());
    handle->link = std::move(link);
    return handle;
}

}  // namespace quorvane::agent
