#include "agent_tools/generation_job.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent_tools/generation_fake.h"
#include "support/test_support.h"

namespace quorvane::agent_tools {
namespace {

namespace fs = std::filesystem;
using host::ImageProvider;
using host::SfxProvider;
using nlohmann::json;
using testing_fake::GenerationFake;

// A job run on the test's own thread, with every service at the fake.
class GenerationJobTest : public ::testing::Test {
protected:
    fs::path mod() const { return m_dir.path() / "mods" / "cats"; }

    ImagineJob job(std::string kind, std::string prompt, std::string name, std::string key = {}) {
        ImagineJob job;
        job.kind = std::move(kind);
        job.prompt = std::move(prompt);
        job.name = std::move(name);
        job.mod_dir = mod();
        job.image_provider = image;
        job.sfx_provider = sfx;
        job.image_model = image_model;
        if (!key.empty()) job.key = std::make_shared<const agent::SecretText>(std::move(key));
        job.target = m_fake.target();
        job.image_slot = m_image;
        job.result_slot = m_result;
        job.busy = m_busy;
        job.life = m_life;
        return job;
    }
    // The result text the job posted.
    std::string run(ImagineJob j) {
        m_busy->store(true);
        m_life->begin();
        run_imagine_job(std::move(j));
        EXPECT_FALSE(m_busy->load());
        return m_result->take().value_or("<no result>");
    }

    ImageProvider image;
    SfxProvider sfx;
    std::string image_model;
    test::TempDir m_dir;
    GenerationFake m_fake;
    std::shared_ptr<host::ImageSlot> m_image = std::make_shared<host::ImageSlot>();
    std::shared_ptr<host::ResultSlot> m_result = std::make_shared<host::ResultSlot>();
    host::SharedFlag m_busy = host::make_flag();
    std::shared_ptr<host::GenerationLife> m_life = std::make_shared<host::GenerationLife>();
};

TEST(JobKey, IsTheOneKeyTheProviderNeeds) {
    using K = ImageProvider::Kind;
    using S = SfxProvider::Kind;
    struct Case {
        std::string_view kind;
        K image;
        S sfx;
        JobKey key;
    };
    const Case cases[] = {
        {"generate", K::OpenAi, S::ElevenLabs, JobKey::OpenAi},
        {"generate", K::Gemini, S::ElevenLabs, JobKey::Gemini},
        {"generate", K::OpenRouter, S::ElevenLabs, JobKey::OpenRouter},
        {"generate", K::Custom, S::ElevenLabs, JobKey::None},
        {"edit", K::Gemini, S::Custom, JobKey::OpenAi},
        {"edit", K::Custom, S::Custom, JobKey::OpenAi},
        {"sound", K::OpenAi, S::ElevenLabs, JobKey::ElevenLabs},
        {"sound", K::OpenAi, S::OpenRouter, JobKey::OpenRouter},
        {"sound", K::OpenAi, S::Custom, JobKey::None},
        {"Generate", K::OpenAi, S::ElevenLabs, JobKey::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(int(c.image)) + " " + std::to_string(int(c.sfx)));
        EXPECT_EQ(job_key(c.kind, {c.image, {}}, {c.sfx, {}}), c.key);
    }
}

TEST_F(GenerationJobTest, RefusalsComeBeforeAnyTraffic) {
    using K = ImageProvider::Kind;
    using S = SfxProvider::Kind;
    struct Case {
        std::string_view kind;
        K image;
        S sfx;
        std::string key, model;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"Generate", K::Custom, S::ElevenLabs, "", "", "Error: unknown imagine kind: Generate"},
        {"generate", K::OpenAi, S::ElevenLabs, "", "", "Error: No OpenAI key. Use /setkey openai <key> <password>"},
        {"generate", K::Gemini, S::ElevenLabs, "", "", "Error: No Gemini key. Use /setkey gemini <key> <password>"},
        {"generate", K::OpenRouter, S::ElevenLabs, "", "", "Error: No OpenRouter key. Use /setkey openrouter <key> <password>"},
        {"generate", K::OpenRouter, S::ElevenLabs, "sk-or", "",
         "Error: No image model set. Use /model-image <model> first (e.g. black-forest-labs/flux.2-klein-4b)"},
        {"edit", K::Gemini, S::ElevenLabs, "", "", "Error: No OpenAI key. Use /setkey openai <key> <password>"},
        {"sound", K::OpenAi, S::ElevenLabs, "", "", "Error: No ElevenLabs key. Use /setkey elevenlabs <key> <password>"},
        {"sound", K::OpenAi, S::OpenRouter, "", "", "Error: No OpenRouter key. Use /setkey openrouter <key> <password>"},
        {"sound", K::OpenAi, S::OpenRouter, "sk-or", "",
         "Error: OpenRouter does not support sound generation. Use /provider-sfx elevenlabs"},
        {"sound", K::OpenAi, S::Custom, "", "",
         "Error: Custom sound generation is not yet supported. Use /provider-sfx elevenlabs"},
    };
    m_image->set({{1, 2, 3}, 7, 7});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.result);
        image = {c.image, "http://127.0.0.1:1/never"};
        sfx = {c.sfx, "http://127.0.0.1:1/never"};
        image_model = c.model;
        EXPECT_EQ(run(job(std::string(c.kind), "a cat", "cat", c.key)), c.result);
    }
    EXPECT_TRUE(m_fake.fake.requests().empty());
    EXPECT_EQ(m_image->take()->width, 7u) << "the picture slot is left alone";
    EXPECT_FALSE(fs::exists(mod()));
}

