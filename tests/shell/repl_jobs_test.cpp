/*
 * Exercises the console-job path between an agent thread and the frame thread. A script is put
 * into the one-place slot held by the app's agent handle, run_pending_repl_job takes it on the
 * frame side, and the joined reply goes back over a one-shot channel. The tests play both sides:
 * some call run_console_script from a second thread, others put a job in the slot and step the
 * frame side by hand. Several skip the slot and pass parsed commands straight to run_repl_batch,
 * which shows how the text is joined and when a batch stops.
 */
#include "shell/repl_jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/thread.h"
#include "host/agent_handle.h"
#include "host/guest_world.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "shell/navigation.h"
#include "shell_test_app.h"
#include "support/test_support.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the "[err] " prefix but no line feed, so each expectation that uses it adds its own "\n".
const std::string unknown_bogus = "[err] unknown command 'bogus' (a typo used to be a silent no-op; it is not any more)";

// Each test gets a new app with an agent handle and an open console. The test body acts as the
// frame thread, so it must step the job itself; nothing here runs jobs in the background.
class ReplJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/console_shell.wasm"));
        ASSERT_OK(host::init_all_mods(m_app->world()));
        // The job slot hangs off this handle, so slot() and run_pending_repl_job have nothing to
        // work on until it exists.
        m_app->host().agent = std::make_unique<host::AgentHandle>();
        m_app->world().console_target = 1.0f;  // keys go to the console
    }

    // Dereferences the agent without a check, so it must not be called once a test has reset the
    // agent.
    host::ReplJobSlot& slot() { return *m_app->host().agent->repl_job; }

    // A game beneath the console, which is open.
    void run_game() {
        test_app::install_game(m_dir, "rocket");
        ASSERT_OK(open_game_by_name(*m_app, "rocket"));
        // Set again after the game opens, so that the console is open above it whatever opening
        // the game did to this value.
        m_app->world().console_target = 1.0f;
    }
    // What the game will read as typed text: its ring's unread bytes, then what still waits.
    std::string game_typed() { return test_app::game_typed_bytes(*m_app); }

    // The frame side: runs the console-job step until a job has run, within a generous limit.
    bool run_job_when_it_arrives() {
        // A steady clock keeps the limit independent of changes to the system time. If no job
        // arrives within 30 seconds the result is false, and the caller's assertion fails instead
        // of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (run_pending_repl_job(*m_app)) return true;
            std::this_thread::yield();
        }
        return false;
    }

    // Declared before m_app because members are destroyed in reverse order: the app goes first,
    // while its directory still exists.
    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

// The script mixes a CRLF ending, padded spaces, a comment, a blank line and an unknown word.
// Three commands come out of it, so the reply has three lines, in script order.
TEST_F(ReplJobsTest, ProducerThreadGetsTheJoinedReply) {
    // Written by the producer thread and read here only after join(), which is what makes the
    // unlocked access sound.
    std::optional<Result<host::ConsoleReply>> answer;
    // The thread captures its own shared_ptr, so the slot stays alive for it independently of the
    // agent handle.
    std::shared_ptr<host::ReplJobSlot> shared = m_app->host().agent->repl_job;
    core::Thread producer = TRY_OR_FAIL(core::spawn_thread("test-producer", [&answer, shared] {
        answer = host::run_console_script(*shared, "key 1b\r\n  location  \n# a comment\n\nbogus\n");
    }));
    ASSERT_TRUE(run_job_when_it_arrives());
    producer.join();
    ASSERT_TRUE(answer.has_value());
    const host::ConsoleReply reply = TRY_OR_FAIL(std::move(*answer));
    EXPECT_EQ(reply.text, "[ok] key 0x1b\n[ok] location games\n" + unknown_bogus + "\n");
    EXPECT_FALSE(reply.quit);
    EXPECT_FALSE(reply.png.has_value());
    EXPECT_FALSE(reply.path.has_value());
    EXPECT_FALSE(slot().has_job());
    // The agent's key went beneath the console (here the games menu), never into its prompt.
    EXPECT_EQ(test_app::console_typed_bytes(*m_app), "");
    EXPECT_TRUE(fs::is_directory(m_dir.path() / "mods" / ".sessions" / "console"));
}

