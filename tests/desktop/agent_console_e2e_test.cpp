// The bundled shell's agent console through the executable, typed at as a user types: a message
// the agent answers through its tools, the status while the model thinks, the sessions, a key
// that never shows, an asset image placed among the lines, pictures and a sound asked of the
// generation services (the fake serves as a custom image endpoint), and a long message.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.h"
#include "desktop/agent_e2e.h"
#include "gpu/readback.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AgentConsole;
using test::ModelFake;

// What an image endpoint answers: the picture as base64 in data[0].b64_json.
json image_answer(const std::vector<uint8_t>& png) {
    // Nested braces whose first items are strings become objects in nlohmann, so json::array is
    // spelled out to make "data" a list: the reply's JSON reads {"data": [{"b64_json": "..."}]}.
    return {{"status", 200},
            {"body", {{"json", {{"data", json::array({{{"b64_json", core::base64_encode(png)}}})}}}}}};
}

std::vector<uint8_t> white_png(uint32_t width, uint32_t height) {
    // Four bytes a pixel, all 0xff: opaque white. Widening `width` first keeps the product in
    // size_t instead of 32 bits.
    return gpu::encode_png_rgba(width, height, std::vector<uint8_t>(size_t{width} * height * 4, 0xff));
}

// Compares the whole row, whose trailing blanks rows() has cut, so "" waits for a status row with
// nothing on it.
bool status_is(AgentConsole& console, const std::string& status) {
    return console.wait_for(
        [&](const std::vector<std::string>& grid) { return grid[test::console_status_row] == status; },
        "the status row '" + status + "'");
}

// Whether any text in `value` holds `part`.
bool holds_text(const json& value, const std::string& part) {
    // The parsed value is searched, not its dump, so JSON escapes cannot hide a match. Objects are
    // walked by value: keys are not looked at, and a part split over two strings is not found.
    if (value.is_string()) return value.get<std::string>().find(part) != std::string::npos;
    if (value.is_array() || value.is_object())
        for (const auto& item : value)
            if (holds_text(item, part)) return true;
    return false;
}

TEST(AgentConsoleE2e, AMessageRunsTheToolsAndItsAnswerEndsTheLog) {
    AgentConsole console;
    ASSERT_TRUE(console.use_fake_model());
    const std::string plan = "1. faster paddles\n2. a second ball\n";
    // The agent makes one request per reply: the first brings the task list, the second both file
    // calls, the third the final text. That makes the three requests counted below, the third
    // being the first to carry the file results.
    console.fake().script(
        {ModelFake::calls({{"todo_add", {{"tasks", "Read the entry\nWrite the plan"}}}}),
         ModelFake::calls({{"read_file", {{"path", "main.ts"}}}, {"write_file", {{"path", "notes/plan.txt"}, {"content", plan}}}}),
         ModelFake::held(ModelFake::says({"The plan is in ", "notes/plan.txt."}), "answer")});
    console.enter("plan faster paddles for pong");

    // The last reply waits until the test lets it go: meanwhile the agent is thinking.
    EXPECT_TRUE(console.wait_for(
        [](const std::vector<std::string>& grid) { return grid[test::console_status_row] == "working: thinking"; },
        "the status row 'working: thinking'"));
    // Released only after the status was seen; let go earlier, the turn could end before a grid
    // showing "working: thinking" was read.
    console.fake().release("answer");
    EXPECT_TRUE(console.wait_for_last_log("The plan is in notes/plan.txt."));
    EXPECT_EQ(test::read_text(console.pong() / "notes" / "plan.txt"), plan);
    EXPECT_TRUE(console.wait_for(
        [](const std::vector<std::string>& grid) { return grid[test::console_status_row].empty(); },
        "an empty status row once the turn ended"));
    const auto log = console.log_rows();
    EXPECT_NE(std::find(log.begin(), log.end(), "> plan faster paddles for pong"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "-> todo_add ..."), log.end());

    const auto seen = console.fake().requests();
    // Stops the test here on any other count, since seen[2] is indexed next.
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& request : seen) EXPECT_EQ(request["path"], "/v1/chat/completions");
    // The third request carries what read_file gave back: the entry's text.
    EXPECT_NE(seen[2]["body"].get<std::string>().find(nlohmann::json(AgentConsole::pong_source).dump()),
              std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(seen[2]["body"].get<std::string>())["model"], "llama3");

    // The session was saved; the listing names it, and it can be resumed.
    console.enter("/sessions");
    // Filled by the condition below and used by /resume, so the test must stop if the listing
    // never comes.
    std::string id;
    ASSERT_TRUE(console.wait_for(
        [&](const std::vector<std::string>& grid) {
            auto heading = std::find(grid.begin(), grid.end(), "Sessions (newest first):");
            // The heading may be the grid's last row, with no row under it to read yet.
            if (heading == grid.end() || heading + 1 == grid.end()) return false;
            char buffer[32] = {};
            unsigned messages = 0;
            // A row such as "  1700000000 (7 messages)" fills both fields and gives 2. The width
            // of 31 leaves room in the buffer for the closing zero.
            if (std::sscanf((heading + 1)->c_str(), "  %31[0-9] (%u messages)", buffer, &messages) != 2) return false;
            id = buffer;
            return messages > 0;
        },
        "the sessions listing"));
    console.enter("/resume " + id);
    EXPECT_TRUE(console.wait_for(
        [&](const std::vector<std::string>& grid) {
            return std::any_of(grid.begin(), grid.end(),
                               [&](const std::string& row) { return row.starts_with("Resumed session " + id + " ("); });
        },
        "the resumed session"));
    const auto status = console.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
}