TEST(EditOutputStem, KeepsLettersDigitsAndBlanksOfTheFirst60Characters) {
    struct Case {
        std::string instruction, stem;
    };
    const std::vector<Case> cases = {
        {"A Cat, in SPACE!", "a_cat_in_space"},
        {"---", "generated"},
        {"", "generated"},
        {" cat", "_cat"},
        {std::string(100, 'Q'), std::string(40, 'q')},
        {std::string(60, '!') + "cat", "generated"},
        {"Caf\xC3\xA9 no. 9", "caf_no_9"},
        {"\xC3\xA9" + std::string(59, '.') + "x", "generated"},
        {"r\xC3\xA9" + std::string(57, '.') + "x", "rx"},
        {"tab\there", "tabhere"},
        {std::string(39, 'a') + " b", std::string(39, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.instruction));
        EXPECT_EQ(edit_output_stem(c.instruction), c.stem);
    }
}

TEST_F(GenerationJobTest, AnEditReadsItsSourceInsideTheMod) {
    fs::create_directories(mod() / "sprites");
    const std::vector<uint8_t> png = testing_fake::png_bytes();
    {
        std::ofstream out(mod() / "sprites" / "cat.png", std::ios::binary);
        out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    }
    ASSERT_EQ(::mkfifo((mod() / "pipe.png").c_str(), 0600), 0);
    {
        std::ofstream big(mod() / "big.png", std::ios::binary);
    }
    fs::resize_file(mod() / "big.png", max_edit_source_bytes + 1);

    struct Case {
        std::string prompt, result;
    };
    const std::vector<Case> cases = {
        {"/tmp/cat.png",
         "Error: absolute paths not allowed. All file paths must be relative to the mod root. Try using just the "
         "relative path, e.g. \"cat.png\"."},
        {"../cat.png", "Error: '..' not allowed in paths: ../cat.png"},
        {"sprites", "Error: File not found: sprites"},
        {"sprites/dog.png", "Error: File not found: sprites/dog.png"},
        {"pipe.png", "Error: File not found: pipe.png"},
        {"big.png", "Error: big.png is 67108865 bytes; the limit is 67108864"},
        // Neither the refusal nor any other answer names the mod's absolute folder.
        {"out/cat.png", "Error: path escapes mods directory: out/cat.png"},
    };
    fs::create_directory_symlink(m_dir.path(), mod() / "out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        EXPECT_EQ(run(job("edit", c.prompt, "Make it Blue", "sk-openai")), c.result);
    }
    EXPECT_TRUE(m_fake.fake.requests().empty());

    m_fake.fake.script({GenerationFake::image_answer("data", "b64_json", png)});
    EXPECT_EQ(run(job("edit", "sprites/cat.png", "Make it Blue", "sk-openai")), "assets/images/make_it_blue.png");
    const auto seen = m_fake.fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/v1/images/edits");
    EXPECT_NE(testing_fake::body_of(seen[0]).find(testing_fake::text_of(png)), std::string::npos);
    EXPECT_NE(testing_fake::body_of(seen[0]).find("\r\n\r\nMake it Blue\r\n"), std::string::npos);
    auto preview = m_image->take();
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->width, 4u);
}

