/*
 * Tests worker supervision with real threads but invented time, so a minute of deaths and
 * back-offs takes moments. The supervisor runs on its own thread, and each sleep it makes moves
 * the fake clock on and runs the events that have come due, such as killing a worker. Its log
 * lines are stamped with that clock, which makes the moment of each decision exact. Events are
 * therefore scheduled before the supervisor starts; the tests then wait for lines or for the
 * thread to end, and look at the log, the status and the spawned indices.
 */
#include "services/supervisor.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "support/test_support.h"

namespace quorvane::services {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time that passes only when the supervisor sleeps; at chosen instants it kills workers (and
// waits until their threads have ended), so a minute of deaths and back-offs runs at once.
class FakeClock final : public SupervisorClock {
public:
    Clock::time_point now() override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void sleep_for(Clock::duration d) override {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(m_mutex);
            m_now += d;
            // An event runs at the end of the sleep that reaches it, with the clock already moved
            // on. A kill set for 1500ms is thus noticed at 2 s when the sleep goes from 1 s to 2
            // s.
            while (!m_events.empty() && m_events.begin()->first <= m_now) {
                due.push_back(std::move(m_events.begin()->second));
                m_events.erase(m_events.begin());
            }
        }
        // Events run with the mutex released, so they may use the clock themselves. They run on
        // the sleeping thread, so the supervisor can't go on before they are done.
        for (auto& event : due) event();
    }
    // The time counts from the clock's start and not from now. Events set for the same instant are
    // kept and run in the order they were added.
    void at(Clock::duration since_start, std::function<void()> event) {
        std::lock_guard lock(m_mutex);
        m_events.emplace(m_start + since_start, std::move(event));
    }
    // Seconds since the start, as the supervisor's lines are stamped.
    double elapsed() {
        // now() takes the lock itself, so this must not be called with m_mutex held; m_start is
        // constant and needs no lock.
        return std::chrono::duration<double>(now() - m_start).count();
    }

private:
    std::mutex m_mutex;
    // An instant well past the steady clock's start, so the death window is fully in range.
    const Clock::time_point m_start = Clock::time_point() + 1000h;
    Clock::time_point m_now = m_start;                                // guarded by m_mutex
    std::multimap<Clock::time_point, std::function<void()>> m_events;  // guarded by m_mutex
};

// Workers that live until the test kills them or stop is set.
class FakeWorkers {
public:
    explicit FakeWorkers(std::shared_ptr<std::atomic<bool>> stop) : m_stop(std::move(stop)) {}

