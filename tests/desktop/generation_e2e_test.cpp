// Image and sound generation through the executable, as its shell drives it: the settings the
// imagine and sfx rows keep, a picture made at a custom endpoint (the fake service) saved under a
// free name in the active mod's assets, and a sound refused for want of a key before any traffic.

#include <filesystem>
#include <string>

#include "core/base64.h"
#include "desktop/model_fake.h"
#include "desktop/privileged_probe.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ModelFake;
using test::PrivilegedProbe;

TEST(GenerationE2e, TheSettingsRememberAModelPerService) {
    PrivilegedProbe probe;
    struct Step {
        std::string row;
        std::optional<std::string> arg;
        std::string reply;
    };
    const std::string unknown_image = ". Use: openai, openrouter, local";
    const std::vector<Step> steps = {
        {"imagine.get_provider", {}, "openai"},
        {"imagine.get_model", {}, "gpt-image-1"},
        {"sfx.get_provider", {}, "elevenlabs"},
        {"sfx.get_model", {}, "eleven_multilingual_v2"},
        {"imagine.set_provider", "gemini", "Image provider set to: gemini (model: imagen-3.0-generate-002)"},
        {"imagine.set_provider", "openai", "Image provider set to: openai (model: gpt-image-1)"},
        {"imagine.set_model", "my-model", "Image model set to: my-model"},
        {"imagine.set_provider", "or", "Image provider set to: openrouter (model: black-forest-labs/flux.2-klein-4b)"},
        {"imagine.set_provider", "OpenAI", "Image provider set to: openai (model: my-model)"},
        {"imagine.set_provider", "openai", "Image provider set to: openai (model: my-model)"},
        {"imagine.set_provider", " \tGooGLE  ", "Image provider set to: gemini (model: imagen-3.0-generate-002)"},
        {"imagine.set_provider", "Custom:http://127.0.0.1/v1", "Unknown image provider: Custom:http://127.0.0.1/v1" + unknown_image},
        {"imagine.set_provider", "custom:", "Unknown image provider: custom:" + unknown_image},
        {"imagine.set_provider", "custom:   ", "Unknown image provider: custom:   " + unknown_image},
        {"imagine.set_provider", "local", "Unknown image provider: local" + unknown_image},
        {"imagine.set_provider", "", "Unknown image provider: " + unknown_image},
        {"imagine.get_provider", {}, "gemini"},
        {"imagine.set_provider", "custom:  http://Example.test/v1  ", "Image provider set to: custom:http://Example.test/v1"},
        {"imagine.get_model", {}, "gpt-image-1"},
        {"imagine.set_model", "", "Image model set to: "},
        {"imagine.set_model", " spaced ", "Image model set to:  spaced "},
        {"imagine.get_model", {}, " spaced "},
        {"imagine.set_provider", "gemini", "Image provider set to: gemini (model: imagen-3.0-generate-002)"},
        {"imagine.set_provider", "custom:http://Example.test/v1", "Image provider set to: custom:http://Example.test/v1 (model:  spaced )"},
        {"sfx.set_model", "M", "SFX model set to: M"},
        {"sfx.set_provider", "or", "SFX provider set to: openrouter"},
        {"sfx.get_model", {}, "eleven_multilingual_v2"},
        {"sfx.set_provider", "el", "SFX provider set to: elevenlabs (model: M)"},
        {"sfx.get_model", {}, "M"},
        {"sfx.set_provider", "local", "Unknown SFX provider: local. Use: elevenlabs, openrouter, local"},
        {"sfx.get_provider", {}, "elevenlabs"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.row + " " + step.arg.value_or("-"));
        std::vector<test::ProbeArg> args;
        if (step.arg) args.emplace_back(*step.arg);
        EXPECT_EQ(probe.text(step.row, args), step.reply);
    }
}

json image_answer(const std::vector<uint8_t>& png) {
    return {{"status", 200},
            {"body", {{"json", {{"data", json::array({{{"b64_json", core::base64_encode(png)}}})}}}}}};
}

// One frame's poll after another until the job is done, then its result.
std::string job_result(PrivilegedProbe& probe) {
    test::wait_until([&] { return probe.value("imagine.poll") == 1; }, "the generation job");
    return probe.text("imagine.result");
}

TEST(GenerationE2e, APictureFromACustomEndpointLandsInTheModsAssets) {
    ModelFake fake;
    PrivilegedProbe probe;
    const std::string key = "sk-e2e-openai-6b2f0c9d4e1a";
    EXPECT_EQ(probe.text("key.save_named", {std::string("openai"), key, std::string("pass-e2e-gen")}),
              "OpenAI key saved and unlocked.");
    const std::string base = fake.url("/v1///");
    EXPECT_EQ(probe.text("imagine.set_provider", {"custom:" + base}), "Image provider set to: custom:" + base);

    const auto first = test::read_bytes(test::fixture_source("textures/gradient.png"));
    const auto second = test::read_bytes(test::fixture_source("textures/rgba8.png"));
    fake.script({image_answer(first), image_answer(second)});
    EXPECT_EQ(probe.text("imagine.send", {std::string("generate"), std::string("a cat"), std::string("cat")}), "OK");
    EXPECT_EQ(job_result(probe), "assets/images/cat.png");
    EXPECT_EQ(probe.text("imagine.send", {std::string("generate"), std::string("another cat"), std::string("cat")}), "OK");
    EXPECT_EQ(job_result(probe), "assets/images/cat_2.png");
    EXPECT_EQ(probe.value("imagine.poll"), 0);

    const fs::path images = probe.mods() / "default" / "assets" / "images";
    EXPECT_EQ(test::read_bytes(images / "cat.png"), first);
    EXPECT_EQ(test::read_bytes(images / "cat_2.png"), second);
    EXPECT_EQ(probe.value("llm.preview_count"), 2) << "both pictures went to the agent's previews";

    const json seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u) << seen.dump(2);
    for (const auto& request : seen) {
        EXPECT_EQ(request["path"], "/v1/images/generations");
        EXPECT_FALSE(ModelFake::has_header(request, "authorization")) << request["headers"].dump();
    }
    EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>())["prompt"], "a cat");
    EXPECT_EQ(seen.dump().find(key), std::string::npos);

    // A sound wants the ElevenLabs key, which was never given: refused before any traffic.
    EXPECT_EQ(probe.text("imagine.send", {std::string("sound"), std::string("boom"), std::string("boom")}), "OK");
    EXPECT_EQ(job_result(probe), "Error: No ElevenLabs key. Use /setkey elevenlabs <key> <password>");
    EXPECT_EQ(fake.requests().size(), 2u);

    const auto status = probe.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(probe.log_text().find(key), std::string::npos);
    EXPECT_EQ(probe.stderr_text().find(key), std::string::npos);
}

}  // namespace
}  // namespace quorvane