// A source that cannot be read answers with the system's message alone, not the absolute path
// of the file it could not open.
TEST_F(GenerationJobTest, AnUnreadableEditSourceAnswersTheSystemsMessage) {
    fs::create_directories(mod());
    test::write_text(mod() / "cat.png", testing_fake::text_of(testing_fake::png_bytes()));
    ASSERT_EQ(::chmod((mod() / "cat.png").c_str(), 0), 0);
    std::string result;
    if (::geteuid() != 0) {
        result = run(job("edit", "cat.png", "Make it Blue", "sk-openai"));
    } else {
        // Root reads any file, so the job runs in a child that gave up root and passes its
        // answer back through a pipe.
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            const std::string answer = run(job("edit", "cat.png", "Make it Blue", "sk-openai"));
            const ssize_t n = ::write(pipe_fds[1], answer.data(), answer.size());
            ::_exit(n == ssize_t(answer.size()) ? 0 : 2);
        }
        ::close(pipe_fds[1]);
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, size_t(n));
        ::close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "3: could not drop root";
    }
    EXPECT_EQ(result, "Error: Permission denied");
    EXPECT_TRUE(m_fake.fake.requests().empty());
}

TEST_F(GenerationJobTest, OnlyAPngTheLimitsAcceptBecomesAPreview) {
    image = {ImageProvider::Kind::Custom, m_fake.origin() + "/v1"};
    struct Case {
        std::string_view label;
        std::vector<uint8_t> bytes;
        bool preview;
    };
    const std::vector<Case> cases = {
        {"a PNG", testing_fake::png_bytes(), true},
        {"a JPEG", testing_fake::jpeg_bytes(), false},
        {"a PNG header claiming 9000x9000", test::read_bytes(test::fixture_source("agent_tools/claims_9000px.png")), false},
        {"a PNG signature alone", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, false},
    };
    int saved = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        m_fake.fake.script({GenerationFake::image_answer("data", "b64_json", c.bytes)});
        const std::string expected = ++saved == 1 ? "assets/images/cat.png" : "assets/images/cat_" + std::to_string(saved) + ".png";
        EXPECT_EQ(run(job("generate", "a cat", "cat")), expected);
        EXPECT_EQ(test::read_bytes(mod() / expected), c.bytes) << "saved all the same";
        auto preview = m_image->take();
        ASSERT_EQ(preview.has_value(), c.preview);
        if (!preview) continue;
        EXPECT_EQ(preview->png, c.bytes);
        EXPECT_EQ(preview->width, 4u);
        EXPECT_EQ(preview->height, 4u);
    }
    for (const auto& seen : m_fake.fake.requests()) EXPECT_FALSE(testing_fake::header(seen, "Authorization"));
}

