/*
 * Runs replies made of tool-use blocks through the turn's runner with scripted tools, and checks
 * the three places where an outcome lands: the results sent back to the model, the echo shown to
 * the user, and the agent's state. Blocks are first turned into calls, which the runner then
 * normalises, executes or refuses in order. Results start empty for each run, while the state
 * carries over, so tests set the failure streak, the active target or the pending load where a
 * case depends on it.
 */
#include "agent/tool_calls.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "agent/planning_gate.h"
#include "core/subprocess.h"
#include "scripted_turn.h"

namespace quorvane::agent {
namespace {

using namespace scripted;

// Holds one agent state on a temporary folder, with the scripted tools in place of real ones. The
// folder is declared before the state, so it outlives the state when the fixture is destroyed.
class ToolCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = make_state(m_dir.path(), custom_provider());
        // The active target's folder has to exist, since the image tests put files in it.
        fs::create_directories(target());
    }
    fs::path target() const { return fs::path(m_state->mods_dir) / "default"; }

    // Runs one reply's calls and returns the echo the user saw.
    std::string run(const json& blocks, FirstResponseRule rule = FirstResponseRule::Off,
                    const ReplyAllowance& allowance = {}) {
        // Indices into the results refer to the latest run only; without this reset they would
        // pile up across the runs of one test.
        m_results = {};
        std::vector<ReplyCall> calls = reply_calls(blocks);
        run_tool_calls(*m_state, calls, m_tools, rule, m_results, allowance);
        // Draining empties the output, so the echo returned belongs to this run alone.
        return host::drain_concat_strings(*m_state->cells.output);
    }
    // The text block of result `i`.
    std::string result_text(size_t i) const { return m_results.blocks.at(i)["content"][0]["text"]; }

    test::TempDir m_dir;
    std::unique_ptr<AgentState> m_state;
    ScriptedTools m_tools;
    IterationResults m_results;
};

TEST_F(ToolCallsTest, EchoesShortResultsWholeAndCutsLongOnesAtACharacter) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string long_edit(600, 'e');
    const std::string long_error = "Error: " + std::string(400, 'x');
    struct Case {
        std::string name;
        json call;
        std::string echo;
        std::string result;
    };
    // The echo is cut at 200 bytes. In the second case the three-byte character starts at byte 198
    // and would be split there, so the cut moves back to 198. Edits and errors are echoed whole at
    // any length. A foreign name puts a reminder before the result, and that result is cut like an
    // ordinary one. What the model receives is never shortened here.
    const Case cases[] = {
        {"200 bytes", tool_use("a", "echo", {{"result", std::string(200, 'a')}}), std::string(200, 'a'),
         std::string(200, 'a')},
        {"201 bytes, a character at 200", tool_use("a", "echo", {{"result", std::string(198, 'b') + euro}}),
         std::string(198, 'b') + "...", std::string(198, 'b') + euro},
        {"edit_file", tool_use("a", "edit_file", {{"result", long_edit}}), long_edit, long_edit},
        {"an error", tool_use("a", "echo", {{"result", long_error}}), long_error, long_error},
        {"Edit", tool_use("a", "Edit", {{"result", std::string(300, 'c')}}),
         std::string(foreign_name_reminder().substr(0, 200)) + "...",
         foreign_name_reminder() + std::string(300, 'c')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(json::array({c.call})), c.echo + "\n");
        EXPECT_EQ(result_text(0), c.result);
        ASSERT_EQ(m_results.texts.size(), 1u);
        EXPECT_EQ(m_results.texts[0].name, c.call["name"]);
        EXPECT_EQ(m_results.texts[0].text, c.result);
    }
}

