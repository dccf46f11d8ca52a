/*
 * Drives image and sound generation through the imagine rows, with the picture service replaced by
 * a fake. A send starts a job on a thread and answers at once; poll reads 1 when the job has
 * ended, and result hands over its text and brings poll back to 0. Jobs and rows meet in state
 * kept by the host: a busy flag, a result slot and an image slot. To look at a job midway, a test
 * scripts a held answer, waits for the request to arrive and releases the answer later.
 */
#include "privileged/generation_functions.h"

#include "agent_tools/generation_fake.h"
#include "privileged_shell.h"
#include "support/test_support.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;
using agent_tools::testing_fake::GenerationFake;
using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;
using Agent = PrivilegedShell::Agent;
using agent_tools::testing_fake::json;

// The imagine rows on a shell whose custom image endpoint is the fake.
class GenerationShell {
public:
    // The provider has to be set before the first send, because it directs the job's requests to
    // the fake.
    explicit GenerationShell(Agent agent = Agent::Present) : m_shell(ShellMemory::OnePage, agent) {
        EXPECT_EQ(set_image_provider(m_shell.host(), "custom:" + m_fake.origin() + "/v1"),
                  "Image provider set to: custom:" + m_fake.origin() + "/v1");
    }

    // Passes each text as an offset and a length, six arguments in all. Every start lies 16 bytes
    // past the end of the text before it, so none overlap: "generate" at 0x100 takes 8 bytes,
    // which puts the prompt at 0x118.
    std::string send(const std::string& kind, const std::string& prompt, const std::string& name) {
        std::vector<int32_t> args;
        uint32_t at = 0x100;
        for (const auto* text : {&kind, &prompt, &name}) {
            auto placed = m_shell.put(*text, at);
            args.insert(args.end(), placed.begin(), placed.end());
            at += static_cast<uint32_t>(text->size()) + 16;
        }
        return m_shell.text("imagine", "send", args);
    }
    int64_t poll() { return m_shell.word("imagine", "poll"); }
    std::string result() { return m_shell.text("imagine", "result"); }
    // The result once the job has finished.
    std::string finished() {
        // Collecting empties the slot, so this works once per job. If the wait runs out, result
        // gives an empty text and the caller's comparison fails.
        test::wait_until([&] { return poll() == 1; }, "the job's result");
        return result();
    }

    PrivilegedShell& shell() { return m_shell; }
    GenerationFake& fake() { return m_fake; }
    fs::path mod() { return fs::path(m_shell.host().mods_root) / m_shell.host().active_mod_name; }

private:
    // Declared before the shell and so destroyed after it: a job still running at teardown keeps
    // an endpoint to talk to.
    GenerationFake m_fake;
    PrivilegedShell m_shell;
};

json png_answer() { return GenerationFake::image_answer("data", "b64_json", agent_tools::testing_fake::png_bytes()); }

// The lengths passed are not zero, so it is the missing memory, not an empty text, that leaves the
// defaults in place.
TEST(ImagineSettings, WithoutAMemoryNothingIsReadOrStored) {
    PrivilegedShell shell(ShellMemory::None);
    EXPECT_EQ(shell.word("imagine", "set_provider", {0, 6}), 0);
    EXPECT_EQ(shell.word("sfx", "set_model", {0, 6}), 0);
    EXPECT_EQ(shell.word("imagine", "send", {0, 8, 0, 1, 0, 1}), 0);
    EXPECT_EQ(host::image_provider_to_string(shell.host().image_provider), "openai");
    EXPECT_EQ(shell.host().sfx_model, "");
    EXPECT_FALSE(shell.host().imagine_busy->load());
}

TEST(ImagineJobs, PollTurnsToOneOnceTheJobEndsAndBackOnceCollected) {
    GenerationShell g;
    g.fake().fake.script({test::ModelFake::held(png_answer(), "go")});
    EXPECT_EQ(g.poll(), 0);
    EXPECT_EQ(g.send("generate", "a cat", "cat"), "OK");
    EXPECT_EQ(g.send("generate", "a dog", "dog"), "Error: generation already in progress");
    // Once the request has arrived, the job is stuck on the held answer, which makes the two
    // checks that follow independent of timing.
    ASSERT_TRUE(test::wait_until([&] { return !g.fake().fake.requests().empty(); }, "the job's request"));
    EXPECT_EQ(g.poll(), 0) << "still running";
    EXPECT_EQ(g.result(), "") << "nothing to collect yet";
    g.fake().fake.release("go");
    EXPECT_EQ(g.finished(), "assets/images/cat.png");
    EXPECT_EQ(g.poll(), 0);
    EXPECT_EQ(g.result(), "");
    EXPECT_EQ(test::read_bytes(g.mod() / "assets/images/cat.png"), agent_tools::testing_fake::png_bytes());
    EXPECT_EQ(g.fake().fake.requests().size(), 1u) << "the refused send sent nothing";

    // Collecting the result also gave the agent the picture itself, as bytes with an empty path,
    // apart from the file saved in the mod.
    auto previews = g.shell().agent().previews->take_all();
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(previews[0].png, agent_tools::testing_fake::png_bytes());
    EXPECT_EQ(previews[0].path, "");
    EXPECT_EQ(previews[0].width, 4u);
    EXPECT_EQ(previews[0].height, 4u);
}

