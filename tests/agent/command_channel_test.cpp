#include "agent/command_channel.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.h"

#include "support/test_support.h"

namespace quorvane::agent {
namespace {

// A handle whose link is a bare channel the test reads, with no worker behind it.
struct LinkedHandle {
    LinkedHandle() {
        handle.link = std::make_unique<CommandLink>(channel);
    }
    AgentCommand next() {
        auto command = channel->receive();
        EXPECT_TRUE(command.has_value());
        return command ? std::move(*command) : AgentCommand{};
    }
    std::shared_ptr<CommandChannel> channel = std::make_shared<CommandChannel>();
    host::AgentHandle handle;
};

TEST(AgentOutput, PollsTwoOnceDoneEvenWithTextWaiting) {
    host::AgentOutput output;
    EXPECT_EQ(output.poll(), 0);
    output.append("Hel");
    output.append("lo");
    EXPECT_EQ(output.poll(), 1);
    output.finish();
    EXPECT_EQ(output.poll(), 2);
    EXPECT_EQ(host::drain_concat_strings(output), "Hello");
    EXPECT_EQ(host::drain_concat_strings(output), "");
    EXPECT_EQ(output.poll(), 2);
}

// A reply taken in pieces of a result area's size comes out whole, each piece cut before a
// character that would not fit; bytes that are no character are cut where the limit falls, so
// every take moves on.
TEST(AgentOutput, TakesPiecesCutOnCharacters) {
    struct Case {
        std::string text;
        size_t max_bytes;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"h\xc3\xa9llo", 2, {"h", "\xc3\xa9", "ll", "o"}},
        {"\xe2\x82\xac\xe2\x82\xac", 4, {"\xe2\x82\xac", "\xe2\x82\xac"}},
        {"a\xf0\x9f\x98\x80", 4, {"a", "\xf0\x9f\x98\x80"}},
        {"\x80\x80\x80\x80\x80z", 3, {"\x80\x80\x80", "\x80\x80z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " in pieces of " + std::to_string(c.max_bytes));
        host::AgentOutput output;
        output.append(c.text);
        std::vector<std::string> pieces;
        while (output.poll() == 1 && pieces.size() <= c.pieces.size()) pieces.push_back(output.take(c.max_bytes));
        EXPECT_EQ(pieces, c.pieces);
    }
}

TEST(AgentOutput, AWaitingMessageKeepsAnEarlierReplyFromFinishing) {
    host::AgentOutput output;
    output.append("earlier reply");
    output.begin_message();
    EXPECT_EQ(output.poll(), 0);
    output.append("tail of the earlier reply");
    output.finish();
    output.post("a listing");
    EXPECT_EQ(output.poll(), 1);
    output.take_message();
    EXPECT_EQ(output.poll(), 0);
    output.append("answer");
    output.finish();
    EXPECT_EQ(output.poll(), 2);
    EXPECT_EQ(host::drain_concat_strings(output), "answer");

    // A message that is never taken stops counting.
    output.begin_message();
    output.drop_message();
    output.post("reply");
    EXPECT_EQ(output.poll(), 2);
}

// The poll answer is kept apart from the chunks it describes, so every change must leave it
// true: checked after each operation against what the chunks and the flag say.
TEST(AgentOutput, EveryChangeLeavesThePollAnswerTrue) {
    host::AgentOutput output;
    struct Step {
        std::string_view what;
        std::function<void()> run;
        int32_t poll;
    };
    const Step steps[] = {
        {"append", [&] { output.append("abcdef"); }, 1},
        {"partial take", [&] { EXPECT_EQ(output.take(4), "abcd"); }, 1},
        {"take the rest", [&] { EXPECT_EQ(output.take(100), "ef"); }, 0},
        {"post", [&] { output.post("listing"); }, 2},
        {"restart", [&] { output.restart(); }, 0},
        {"append again", [&] { output.append("x"); }, 1},
        {"drain", [&] { EXPECT_EQ(host::drain_concat_strings(output), "x"); }, 0},
        {"finish", [&] { output.finish(); }, 2},
        {"begin message", [&] { output.begin_message(); }, 0},
        {"finish while waiting", [&] { output.finish(); }, 0},
        {"append while waiting", [&] { output.append("y"); }, 1},
        {"take message", [&] { output.take_message(); }, 0},
        {"finish the answer", [&] { output.finish(); }, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        EXPECT_EQ(output.poll(), step.poll);
    }
}

// The shell reads the poll without the lock; once it says 2 the last take holds every chunk
// the agent appended before finishing.
TEST(AgentOutput, APollOfTwoSeesEveryChunkBeforeIt) {
    constexpr int chunks = 2000;
    host::AgentOutput output;
    auto writer = TRY_OR_FAIL(core::spawn_thread("test-agent-writer", [&] {
        for (int i = 0; i < chunks; ++i) output.append(std::to_string(i % 10));
        output.finish();
    }));
    std::string seen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        const int32_t state = output.poll();
        if (state == 2) {
            // Done: what is still there comes in as many takes as it needs.
            for (std::string part; !(part = output.take(64)).empty();) seen += part;
            break;
        }
        if (state == 1) seen += output.take(64);
        std::this_thread::yield();
    }
    writer.join();
    ASSERT_EQ(seen.size(), size_t{chunks});
    for (int i = 0; i < chunks; ++i) ASSERT_EQ(seen[i], '0' + i % 10) << i;
}

TEST(SharedQueue, ItsSizeFollowsEveryChange) {
    host::SharedQueue<int> queue;
    EXPECT_EQ(queue.size(), 0u);
    queue.push(1);
    queue.push(2);
    queue.push(3);
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.pop_front(), 1);
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.take_all().size(), 2u);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.pop_front(), std::nullopt);
    queue.push(4);
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
}