// An allowance limits both the number of results and their bytes. Calls beyond it still need an
// answer, so the refusals themselves have to fit in the record too.
TEST_F(ToolCallsTest, CallsPastTheReplysAllowanceAreAnsweredWithARefusalWithoutRunning) {
    const std::string kilobyte(1024, 'k');
    struct Case {
        std::string name;
        ReplyAllowance allowance;
        std::optional<size_t> ran;  // none: as many as the bytes allow
    };
    // Each result takes a little over a kilobyte in the record; ten calls are asked for.
    const Case cases[] = {
        {"the whole allowance", {}, 10},
        {"three calls", {3, max_reply_result_bytes}, 3},
        {"room for some results beside the refusals", {max_reply_tool_calls, 8 * 1024}, std::nullopt},
        {"no room at all", {max_reply_tool_calls, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scripted tools and the state are shared by the cases; without clearing the list, the
        // count of calls run would include earlier ones.
        m_tools.executed.clear();
        m_state->tool_error_streak = 0;
        json blocks = json::array();
        for (int i = 0; i < 10; ++i) blocks.push_back(tool_use("id" + std::to_string(i), "echo", {{"result", kilobyte}}));
        const std::string echo = run(blocks, FirstResponseRule::Off, c.allowance);
        const size_t ran = m_tools.executed.size();
        if (c.ran) EXPECT_EQ(ran, *c.ran);
        else EXPECT_TRUE(ran > 1 && ran < 10) << ran;
        // What the record gets of them, refusals included, stays within the bytes allowed.
        EXPECT_LE(m_results.blocks.dump().size(), c.allowance.bytes ? c.allowance.bytes : 10 * 1024);
        // Every call is answered, in order, with its own id.
        ASSERT_EQ(m_results.blocks.size(), 10u);
        ASSERT_EQ(m_results.texts.size(), 10u);
        const std::string refusal = reply_allowance_refusal(c.allowance);
        // The calls run form a prefix: once one is refused, the later ones are refused as well.
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(m_results.blocks[i]["tool_use_id"], "id" + std::to_string(i));
            EXPECT_EQ(m_results.texts[i].text, i < ran ? kilobyte : refusal);
        }
        // A refusal for lack of allowance is not a failure of the tool and does not lengthen the
        // streak.
        EXPECT_EQ(m_state->tool_error_streak, 0u);
        if (ran < 10) {
            // The user sees a single line with the number of calls left out, not one refusal for
            // each of them.
            EXPECT_TRUE(echo.ends_with(fmt::format("[{} tool calls not run: one reply may add at most {} results and {} "
                                                   "bytes]\n",
                                                   10 - ran, c.allowance.calls, c.allowance.bytes)))
                << echo;
        }
    }
    EXPECT_TRUE(reply_allowance_refusal({}).starts_with("Refused, not run: the tool calls of one reply may add at most "
                                                        "512 results and 67108864 bytes"));
}

TEST_F(ToolCallsTest, CountsFailuresInARow) {
    const json fail = tool_use("f", "echo", {{"result", "Error: nope"}});
    const json ok = tool_use("o", "echo", {{"result", "fine"}});
    // The streak continues from earlier replies: 2 and two more failures make 4.
    m_state->tool_error_streak = 2;
    run(json::array({fail, fail}));
    EXPECT_EQ(m_state->tool_error_streak, 4u);
    // One success sets the streak back to zero, however long it was: 4 rises to 5 with the
    // failure, then drops to 0.
    run(json::array({fail, ok}));
    EXPECT_EQ(m_state->tool_error_streak, 0u);
    run(json::array({ok, fail, ok}));
    EXPECT_EQ(m_state->tool_error_streak, 0u);
    // Failure is read from how the result text begins, so these beginnings are a contract between
    // the tools and the counter.
    for (std::string_view prefix : {"REFUSED: x", "BLOCKED: x", "COMPILE FAILED x", "Unknown tool: x", "Error reading x"}) {
        run(json::array({tool_use("p", "echo", {{"result", prefix}})}));
        EXPECT_EQ(m_state->tool_error_streak, 1u) << prefix;
        // Each beginning is measured from zero; otherwise the second one would give 2.
        m_state->tool_error_streak = 0;
    }
    // A foreign-named call's result begins with the reminder, not with its failure.
    m_state->tool_error_streak = 3;
    run(json::array({tool_use("e", "Edit", {{"result", "Error: old_string not found"}})}));
    EXPECT_EQ(m_state->tool_error_streak, 0u);
}

// The model works with relative paths, so the absolute location of the mods folder is cut out
// wherever it occurs in a result, even at the end of the text.
TEST_F(ToolCallsTest, RemovesTheAbsoluteFoldersFromResults) {
    const std::string mods = m_state->mods_dir;
    run(json::array({tool_use("a", "echo", {{"result", "Wrote " + mods + "/default/x.ts and " + mods}})}));
    EXPECT_EQ(result_text(0), "Wrote /default/x.ts and ");

    // A mods folder given by a bare name is not cut out of the text.
    m_state->mods_dir = "mods";
    // Cutting here would turn the text into "see /default/", because "mods" is also an ordinary
    // word.
    run(json::array({tool_use("a", "echo", {{"result", "see mods/default/mods"}})}));
    EXPECT_EQ(result_text(0), "see mods/default/mods");
}

TEST_F(ToolCallsTest, ABlockWithoutIdAnswersTheEmptyId) {
    json call = tool_use("x", "echo", {{"result", "r"}});
    call.erase("id");
    json numbered = tool_use("x", "echo", {{"result", "r"}});
    // An id that is not a string is treated like a missing one.
    numbered["id"] = 7;
    json nameless = tool_use("y", "x");
    nameless.erase("name");
    nameless.erase("input");
    // Four blocks go in and three results come out: the text block is no call and gets no answer.
    run(json::array({call, numbered, text_block("between"), nameless}));
    ASSERT_EQ(m_results.blocks.size(), 3u);
    EXPECT_EQ(m_results.blocks[0]["tool_use_id"], "");
    EXPECT_EQ(m_results.blocks[1]["tool_use_id"], "");
    EXPECT_EQ(m_results.blocks[2]["tool_use_id"], "y");
    EXPECT_EQ(m_results.blocks[0]["type"], "tool_result");
    EXPECT_EQ(result_text(2), unknown_tool_text(""));
    // The call without a name still reaches the tools, under the empty name, and gets their
    // unknown-tool answer.
    EXPECT_EQ(m_tools.executed, (std::vector<std::string>{"echo", "echo", ""}));
}

// A PNG of `size` bytes whose header says width × height.
std::string png_file(size_t size, uint32_t width, uint32_t height) {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    // The length is given because the literal begins with zero bytes, at which a plain string
    // construction would stop.
    bytes += std::string("\0\0\0\x0dIHDR", 8);
    // PNG stores these numbers with the highest byte first, so 64 is written as 00 00 00 40.
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xFF);
    // This pads or cuts. At 20 bytes the width in bytes 16 to 19 survives and the height is gone.
    bytes.resize(size, '\0');
    return bytes;
}