// The batch runs directly, without the slot or limits, and so its key lands in the console's own
// prompt. That is the opposite of the slot job above, whose key went beneath the console.
TEST_F(ReplJobsTest, QuitStopsTheBatch) {
    const std::vector<ReplCommand> commands = parse_repl_lines("key 1b\nq\nkey 1c\n");
    ReplReply reply = run_repl_batch(*m_app, commands);
    EXPECT_EQ(reply.text, "[ok] key 0x1b\n[ok] bye\n");
    EXPECT_TRUE(reply.quit);
    EXPECT_EQ(test_app::console_typed_bytes(*m_app), "\x1b");  // the command after quit never ran
}

// Blank lines and comments yield no commands at all, so the joined text is empty rather than a
// lone line feed.
TEST_F(ReplJobsTest, BlankScriptAnswersWithNothing) {
    const std::vector<ReplCommand> commands = parse_repl_lines("\n  \n# only a comment\n");
    ReplReply reply = run_repl_batch(*m_app, commands);
    EXPECT_EQ(reply.text, "");
    EXPECT_FALSE(reply.quit);
    EXPECT_FALSE(reply.png.has_value());
}

// Each reply is closed with a line feed only if it does not end in one already. The first message
// brings its own and the second does not, yet both end in exactly one.
TEST_F(ReplJobsTest, ReplyEndingInALineFeedGetsNoSecond) {
    const std::vector<ReplCommand> commands = {repl::Invalid{"two\nlines\n"}, repl::Invalid{"one"}};
    EXPECT_EQ(run_repl_batch(*m_app, commands).text, "[err] two\nlines\n[err] one\n");
}

TEST_F(ReplJobsTest, FailedCommandsDoNotStopTheBatch) {
    const std::vector<ReplCommand> commands = parse_repl_lines("bogus\nnavigate nope\nkey 41\n");
    ReplReply reply = run_repl_batch(*m_app, commands);
    EXPECT_EQ(reply.text, unknown_bogus + "\n[err] navigate: no game called 'nope' to open; location=games\n[ok] key 0x41\n");
}

// Press and click need two frames each but only one is left, so both are refused and take nothing
// from the budget: click still reports 1. Wheel then uses that frame, leaving 0. The final sleep
// of 30001 also fails; only its "[err] " prefix is checked.
TEST_F(ReplJobsTest, AgentJobsRunUnderTheirLimits) {
    ReplJobLimits limits;
    limits.output_dir = m_dir.path() / "out";
    limits.frames_left = 1;
    const std::vector<ReplCommand> commands = parse_repl_lines("press 65\nclick 1 2\nwheel 1\nsleep 30001\n");
    ReplReply reply = run_repl_batch(*m_app, commands, &limits);
    const std::string expected_prefix =
        "[err] press: 2 frames exceed the 1 frames left to this script\n"
        "[err] click: 2 frames exceed the 1 frames left to this script\n"
        "[ok] wheel 1.0\n[err] ";
    EXPECT_EQ(reply.text.substr(0, expected_prefix.size()), expected_prefix) << reply.text;
    EXPECT_EQ(limits.frames_left, 0u);
}

// The slot holds one job. Putting a second destroys the first along with its sender, and that is
// how the first waiter learns that no answer will come.
TEST_F(ReplJobsTest, ReplacedJobsChannelClosesUnanswered) {
    host::ReplyChannel first = host::ReplyChannel::make();
    host::ReplyChannel second = host::ReplyChannel::make();
    slot().put(host::PendingReplJob{"key 41", std::move(first.sender)});
    slot().put(host::PendingReplJob{"key 42", std::move(second.sender)});
    host::ConsoleReply reply;
    // A wait of 0ms is a poll. Closed differs from TimedOut, which would mean that an answer could
    // still arrive.
    EXPECT_EQ(first.receiver.wait_for(0ms, &reply), host::ReplyWait::Closed);
    ASSERT_TRUE(run_pending_repl_job(*m_app));
    ASSERT_EQ(second.receiver.wait_for(0ms, &reply), host::ReplyWait::Answered);
    EXPECT_EQ(reply.text, "[ok] key 0x42\n");
    EXPECT_FALSE(run_pending_repl_job(*m_app));  // one job at most, and it is gone
}