TEST(ImagineJobs, ANewSendDropsWhatWasNotCollectedAndASoundLeavesNoPicture) {
    GenerationShell g;
    g.fake().fake.script({png_answer()});
    EXPECT_EQ(g.send("generate", "a cat", "cat"), "OK");
    // Waits without calling result, so the picture is finished but uncollected when the next send
    // comes. That send must discard it, or the previews checked below would hold one.
    test::wait_until([&] { return g.poll() == 1; }, "the picture job");
    EXPECT_EQ(g.send("sound", "boom", "boom"), "OK");
    EXPECT_EQ(g.finished(), "Error: No ElevenLabs key. Use /setkey elevenlabs <key> <password>");
    EXPECT_EQ(g.shell().agent().previews->size(), 0u);
    EXPECT_EQ(g.send("Generate", "a cat", "cat"), "OK") << "the kind is the job's to refuse";
    EXPECT_EQ(g.finished(), "Error: unknown imagine kind: Generate");
}

TEST(ImagineJobs, WithoutAnAgentThePictureIsDropped) {
    GenerationShell g(Agent::Absent);
    g.fake().fake.script({png_answer()});
    EXPECT_EQ(g.send("generate", "a cat", "cat"), "OK");
    EXPECT_EQ(g.finished(), "assets/images/cat.png");
    // The image slot is emptied even though no agent is there to take the picture; otherwise it
    // would linger in the host.
    EXPECT_FALSE(g.shell().host().imagine_image->get().has_value());
}

TEST(ImagineJobs, WithNoActiveModTheModsFolderTakesTheFile) {
    GenerationShell g;
    g.shell().host().active_mod_name.clear();
    g.fake().fake.script({png_answer()});
    EXPECT_EQ(g.send("generate", "a cat", "cat"), "OK");
    EXPECT_EQ(g.finished(), "assets/images/cat.png");
    EXPECT_TRUE(fs::exists(fs::path(g.shell().host().mods_root) / "assets/images/cat.png"));
}

TEST(ImagineJobs, AThreadThatCannotStartFreesBusy) {
    GenerationShell g;
    // Stands in for a system that has run out of threads. The busy flag must be cleared on this
    // path, or each later send would be refused as already in progress.
    g.shell().host().generation->spawn = [](std::string, std::function<void()>) -> Result<core::Thread> {
        return Error("Resource temporarily unavailable");
    };
    EXPECT_EQ(g.send("generate", "a cat", "cat"), "Error: could not start generation thread");
    EXPECT_FALSE(g.shell().host().imagine_busy->load());
    EXPECT_EQ(g.poll(), 0);
    EXPECT_EQ(g.send("generate", "a cat", "cat"), "Error: could not start generation thread") << "not in progress";
    EXPECT_TRUE(g.shell().host().generation->stop_and_wait(std::chrono::milliseconds(0))) << "no job counts as running";
    EXPECT_TRUE(g.fake().fake.requests().empty());
}

TEST(ImagineJobs, DroppingTheHostStateStopsARunningJob) {
    GenerationFake fake;
    fake.fake.script({test::ModelFake::held(png_answer(), "go")});
    // A second owner of the slot, so it can still be read after the shell and its host state are
    // gone.
    std::shared_ptr<host::ResultSlot> result;
    {
        PrivilegedShell shell;
        set_image_provider(shell.host(), "custom:" + fake.origin() + "/v1");
        result = shell.host().imagine_result;
        auto kind = shell.put("generate", 0x100);
        auto prompt = shell.put("a cat", 0x200);
        auto name = shell.put("cat", 0x300);
        EXPECT_EQ(shell.text("imagine", "send", {kind[0], kind[1], prompt[0], prompt[1], name[0], name[1]}), "OK");
        ASSERT_TRUE(test::wait_until([&] { return !fake.fake.requests().empty(); }, "the job's request"));
    }
    // Released only after the shell is destroyed, so the job was still waiting for its answer when
    // it was stopped.
    fake.fake.release("go");
    EXPECT_FALSE(result->get().has_value()) << "a stopped job posts nothing";
}

}  // namespace
}  // namespace quorvane::privileged
