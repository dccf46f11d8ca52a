/*
 * Runs elevenlabs_sound against a scripted fake service and checks the posted request, the file
 * saved under the mod folder and the wording of failures. Each test scripts its replies before it
 * calls sound(), which folds success and failure into one string so that a single comparison
 * covers both. What the fake recorded is read back afterwards.
 */
#include "agent_tools/sound_request.h"

#include "agent_tools/generation_fake.h"
#include "support/test_support.h"

namespace quorvane::agent_tools {
namespace {

namespace fs = std::filesystem;
using testing_fake::GenerationFake;
using testing_fake::json;

class SoundRequestTest : public ::testing::Test {
protected:
    fs::path mod() const { return m_dir.path() / "boomer"; }
    std::string sound(std::string_view prompt, std::string_view name = "boom") {
        auto done = elevenlabs_sound(m_fake.target(), "xi-0123456789", prompt, name, mod());
        return done ? "saved " + *done : done.error().to_string();
    }

    test::TempDir m_dir;
    GenerationFake m_fake;
};

TEST_F(SoundRequestTest, PostsTheTextAndSavesTheAnswerAsReceived) {
    // Not an MP3 at all: nothing looks.
    const std::vector<uint8_t> audio = {'I', 'D', '3', 0, 0xFF, 0xFB, 0x90, 0x00, 0x0A};
    m_fake.fake.script({GenerationFake::bytes_answer(audio), GenerationFake::bytes_answer(audio)});
    EXPECT_EQ(sound("a big boom"), "saved assets/sounds/boom.mp3");
    EXPECT_EQ(test::read_bytes(mod() / "assets/sounds/boom.mp3"), audio);
    // An empty prompt is still posted, and a taken name gets a suffix instead of overwriting the
    // first file.
    EXPECT_EQ(sound(""), "saved assets/sounds/boom_2.mp3") << "the same name twice";

    const json seen = m_fake.fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["path"], "/v1/sound-generation");
    // Compared as text, so the key order and the form of 0.3 count too.
    EXPECT_EQ(testing_fake::body_of(seen[0]), R"({"prompt_influence":0.3,"text":"a big boom"})");
    EXPECT_EQ(testing_fake::body_of(seen[1]), R"({"prompt_influence":0.3,"text":""})");
    EXPECT_EQ(testing_fake::header(seen[0], "xi-api-key"), "xi-0123456789");
    EXPECT_EQ(testing_fake::header(seen[0], "Content-Type"), "application/json");
    EXPECT_FALSE(testing_fake::header(seen[0], "Authorization"));
}

TEST_F(SoundRequestTest, FailuresCarryTheServicesDetail) {
    struct Case {
        std::string_view label;
        json reply;
        std::string message;
    };
    // The detail's message is used when the JSON has one; otherwise the body is quoted as
    // received, which is why the error form appears as whole JSON. A 200 that breaks off midway is
    // reported as a transport error with the URL.
    const std::vector<Case> cases = {
        {"a detail message", GenerationFake::answer({{"detail", {{"message", "text too long"}}}}, 422),
         "ElevenLabs 422 Unprocessable Entity: text too long"},
        {"plain text", GenerationFake::text_answer("who are you?", 401), "ElevenLabs 401 Unauthorized: who are you?"},
        {"an error in the image services' form", GenerationFake::answer({{"error", {{"message", "nope"}}}}, 400),
         R"(ElevenLabs 400 Bad Request: {"error":{"message":"nope"}})"},
        {"a success cut short", {{"status", 200}, {"framing", "length"}, {"parts", {{{"data", "ID3"}}}}, {"drop", true}},
         "request or response body error for url (" + m_fake.origin() + "/v1/sound-generation)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        m_fake.fake.script({c.reply});
        EXPECT_EQ(sound("boom"), c.message);
    }
    // The cut-off 200 must not leave a partial file either.
    EXPECT_FALSE(fs::exists(mod() / "assets/sounds/boom.mp3"));
}

TEST_F(SoundRequestTest, AFailedSaveSaysSo) {
    m_fake.fake.script({GenerationFake::text_answer("ID3")});
    // The reply itself is a success, so this error comes from saving under a name with a slash in
    // it.
    EXPECT_EQ(sound("boom", "a/b"), "Failed to save sound");
}

}  // namespace
}  // namespace quorvane::agent_tools