TEST_F(ReplJobsTest, JobWhoseAgentStoppedWaitingStillRuns) {
    run_game();
    {
        // The receiver dies with this block while the sender lives on in the job. The job must
        // still run: 0x41 and 0x42 reach the game as "AB", although there is nobody to take the
        // reply.
        host::ReplyChannel channel = host::ReplyChannel::make();
        slot().put(host::PendingReplJob{"key 41\nkey 42", std::move(channel.sender)});
    }
    ASSERT_TRUE(run_pending_repl_job(*m_app));
    EXPECT_EQ(game_typed(), "AB");
    EXPECT_FALSE(slot().has_job());
}

// The agent's script acts on the game as a player with the console closed: its keys and typing
// reach the game and the keys it holds are its own, while the user's half-typed line and the
// keys the user holds stay with the console.
TEST_F(ReplJobsTest, AnAgentsScriptTypesIntoTheGameAndLeavesTheUsersPrompt) {
    run_game();
    for (char c : std::string("half")) m_app->push_typed_entry({static_cast<uint8_t>(c), 0, 0, 0}, 1);
    // Key 9 sits in byte 1, bit 1 of the key bits (9 / 8 = 1, 9 % 8 = 1). The script's key 8 is
    // bit 0 of the same byte, so the checks below can tell the two holders apart.
    m_app->input.held_keys.set_bit(9, true);
    std::optional<Result<host::ConsoleReply>> answer;
    std::shared_ptr<host::ReplJobSlot> shared = m_app->host().agent->repl_job;
    core::Thread producer = TRY_OR_FAIL(core::spawn_thread("test-producer", [&answer, shared] {
        answer = host::run_console_script(*shared, "key 41\ntype hi\nkeydown 8\n");
    }));
    ASSERT_TRUE(run_job_when_it_arrives());
    producer.join();
    ASSERT_TRUE(answer.has_value());
    const host::ConsoleReply reply = TRY_OR_FAIL(std::move(*answer));
    EXPECT_EQ(reply.text.find("[err]"), std::string::npos) << reply.text;
    EXPECT_EQ(game_typed(), "Ahi");
    EXPECT_EQ(test_app::console_typed_bytes(*m_app), "half");
    // Once the script is done the user's keys are the ones held again.
    EXPECT_TRUE((m_app->input.key_bits()[1] >> 1) & 1);
    EXPECT_FALSE(m_app->input.key_bits()[1] & 1);
    // The script never sends a keyup, so key 8 stays down in the job's own set after the script
    // ends, without showing in the user's bits.
    EXPECT_TRUE(m_app->input.job_keys.bits()[1] & 1);
}

// A script past its time is dropped where it stands: here a sleep far longer than its budget. The
// frame never waits for the sleep, the commands after it never run, and the channel closes.
TEST_F(ReplJobsTest, AScriptPastItsTimeIsDroppedUnanswered) {
    test::LogCapture logs;
    host::ReplyChannel channel = host::ReplyChannel::make();
    slot().put(host::PendingReplJob{"sleep 30000\nkey 41\n", std::move(channel.sender),
                                    std::chrono::steady_clock::now() + 200ms});
    // True here means that a job was worked on, not that it was finished: the sleep has begun and
    // the channel is still open.
    ASSERT_TRUE(run_pending_repl_job(*m_app));
    host::ConsoleReply reply;
    EXPECT_EQ(channel.receiver.wait_for(0ms, &reply), host::ReplyWait::TimedOut) << "the sleep is under way";
    // The deadline is only noticed when the frame step runs, so the condition must keep calling
    // it; waiting on the receiver alone would never end the job.
    ASSERT_TRUE(test::wait_until(
        [&] {
            run_pending_repl_job(*m_app);
            return channel.receiver.wait_for(0ms, &reply) != host::ReplyWait::TimedOut;
        },
        "the script's time to run out"));
    EXPECT_EQ(channel.receiver.wait_for(0ms, &reply), host::ReplyWait::Closed);
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x42), 0);
    // The count is 0 because the interrupted sleep is not counted as run.
    EXPECT_EQ(logs.count("console job out of time: 0 of 2 commands ran, the rest is dropped"), 1u) << logs.all();
    EXPECT_FALSE(run_pending_repl_job(*m_app)) << "nothing is left under way";
}