    Result<core::Thread> spawn(uint32_t index) {
        std::lock_guard lock(m_mutex);
        // A refused spawn leaves before anything is recorded, so its index does not appear in
        // spawned().
        if (m_refuse_spawns) return Error::msg("no threads left");
        auto die = std::make_shared<std::atomic<bool>>(false);
        m_live[index] = die;
        m_spawned.push_back(index);
        auto done = std::make_shared<std::atomic<pid_t>>(0);
        m_done[index] = done;
        // The thread shares ownership of its flags and doesn't touch this object, so they outlive
        // the map entry that kill_oldest erases.
        return core::spawn_thread("fake-w" + std::to_string(index), [die, done, stop = m_stop] {
            while (!die->load() && !stop->load()) std::this_thread::sleep_for(1ms);
            // Storing the thread id is the body's last act; 0 means it is still running, since no
            // thread has the id 0.
            done->store(gettid());
        });
    }
    // Ends the oldest live worker's thread and waits (bounded) until it has ended: its body
    // returned and the system has let the thread go, which is after its finished flag is set.
    void kill_oldest() {
        std::shared_ptr<std::atomic<bool>> die;
        std::shared_ptr<std::atomic<pid_t>> done;
        {
            // The lock covers just the lookup, so the wait below doesn't block spawn or spawned().
            std::lock_guard lock(m_mutex);
            ASSERT_FALSE(m_live.empty());
            // The map is sorted by index, and later workers get higher indices, so the first entry
            // is the oldest.
            auto it = m_live.begin();
            die = it->second;
            done = m_done[it->first];
            m_live.erase(it);
        }
        die->store(true);
        test::wait_until([&] {
            const pid_t tid = done->load();
            // A stored id alone is not enough, as the thread still has to wind down; its entry
            // under /proc/self/task goes away once the kernel has let it go.
            return tid != 0 && !std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
        }, "a killed worker's thread to end");
    }
    std::vector<uint32_t> spawned() {
        std::lock_guard lock(m_mutex);
        return m_spawned;
    }
    void refuse_spawns() {
        std::lock_guard lock(m_mutex);
        m_refuse_spawns = true;
    }

private:
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::mutex m_mutex;
    std::map<uint32_t, std::shared_ptr<std::atomic<bool>>> m_live;  // guarded by m_mutex
    std::map<uint32_t, std::shared_ptr<std::atomic<pid_t>>> m_done;  // guarded by m_mutex: the thread's id once its body ends
    std::vector<uint32_t> m_spawned;                                // guarded by m_mutex
    bool m_refuse_spawns = false;                                   // guarded by m_mutex
};

// One supervisor over `workers` fake workers, on a thread of its own. Its time runs as fast as
// the thread can sleep, so every event is scheduled before `start`.
class SupervisorRun {
public:
    SupervisorRun(RestartPolicy policy, uint32_t workers) : m_workers(m_stop), m_policy(policy), m_count(workers) {}

    void start() {
        RestartPolicy policy = m_policy;
        uint32_t workers = m_count;
        Supervision s;
        // The first workers take the indices from 0 up, and the tests expect replacements to carry
        // on from `workers`.
        for (uint32_t i = 0; i < workers; ++i) s.workers.push_back(TRY_OR_FAIL(m_workers.spawn(i)));
        s.spawn = [this](uint32_t index) { return m_workers.spawn(index); };
        s.stop = m_stop;
        s.policy = policy;
        s.status = m_status;
        // Set before the supervisor starts, so a run that doesn't crash still reads as running at
        // the end.
        m_status->set(ServiceRunning{1, {}});
        s.log = [this](std::string line) {
            // The clock's mutex is taken inside this one. That can't deadlock through an event,
            // because the clock has released its own mutex by then.
            std::lock_guard lock(m_mutex);
            m_lines.push_back(fmt::format("{} {}", m_clock.elapsed(), line));
        };
        s.clock = &m_clock;
        // Holding the Supervision through a shared pointer keeps the lambda copyable. The body
        // moves the contents out, so it can run only once.
        auto shared = std::make_shared<Supervision>(std::move(s));
        m_thread = TRY_OR_FAIL(core::spawn_thread("supervisor-test", [shared] { supervise_workers(std::move(*shared)); }));
    }
    ~SupervisorRun() { stop_and_join(); }