// Decoding goes through the system's base64 program, so the encoder is checked against an
// independent implementation. The program must be installed where the tests run.
std::string decoded_base64(const std::string& text) {
    core::Command command;
    command.program = "base64";
    command.args = {"-d"};
    core::RunOptions options;
    options.input = text;
    auto out = TRY_OR_FAIL(core::Subprocess::run(command, options));
    EXPECT_TRUE(out.status.success()) << out.err;
    return out.out;
}

TEST_F(ToolCallsTest, ShowImageAttachesPngsAndRefusesTheRest) {
    for (auto [name, size] : {std::pair{"a.png", 2560}, {"b.png", 1536}, {"c.png", 1500}, {"d.png", 20}})
        test::write_text(target() / name, png_file(size, 64, 32));
    test::write_text(target() / "shot.jpg", "\xFF\xD8\xFF\xE0 not a png");
    test::write_text(target() / "tiny.png", "\x89P");
    // Opening a pipe for reading normally waits for a writer, so the file type has to be checked
    // before anything is read, or this case would hang.
    ASSERT_EQ(::mkfifo((target() / "pipe.png").c_str(), 0600), 0);
    // The path "lib/passwd" has neither a leading slash nor "..", so only resolving the link shows
    // that it leaves the mod.
    fs::create_directory_symlink("/etc", target() / "lib");
    {
        // One byte written at the offset of the limit makes the file one byte too long without
        // writing the rest. The header is valid, so size is the only ground for refusal. Leaving
        // the scope closes the stream and flushes it before the file is used.
        std::ofstream big(target() / "big.png", std::ios::binary);
        big << png_file(64, 1, 1);
        big.seekp(static_cast<std::streamoff>(max_shown_image_bytes));
        big << 'x';
    }
    struct Case {
        std::string path;
        std::string text;
        bool shown;
    };
    // Sizes are rounded to whole kilobytes, with halves going to the even number: 2560 bytes are
    // 2.5 and give 2, 1536 are 1.5 and give 2, 1500 give 1. The image cut off before its height
    // reports 0x0 but is still attached, since it has the PNG signature.
    const Case cases[] = {
        {"a.png", "[IMAGE ATTACHED BELOW]\nShowing: a.png (64x32, 2KB)", true},
        {"b.png", "[IMAGE ATTACHED BELOW]\nShowing: b.png (64x32, 2KB)", true},
        {"c.png", "[IMAGE ATTACHED BELOW]\nShowing: c.png (64x32, 1KB)", true},
        {"d.png", "[IMAGE ATTACHED BELOW]\nShowing: d.png (0x0, 0KB)", true},
        {"shot.jpg", "Error: shot.jpg is not a PNG file", false},
        {"tiny.png", "Error: tiny.png is not a PNG file", false},
        {"pipe.png", "Error: pipe.png is not a regular file", false},
        {"big.png", "Error: big.png is 16777217 bytes; the limit is 16777216", false},
        {"missing.png", "Error: missing.png not found", false},
        {"/etc/passwd",
         "Error: absolute paths not allowed. All file paths must be relative to the mod root. Try using just the "
         "relative path, e.g. \"passwd\".",
         false},
        {"../x.png", "Error: '..' not allowed in paths: ../x.png", false},
        // The path as the model gave it: the mods folder's absolute path stays out of the reply.
        {"lib/passwd", "Error: path escapes mods directory: lib/passwd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        m_state->tool_error_streak = 0;
        // Previews gather over the cases, so the checks compare with the count before this call.
        const size_t previews = m_state->cells.previews->size();
        EXPECT_EQ(run(json::array({tool_use("i", "show_image", {{"path", c.path}})})), c.text + "\n");
        const json& content = m_results.blocks.at(0)["content"];
        EXPECT_EQ(content[0]["text"], c.text);
        EXPECT_EQ(m_state->tool_error_streak, c.shown ? 0u : 1u);
        if (!c.shown) {
            // A refused image leaves neither an attachment for the model nor a preview for the
            // user.
            EXPECT_EQ(content.size(), 1u);
            EXPECT_EQ(m_state->cells.previews->size(), previews);
            continue;
        }
        ASSERT_EQ(content.size(), 2u);
        EXPECT_EQ(content[1]["type"], "image");
        EXPECT_EQ(content[1]["source"]["type"], "base64");
        EXPECT_EQ(content[1]["source"]["media_type"], "image/png");
        const std::string file = test::read_text(target() / c.path);
        // The attachment and the preview must both carry the file's exact bytes, without
        // re-encoding.
        EXPECT_EQ(decoded_base64(content[1]["source"]["data"]), file);
        auto preview = m_state->cells.previews->back();
        ASSERT_TRUE(preview);
        EXPECT_EQ(m_state->cells.previews->size(), previews + 1);
        EXPECT_EQ(std::string(preview->png.begin(), preview->png.end()), file);
        // The preview keeps the resolved absolute path, while the text for the model names the
        // path it gave.
        EXPECT_EQ(preview->path, fs::canonical(target() / c.path).string());
        EXPECT_EQ(preview->width, c.path == "d.png" ? 0u : 64u);
    }
}

// Tools describe their effects in the outcome and the runner applies them to the state. The steps
// share one state, so their order matters: a mark set by the first is what the failed write must
// clear.
TEST_F(ToolCallsTest, TheTurnAppliesWhatAnOutcomeChanged) {
    ToolOutcome tested("passed");
    tested.image = std::vector<uint8_t>{1, 2, 3};
    tested.verified_build = "main.wasm";
    m_tools.outcomes["build_and_test"] = tested;
    m_state->needs_load = true;
    run(json::array({tool_use("b", "build_and_test")}));
    EXPECT_EQ(m_state->verified_builds, (std::set<std::string>{"main.wasm"}));
    // The verified build clears the pending load, although the outcome sets no needs_load of its
    // own here.
    EXPECT_FALSE(m_state->needs_load);
    const json& content = m_results.blocks[0]["content"];
    ASSERT_EQ(content.size(), 2u);
    // The bytes 1, 2, 3 split into the six-bit values 0, 16, 8, 3, which base64 writes as AQID.
    EXPECT_EQ(content[1]["source"]["data"], "AQID");

    // Any write forgets every mark, whether it succeeded or not; a successful one waits to be loaded.
    ToolOutcome refused("Error: invalid path");
    refused.wrote_files = true;
    m_tools.outcomes["write_file"] = refused;
    run(json::array({tool_use("w", "write_file")}));
    // A failed write may have changed files before it stopped, so an earlier verification no
    // longer counts.
    EXPECT_TRUE(m_state->verified_builds.empty());
    EXPECT_FALSE(m_state->needs_load);
    ToolOutcome wrote("Wrote 3 bytes to x.ts");
    wrote.wrote_files = true;
    wrote.needs_load = true;
    m_tools.outcomes["write_file"] = wrote;
    run(json::array({tool_use("w", "write_file")}));
    EXPECT_TRUE(m_state->needs_load);
    ToolOutcome loaded("Mod 'main' queued for loading on next frame.");
    loaded.needs_load = false;
    m_tools.outcomes["load_mod"] = loaded;
    run(json::array({tool_use("l", "load_mod")}));
    EXPECT_FALSE(m_state->needs_load);

    // A switch takes effect at once; an empty image is no image.
    ToolOutcome switched("Active service: svc");
    switched.active_target = ActiveTarget{TargetKind::Service, "svc"};
    switched.image = std::vector<uint8_t>{};
    m_tools.outcomes["set_active_service"] = switched;
    run(json::array({tool_use("s", "set_active_service")}));
    EXPECT_EQ(m_state->active_target, (ActiveTarget{TargetKind::Service, "svc"}));
    // An image that is present but has no bytes must not become an attachment; only the text
    // remains.
    EXPECT_EQ(m_results.blocks[0]["content"].size(), 1u);
}

TEST_F(ToolCallsTest, ACallIsNormalisedOnceForTheFolderItRunsIn) {
    ToolOutcome switched("Active mod: other");
    switched.active_target = ActiveTarget{TargetKind::Mod, "other"};
    m_tools.outcomes["set_active_mod"] = switched;
    // The switch stands between two equal calls, so the folders recorded show when each call is
    // normalised: right before it runs, not for the whole reply in advance.
    run(json::array({tool_use("a", "read_file"), tool_use("b", "set_active_mod"), tool_use("c", "read_file")}));
    const fs::path mods(m_state->mods_dir);
    EXPECT_EQ(m_tools.normalised_for,
              (std::vector<std::optional<fs::path>>{mods / "default", mods / "default", mods / "other"}));

    // The planning gate normalises the first reply's calls; the runner takes them as they are.
    m_state->active_target = {TargetKind::Mod, "default"};
    // Cleared so that the count below covers just the gate and the run after it.
    m_tools.normalised_for.clear();
    std::vector<ReplyCall> calls = reply_calls(json::array({tool_use("1", "TodoWrite"), tool_use("2", "read_file")}));
    m_results = {};
    ASSERT_EQ(apply_planning_gate(*m_state, calls, 0, m_tools, m_results), GateVerdict::FirstResponseRule);
    run_tool_calls(*m_state, calls, m_tools, FirstResponseRule::On, m_results);
    // Both entries come from the gate. Had the runner normalised the calls again, there would be
    // more than two.
    EXPECT_EQ(m_tools.normalised_for.size(), 2u);
    EXPECT_EQ(m_tools.executed.back(), "todo_add");
}

TEST_F(ToolCallsTest, RunCommandsAttachesTheNewestPreview) {
    // Without a preview the result is text alone; a missing image is no error.
    run(json::array({tool_use("r", "run_commands")}));
    EXPECT_EQ(m_results.blocks[0]["content"].size(), 1u);

    m_tools.preview = host::AgentPreview{{7, 7}, "shot.png", 2, 1};
    run(json::array({tool_use("r", "run_commands")}));
    ASSERT_EQ(m_results.blocks[0]["content"].size(), 2u);
    // Two bytes of 7 give the six-bit values 1, 48 and 28, followed by one padding sign.
    EXPECT_EQ(m_results.blocks[0]["content"][1]["source"]["data"], "Bwc=");
    EXPECT_EQ(m_state->cells.previews->size(), 1u);

    // Only a result that says so carries the image.
    run(json::array({tool_use("r", "run_commands", {{"result", "Error: run_commands timed out (30s)"}})}));
    EXPECT_EQ(m_results.blocks[0]["content"].size(), 1u);
}

TEST_F(ToolCallsTest, TheFirstResponseRuleRunsOnlyTodoAdd) {
    const std::string echo = run(json::array({tool_use("1", "TodoWrite", {{"tasks", "a"}}), tool_use("2", "read_file"),
                                              tool_use("3", "todo_add", {{"tasks", "b"}})}),
                                 FirstResponseRule::On);
    EXPECT_EQ(m_tools.executed, (std::vector<std::string>{"todo_add", "todo_add"}));
    EXPECT_TRUE(m_results.first_response_refused);
    ASSERT_EQ(m_results.blocks.size(), 3u);
    // The refusal keeps its place among the results and answers its own id. Its content is a plain
    // string here, not a list of content blocks like the results of calls that ran.
    EXPECT_EQ(m_results.blocks[1], (json{{"type", "tool_result"}, {"tool_use_id", "2"}, {"content", first_response_refusal}}));
    EXPECT_EQ(m_results.texts[1].name, "read_file");
    EXPECT_EQ(m_results.texts[1].text, first_response_refusal);
    // The refused call is not echoed.
    EXPECT_EQ(echo.find("BLOCKED"), std::string::npos) << echo;
}

}  // namespace
}  // namespace quorvane::agent