TEST_F(GenerationJobTest, ASoundLeavesNoPicture) {
    m_fake.fake.script({GenerationFake::text_answer("ID3 sound")});
    EXPECT_EQ(run(job("sound", "a big boom", "boom", "xi-key")), "assets/sounds/boom.mp3");
    EXPECT_FALSE(m_image->get().has_value());
    EXPECT_EQ(testing_fake::header(m_fake.fake.requests().back(), "xi-api-key"), "xi-key");
}

// A service that answers with a redirect to another host gets the job's only request: the key
// never reaches the host the answer names, and the job ends in an error.
TEST_F(GenerationJobTest, ARedirectIsNotFollowedWithTheKey) {
    using K = ImageProvider::Kind;
    using S = SfxProvider::Kind;
    fs::create_directories(mod());
    const std::vector<uint8_t> png = testing_fake::png_bytes();
    test::write_text(mod() / "cat.png", testing_fake::text_of(png));
    struct Case {
        std::string_view kind;
        K image;
        S sfx;
        std::string model;
        std::string_view key_header;
    };
    const Case cases[] = {
        {"generate", K::OpenAi, S::ElevenLabs, "", "Authorization"},
        {"generate", K::Gemini, S::ElevenLabs, "", "x-goog-api-key"},
        {"generate", K::OpenRouter, S::ElevenLabs, "flux", "Authorization"},
        {"edit", K::Gemini, S::ElevenLabs, "", "Authorization"},
        {"sound", K::OpenAi, S::ElevenLabs, "", "xi-api-key"},
    };
    GenerationFake elsewhere;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::string(c.key_header));
        image = {c.image, {}};
        sfx = {c.sfx, {}};
        image_model = c.model;
        const size_t before = m_fake.fake.requests().size();
        m_fake.fake.script({{{"status", 307},
                             {"headers", {{"Location", elsewhere.origin() + "/v1/landed"}}},
                             {"body", {{"json", json::object()}}}}});
        elsewhere.fake.script({GenerationFake::image_answer("data", "b64_json", png)});
        const std::string result = run(job(std::string(c.kind), c.kind == "edit" ? "cat.png" : "a cat", "cat", "sk-job-secret"));
        EXPECT_TRUE(result.starts_with("Error: ")) << result;
        const json asked = m_fake.fake.requests();
        ASSERT_EQ(asked.size(), before + 1);
        EXPECT_TRUE(testing_fake::header(asked.back(), c.key_header).value_or("").ends_with("sk-job-secret"));
        EXPECT_TRUE(elsewhere.fake.requests().empty()) << elsewhere.fake.requests().dump();
    }
}

TEST_F(GenerationJobTest, AFailedRequestIsItsOneLineMessage) {
    image = {ImageProvider::Kind::Custom, m_fake.origin() + "/v1"};
    m_fake.fake.script({GenerationFake::text_answer("overloaded", 503)});
    EXPECT_EQ(run(job("generate", "a cat", "cat")), "Error: Custom endpoint 503 Service Unavailable: overloaded");
}

TEST_F(GenerationJobTest, AStoppedJobPostsNothingAndEnds) {
    image = {ImageProvider::Kind::Custom, m_fake.origin() + "/v1"};
    m_fake.fake.script({test::ModelFake::held(GenerationFake::image_answer("data", "b64_json", testing_fake::png_bytes()), "go")});
    m_busy->store(true);
    m_life->begin();
    std::thread worker([j = job("generate", "a cat", "cat")]() mutable { run_imagine_job(std::move(j)); });
    ASSERT_TRUE(test::wait_until([&] { return !m_fake.fake.requests().empty(); }, "the job's request"));
    EXPECT_TRUE(m_life->stop_and_wait(std::chrono::seconds(60))) << "the stop flag ends the transfer";
    worker.join();
    m_fake.fake.release("go");
    EXPECT_FALSE(m_result->get().has_value());
    EXPECT_FALSE(m_image->get().has_value());
    EXPECT_TRUE(m_busy->load());
}

}  // namespace
}  // namespace quorvane::agent_tools