TEST(AgentConsoleE2e, AKeyIsNeitherShownNorLogged) {
    AgentConsole console;
    // Sent with say() rather than enter(), because the grid has to be read between the typing and
    // the Enter. The tick after it lets a frame take the typed text.
    EXPECT_EQ(console.say("type /setkey openai sk-e2e hunter22"), "[ok] typed 30 chars");
    EXPECT_EQ(console.say("tick 1"), "[ok] tick 1 frames");
    // Masked while typed.
    const auto typing = console.rows();
    ASSERT_EQ(typing.size(), 38u);
    // Of the 30 characters typed, the 7 of "/setkey" stay readable. The other 23 are starred, the
    // blanks and the provider's name among them, so the row does not tell where the key starts.
    EXPECT_EQ(typing[test::console_prompt_row], "> /setkey" + std::string(23, '*'));
    EXPECT_EQ(console.say("enter"), "[ok] enter");
    EXPECT_EQ(console.say("tick 1"), "[ok] tick 1 frames");
    const auto log = console.log_rows();
    auto echo = std::find(log.begin(), log.end(), "> /setkey [hidden]");
    ASSERT_NE(echo, log.end());
    // log_rows() cuts trailing blank rows, so a row after the echo means that something was
    // printed below it.
    ASSERT_NE(echo + 1, log.end()) << "the reply to /setkey";
    EXPECT_FALSE((echo + 1)->empty());
    // Up recalls nothing of it.
    EXPECT_EQ(console.say("up"), "[ok] up");
    EXPECT_EQ(console.say("tick 1"), "[ok] tick 1 frames");
    // The grid is gathered before quit(), while the console can still be asked for its rows. It is
    // taken after Up, so it covers the recalled prompt as well as the echo and the reply.
    std::string everything;
    for (const auto& row : console.rows()) everything += row + "\n";
    // An empty prompt: "> " with its trailing blank cut.
    EXPECT_EQ(console.rows()[test::console_prompt_row], ">");
    const auto status = console.quit();
    ASSERT_TRUE(status.has_value());
    for (const char* secret : {"sk-e2e", "hunter22"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(everything.find(secret), std::string::npos) << everything;
        EXPECT_EQ(console.log_text().find(secret), std::string::npos);
    }
}

TEST(AgentConsoleE2e, AnAssetImageGetsACaptionAndEightBlankRows) {
    AgentConsole console;
    const std::vector<uint8_t> pixels(4 * 4 * 4, 0xff);
    const auto png = gpu::encode_png_rgba(4, 4, pixels);
    fs::create_directories(console.pong() / "assets" / "images");
    test::write_text(console.pong() / "assets" / "images" / "dot.png", std::string(png.begin(), png.end()));
    console.enter("/show assets/images/dot.png");
    // Text after the picture is needed: log_rows() drops blank rows at the end, and the eight
    // under test would go with them.
    console.enter("/echo after");
    ASSERT_TRUE(console.wait_for_last_log("after"));
    const auto log = console.log_rows();
    auto caption = std::find(log.begin(), log.end(), "[image]");
    ASSERT_NE(caption, log.end());
    // Counted from the caption: row 0 is the caption, 1 to 8 are blank, 9 is the echo and 10 its
    // text, so 11 rows. The check also keeps the reads at caption + i inside the log.
    ASSERT_GE(log.end() - caption, 11) << "the caption, 8 rows, the echo and its text";
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(*(caption + i), "") << "blank row " << i;
    EXPECT_EQ(*(caption + 9), "> /echo after");

    // The path climbs out of the mod's folder, and the reply repeats it as typed.
    console.enter("/show ../outside.png");
    EXPECT_TRUE(console.wait_for_last_log("Cannot show (not a PNG file in this mod): ../outside.png"));
}

TEST(AgentConsoleE2e, PicturesAndASoundAreAskedForFromTheConsole) {
    AgentConsole console;
    ModelFake& fake = console.fake();
    const std::string base = fake.url("/v1/");
    console.enter("/provider-image custom:" + base);
    EXPECT_TRUE(console.wait_for_log("Image provider set to: custom:" + base));
    // A custom endpoint has no model of its own yet: the default is shown.
    console.enter("/model-image");
    EXPECT_TRUE(console.wait_for_log("Image model: gpt-image-1"));

    // Two sizes give two different files, so the byte comparisons below tell which answer was
    // saved under which name.
    const auto first = white_png(8, 4);
    const auto second = white_png(2, 2);
    // Only the first answer is held, to keep the job running while its status row is read.
    fake.script({ModelFake::held(image_answer(first), "picture"), image_answer(second)});
    console.enter("/imagine cat a red cat");
    // While the service takes its time the status row says what is made.
    EXPECT_TRUE(status_is(console, "generating image: cat"));
    fake.release("picture");
    EXPECT_TRUE(console.wait_for_log("assets/images/cat.png"));
    EXPECT_TRUE(console.wait_for_log("[image 8?4]")) << "the picture, shown as the agent's images are";
    EXPECT_TRUE(status_is(console, ""));
    // The file must equal the bytes the endpoint sent, so a picture decoded and encoded anew could
    // fail here.
    EXPECT_EQ(test::read_bytes(console.pong() / "assets" / "images" / "cat.png"), first);

    console.enter("/model-image pixel-1");
    EXPECT_TRUE(console.wait_for_log("Image model set to: pixel-1"));
    console.enter("/imagine cat another cat");
    // The name "cat" is taken by now, so the second picture gets a numbered name.
    EXPECT_TRUE(console.wait_for_log("assets/images/cat_2.png"));
    EXPECT_EQ(test::read_bytes(console.pong() / "assets" / "images" / "cat_2.png"), second);
    console.enter("/model-image");
    EXPECT_TRUE(console.wait_for_log("Image model: pixel-1"));

    const json seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u) << seen.dump(2);
    for (const auto& request : seen) EXPECT_EQ(request["path"], "/v1/images/generations");
    const json asked = json::parse(seen[0]["body"].get<std::string>());
    EXPECT_EQ(asked["prompt"], "a red cat");
    // Until /model-image names a model, the request to a custom endpoint says "default", although
    // the console shows gpt-image-1. The second request, made after the command, carries pixel-1.
    EXPECT_EQ(asked["model"], "default");
    EXPECT_EQ(json::parse(seen[1]["body"].get<std::string>())["model"], "pixel-1");

    // A custom sound endpoint is refused by the job before any traffic.
    console.enter("/provider-sfx custom:" + base);
    EXPECT_TRUE(console.wait_for_log("SFX provider set to: custom:" + base));
    console.enter("/sfx boom a loud boom");
    EXPECT_TRUE(console.wait_for_log("Error: Custom sound generation is not yet supported. Use /provider-sfx elevenlabs"));
    // Still the two picture requests: the fake was sent nothing for the sound. The missing folder
    // below shows that nothing was written either.
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_FALSE(fs::exists(console.pong() / "assets" / "sounds"));

    const auto status = console.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
}