TEST(AgentHandle, StartsWithAFinishedAsideOutput) {
    host::AgentHandle handle;
    EXPECT_EQ(handle.output->poll(), 0);
    EXPECT_EQ(handle.aside_output->poll(), 2);
    EXPECT_EQ(host::drain_concat_strings(*handle.aside_output), "");
}

TEST(AgentSetModel, ShowsTheChoiceAtOnceAndSendsItUnchanged) {
    LinkedHandle linked;
    linked.handle.model_choice->set("claude-opus-4-6");
    agent_set_model(linked.handle, std::nullopt);
    EXPECT_EQ(host::clone_locked_string(*linked.handle.model_choice), "auto");
    auto sent = linked.next();
    ASSERT_TRUE(std::holds_alternative<command::SetModel>(sent));
    EXPECT_EQ(std::get<command::SetModel>(sent).model, std::nullopt);

    agent_set_model(linked.handle, "gpt-4o");
    EXPECT_EQ(host::clone_locked_string(*linked.handle.model_choice), "gpt-4o");
    EXPECT_EQ(std::get<command::SetModel>(linked.next()).model, "gpt-4o");
}

TEST(AgentSetApiKey, OnlyAKeySetsTheFlagAtOnce) {
    LinkedHandle linked;
    linked.handle.has_key->store(true);
    agent_set_key(linked.handle, KeySlot::Anthropic, "");
    EXPECT_TRUE(linked.handle.has_key->load());
    EXPECT_EQ(host::clone_locked_string(*linked.handle.aside_key), "");
    EXPECT_EQ(std::get<command::SetKey>(linked.next()).key, "");

    linked.handle.has_key->store(false);
    agent_set_key(linked.handle, KeySlot::Anthropic, "sk-ant-x");
    EXPECT_TRUE(linked.handle.has_key->load());
    EXPECT_EQ(host::clone_locked_string(*linked.handle.aside_key), "sk-ant-x");
    EXPECT_EQ(std::get<command::SetKey>(linked.next()).key, "sk-ant-x");
}

TEST(Senders, SendEachCommandInOrder) {
    LinkedHandle linked;
    agent_set_key(linked.handle, KeySlot::OpenAi, "o");
    agent_set_key(linked.handle, KeySlot::OpenRouter, "r");
    agent_set_key(linked.handle, KeySlot::Gemini, "g");
    agent_set_active_mod(linked.handle, "pong");
    agent_send_message(linked.handle, "hello");
    EXPECT_TRUE(send_command(linked.handle, command::Resume{"17"}));
    for (const auto& [slot, key] : {std::pair{KeySlot::OpenAi, "o"}, {KeySlot::OpenRouter, "r"}, {KeySlot::Gemini, "g"}}) {
        const auto sent = std::get<command::SetKey>(linked.next());
        EXPECT_EQ(sent.slot, slot);
        EXPECT_EQ(sent.key, key);
    }
    EXPECT_EQ(std::get<command::SetActiveMod>(linked.next()).name, "pong");
    EXPECT_EQ(std::get<command::Send>(linked.next()).text, "hello");
    EXPECT_EQ(std::get<command::Resume>(linked.next()).id, "17");
    // The tags are the order of the commands.
    EXPECT_EQ(AgentCommand(command::Send{}).index(), 0u);
    EXPECT_EQ(AgentCommand(command::SessionInfo{}).index(), std::variant_size_v<AgentCommand> - 1);
}

TEST(Senders, DropWhatNoWorkerTakes) {
    host::AgentHandle bare;
    EXPECT_FALSE(send_command(bare, command::Clear{}));
    bare.output->append("old");
    bare.output->finish();
    agent_send_message(bare, "hello");
    // The shell's own side still happens: the output is emptied for the answer.
    EXPECT_EQ(bare.output->poll(), 0);

    LinkedHandle closed;
    closed.channel->close();
    agent_set_active_mod(closed.handle, "pong");
    EXPECT_FALSE(send_command(closed.handle, command::Clear{}));
    EXPECT_EQ(closed.channel->receive(), std::nullopt);
}

// The frame thread follows the worker's target once, and only when the worker took every switch
// the frame thread sent it: an older target never undoes a newer switch.
TEST(AgentModToFollow, TheWorkersNewTargetOnceItHasTakenEverySwitch) {
    LinkedHandle linked;
    host::AgentHandle& handle = linked.handle;
    EXPECT_EQ(agent_mod_to_follow(handle), std::nullopt);  // nothing published yet

    handle.target->publish("bounce", 0);
    EXPECT_EQ(agent_mod_to_follow(handle), std::optional<std::string>("bounce"));
    EXPECT_EQ(agent_mod_to_follow(handle), std::nullopt);  // once per change

    agent_set_active_mod(handle, "pong");
    EXPECT_EQ(handle.mod_switches_sent, 1u);
    handle.target->publish("snake", 0);  // from before the worker took "pong"
    EXPECT_EQ(agent_mod_to_follow(handle), std::nullopt);
    handle.target->publish("pong", 1);  // it took it
    EXPECT_EQ(agent_mod_to_follow(handle), std::optional<std::string>("pong"));

    // A switch no worker takes is no switch to wait for.
    LinkedHandle closed;
    closed.channel->close();
    agent_set_active_mod(closed.handle, "pong");
    EXPECT_EQ(closed.handle.mod_switches_sent, 0u);
    closed.handle.target->publish("bounce", 0);
    EXPECT_EQ(agent_mod_to_follow(closed.handle), std::optional<std::string>("bounce"));
}

}  // namespace
}  // namespace quorvane::agent