// The size limit is enforced on both sides. A job put straight into the slot is answered with an
// error by the frame step, while run_console_script refuses the same text itself and leaves no job
// behind. One byte over the limit is 1048577.
TEST_F(ReplJobsTest, OversizedScriptIsRefused) {
    host::ReplyChannel channel = host::ReplyChannel::make();
    slot().put(host::PendingReplJob{std::string(host::max_console_script_bytes + 1, 'x'), std::move(channel.sender)});
    ASSERT_TRUE(run_pending_repl_job(*m_app));
    host::ConsoleReply reply;
    ASSERT_EQ(channel.receiver.wait_for(0ms, &reply), host::ReplyWait::Answered);
    EXPECT_EQ(reply.text.rfind("[err] console script is 1048577 bytes", 0), 0u) << reply.text;

    Result<host::ConsoleReply> refused =
        host::run_console_script(slot(), std::string(host::max_console_script_bytes + 1, 'x'));
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(slot().has_job());
}

TEST_F(ReplJobsTest, UnansweredJobTimesOut) {
    // No frame step runs during this call, so the 1ms wait is bound to expire.
    Result<host::ConsoleReply> answer = host::run_console_script(slot(), "key 41", 1ms);
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().to_string().find("console job timed out"), std::string::npos);
    // Withdrawn: a script nobody waits for any more never reaches the game.
    EXPECT_FALSE(slot().has_job());
    EXPECT_FALSE(run_pending_repl_job(*m_app));
}

// A ticket names one put, not the slot. Without that, a waiter that timed out late could take away
// a newer job belonging to someone else.
TEST_F(ReplJobsTest, WithdrawTakesOnlyTheJobItsTicketNames) {
    host::ReplyChannel first = host::ReplyChannel::make();
    const uint64_t old_ticket = slot().put(host::PendingReplJob{"key 41", std::move(first.sender)});
    host::ReplyChannel second = host::ReplyChannel::make();
    const uint64_t ticket = slot().put(host::PendingReplJob{"key 42", std::move(second.sender)});
    EXPECT_EQ(first.receiver.wait_for(0ms, nullptr), host::ReplyWait::Closed) << "the replaced job's waiter is told";
    EXPECT_FALSE(slot().withdraw(old_ticket));
    EXPECT_TRUE(slot().has_job()) << "the newer job stays";
    EXPECT_TRUE(slot().withdraw(ticket));
    EXPECT_FALSE(slot().has_job());
    // A second withdraw with the same ticket finds nothing and says so, so a true result is given
    // once per job.
    EXPECT_FALSE(slot().withdraw(ticket));
}

TEST_F(ReplJobsTest, NothingRunsWithoutAnAgent) {
    m_app->host().agent.reset();
    EXPECT_FALSE(run_pending_repl_job(*m_app));
}

// send() reports whether the answer was taken. The second send fails and leaves the first answer
// in place, and a send to a destroyed receiver fails too.
TEST(ReplyChannel, AnswersOnceAndReportsAGoneReceiver) {
    host::ReplyChannel channel = host::ReplyChannel::make();
    EXPECT_TRUE(channel.sender.send(host::ConsoleReply{"[ok] a\n", {}, {}, false}));
    EXPECT_FALSE(channel.sender.send(host::ConsoleReply{"[ok] b\n", {}, {}, false}));
    host::ConsoleReply reply;
    ASSERT_EQ(channel.receiver.wait_for(0ms, &reply), host::ReplyWait::Answered);
    EXPECT_EQ(reply.text, "[ok] a\n");

    host::ReplyChannel abandoned = host::ReplyChannel::make();
    { host::ConsoleReplyReceiver gone = std::move(abandoned.receiver); }
    EXPECT_FALSE(abandoned.sender.send(host::ConsoleReply{}));

    host::ReplyChannel waiting = host::ReplyChannel::make();
    EXPECT_EQ(waiting.receiver.wait_for(0ms, &reply), host::ReplyWait::TimedOut);
}

// The reply's text already carries its "[ok] " prefix from ReplReply::ok, and the conversion must
// pass it on without adding another.
TEST(ToConsoleReply, KeepsEveryField) {
    ReplReply reply = ReplReply::ok("screenshot saved to a.png (3 bytes)");
    reply.png = std::vector<uint8_t>{1, 2, 3};
    reply.path = "a.png";
    reply.quit = true;
    const host::ConsoleReply out = to_console_reply(reply);
    EXPECT_EQ(out.text, "[ok] screenshot saved to a.png (3 bytes)");
    EXPECT_EQ(out.png, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(out.path, "a.png");
    EXPECT_TRUE(out.quit);
}

}  // namespace
}  // namespace quorvane::shell