TEST(AgentConsoleE2e, AThousandCharacterMessageReachesTheModelWhole) {
    AgentConsole console;
    ASSERT_TRUE(console.use_fake_model());
    console.fake().script({ModelFake::says({"Got all of it."})});
    // 1,000 characters, one of them two bytes long, ending on a letter.
    std::string message = "Make pong caf\xc3\xa9-style:";
    // Counted in characters, not bytes: the opening text is 21 characters but 22 bytes, its é
    // taking two.
    size_t characters = 21;
    for (int i = 0; characters < 1000; ++i) {
        const std::string word = " paddle" + std::to_string(i);
        message += word;
        characters += word.size();
    }
    // The loop overshoots: after " paddle108" the count is 1001, so one byte goes. Cutting bytes
    // by a count of characters works because the tail is plain ASCII, one byte each.
    message.resize(message.size() - (characters - 1000));
    // Replaces the last digit, so the length stays 1000 and the message ends in " paddle1x".
    message.back() = 'x';
    // The reply counts characters too: the message is 1001 bytes long.
    EXPECT_EQ(console.say("type " + message), "[ok] typed 1000 chars");
    EXPECT_EQ(console.say("enter"), "[ok] enter");
    EXPECT_TRUE(console.wait_for_last_log("Got all of it."));
    EXPECT_TRUE(console.wait_for_log("  ? (1000 characters in all)")) << "the echo, cut short";

    const json seen = console.fake().requests();
    // One request only: the message went out in one piece.
    ASSERT_EQ(seen.size(), 1u);
    const json body = json::parse(seen[0]["body"].get<std::string>());
    // The echo on screen is shortened, so the whole text can be checked only in what the model was
    // sent.
    EXPECT_TRUE(holds_text(body["messages"], message)) << body.dump(2);
}

}  // namespace
}  // namespace quorvane