    void request_stop() { m_stop->store(true); }
    void stop_and_join() {
        // A test may call this before the destructor does so again, so join has to accept a thread
        // that was already joined.
        m_stop->store(true);
        m_thread.join();
    }
    // Waits (bounded, in real time) until the supervisor thread has ended by itself.
    bool wait_finished() {
        return test::wait_until([&] { return m_thread.finished(); }, "the supervisor to end by itself");
    }
    // Shows only that the lines were written; what the supervisor does after a line, such as a
    // respawn, may still be to come.
    bool wait_lines(size_t n) {
        return test::wait_until([&] { return lines().size() >= n; }, fmt::format("{} supervisor line(s)", n));
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    FakeClock& clock() { return m_clock; }
    FakeWorkers& workers() { return m_workers; }
    ServiceStatus status() { return m_status->get(); }

private:
    // Declared before m_workers, whose constructor receives it. The supervisor's callbacks point
    // into this object, so the destructor joins the thread before any member goes.
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    FakeClock m_clock;
    FakeWorkers m_workers;
    RestartPolicy m_policy;
    uint32_t m_count;
    std::shared_ptr<SharedStatus> m_status = std::make_shared<SharedStatus>();
    std::mutex m_mutex;
    std::vector<std::string> m_lines;  // guarded by m_mutex
    core::Thread m_thread;
};

TEST(SuperviseWorkers, BacksOffOneTwoFourEightThenGivesUp) {
    SupervisorRun run(RestartPolicy::restart(5, 30), 4);
    // Each kill comes after the previous respawn: the death noted at 2 s is made good at 3 s, that
    // of 5 s at 7 s, of 10 s at 14 s and of 19 s at 27 s. The fifth, noted at 32 s, uses up the
    // budget.
    for (auto t : {1500ms, 4500ms, 9500ms, 18500ms, 31500ms})
        run.clock().at(t, [&run] { run.workers().kill_oldest(); });
    run.start();
    ASSERT_TRUE(run.wait_lines(5));
    // Every line is stamped with the supervisor's time when it was written.
    EXPECT_EQ(run.lines(), (std::vector<std::string>{
                               "2 1 worker(s) died; respawning after 1s (1 death(s) in 60s window, budget 5)",
                               "5 1 worker(s) died; respawning after 2s (2 death(s) in 60s window, budget 5)",
                               "10 1 worker(s) died; respawning after 4s (3 death(s) in 60s window, budget 5)",
                               "19 1 worker(s) died; respawning after 8s (4 death(s) in 60s window, budget 5)",
                               "32 exceeded restart budget (5 deaths in 60s window, max_retries=5); marking Crashed",
                           }));
    EXPECT_EQ(run.status(), ServiceStatus(ServiceCrashed{"exceeded restart budget (5 deaths in 60s window, max_retries=5)"}));
    // Four first workers and four replacements; the fifth death gets none.
    EXPECT_EQ(run.workers().spawned(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    run.stop_and_join();
}

TEST(SuperviseWorkers, MaxRetriesZeroGivesUpAtTheFirstDeath) {
    // One of the two workers is still alive when the supervisor gives up, so the budget decides
    // here and not the number left.
    SupervisorRun run(RestartPolicy::restart(0, 30), 2);
    run.clock().at(500ms, [&run] { run.workers().kill_oldest(); });
    run.start();
    ASSERT_TRUE(run.wait_lines(1));
    EXPECT_EQ(run.lines()[0], "1 exceeded restart budget (1 deaths in 60s window, max_retries=0); marking Crashed");
}

TEST(SuperviseWorkers, NeverRunsDegradedUntilTheLastWorkerDies) {
    SupervisorRun run(RestartPolicy::never(), 4);
    std::optional<ServiceStatus> degraded_status;
    run.clock().at(1500ms, [&run] { run.workers().kill_oldest(); });
    run.clock().at(2500ms, [&run, &degraded_status] {
        // Read on the supervisor's own thread, between the first death and the others. The test
        // looks at the copy after that thread has ended, so it needs no lock.
        degraded_status = run.status();
        // All three die within one sleep, so they are reported together in a single line.
        for (int i = 0; i < 3; ++i) run.workers().kill_oldest();
    });
    run.start();
    ASSERT_TRUE(run.wait_finished());
    EXPECT_EQ(run.lines()[0], "2 1 worker(s) died; restart_policy=Never, degraded (3 alive)");
    ASSERT_TRUE(degraded_status);
    EXPECT_TRUE(std::holds_alternative<ServiceRunning>(*degraded_status));
    EXPECT_EQ(run.lines()[1], "3 3 worker(s) died; restart_policy=Never, degraded (0 alive)");
    EXPECT_EQ(run.status(), ServiceStatus(ServiceCrashed{"all workers died (RestartPolicy::Never)"}));
    EXPECT_EQ(run.workers().spawned().size(), 4u);
}

TEST(SuperviseWorkers, TwoDeathsInOnePassRespawnConsecutiveIndices) {
    SupervisorRun run(RestartPolicy::restart(5, 30), 4);
    // Both deaths fall in one pass. They count as two in the window, yet the back-off is still its
    // first step of 1 s.
    run.clock().at(500ms, [&run] {
        run.workers().kill_oldest();
        run.workers().kill_oldest();
    });
    run.start();
    ASSERT_TRUE(run.wait_lines(1));
    EXPECT_EQ(run.lines()[0], "1 2 worker(s) died; respawning after 1s (2 death(s) in 60s window, budget 5)");
    // The line is written before the back-off and the respawns, so the two new workers are waited
    // for in real time, for at least 10 s before giving up.
    for (int i = 0; i < 10'000 && run.workers().spawned().size() < 6; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(run.workers().spawned(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(SuperviseWorkers, StopDuringABackOffEndsWithoutRespawning) {
    SupervisorRun run(RestartPolicy::restart(5, 30), 2);
    run.clock().at(500ms, [&run] { run.workers().kill_oldest(); });
    run.clock().at(1500ms, [&run] { run.request_stop(); });  // inside the 1 s back-off
    run.start();
    ASSERT_TRUE(run.wait_finished());
    // The line about the death is the only one, and the spawn count below stays at the first two
    // workers.
    EXPECT_EQ(run.lines().size(), 1u);
    EXPECT_EQ(run.workers().spawned().size(), 2u);
}

TEST(SuperviseWorkers, TheBackOffReturnsToOneOnceTheWindowHasPassed) {
    SupervisorRun run(RestartPolicy::restart(5, 30), 2);
    run.clock().at(500ms, [&run] { run.workers().kill_oldest(); });
    run.clock().at(3500ms, [&run] { run.workers().kill_oldest(); });
    // Noticed at 81 s, when the 60 s window reaches back to 21 s. The deaths noted at 1 s and 4 s
    // have left it, so both the count and the back-off start again at 1.
    run.clock().at(80500ms, [&run] { run.workers().kill_oldest(); });
    run.start();
    ASSERT_TRUE(run.wait_lines(3));
    auto lines = run.lines();
    EXPECT_EQ(lines[1], "4 1 worker(s) died; respawning after 2s (2 death(s) in 60s window, budget 5)");
    EXPECT_EQ(lines[2], "81 1 worker(s) died; respawning after 1s (1 death(s) in 60s window, budget 5)");
}

TEST(SuperviseWorkers, AFailedRespawnIsLoggedAndNotCountedAsADeath) {
    SupervisorRun run(RestartPolicy::restart(5, 30), 2);
    // One event does both, so the supervisor gets no chance to respawn between them.
    run.clock().at(500ms, [&run] {
        run.workers().refuse_spawns();
        run.workers().kill_oldest();
    });
    run.start();
    ASSERT_TRUE(run.wait_lines(2));
    // The death is noted at 1 s and the respawn tried after the 1 s back-off. It uses index 2, the
    // first one after the two initial workers.
    EXPECT_EQ(run.lines()[1], "2 respawn worker 2 failed: no threads left");
    EXPECT_TRUE(std::holds_alternative<ServiceRunning>(run.status()));
}

TEST(SleepUnlessStopped, SaysWhetherTheTimeRanOutOrStopCame) {
    FakeClock clock;
    std::atomic<bool> stop{false};
    EXPECT_TRUE(sleep_unless_stopped(stop, 3s, clock));
    EXPECT_EQ(clock.elapsed(), 3.0);
    clock.at(3500ms, [&stop] { stop = true; });
    EXPECT_FALSE(sleep_unless_stopped(stop, 10s, clock));
    // Sleeping on from 3 s, the call has to notice the stop set at 3.5 s before 3.7 s, so a long
    // sleep must be cut into short slices.
    EXPECT_LT(clock.elapsed(), 3.7);
    // With stop already set, even a wait of no length reports the stop and not that the time ran
    // out.
    EXPECT_FALSE(sleep_unless_stopped(stop, 0s, clock));
}

}  // namespace
}  // namespace quorvane::services
