#include "agent_tools/image_requests.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <functional>

#include "agent_tools/generation_fake.h"
#include "support/test_support.h"

namespace quorvane::agent_tools {
namespace {

namespace fs = std::filesystem;
using testing_fake::GenerationFake;
using testing_fake::json;

constexpr std::string_view key = "sk-test-0123456789abcdef";

// One of the five requests, called with fixed arguments ("a cat" into "cat").
using Call = std::function<Result<SavedAsset>(const GenerationTarget&, const fs::path& mod)>;

Call openai() {
    return [](const GenerationTarget& t, const fs::path& mod) { return openai_generate_image(t, key, "a cat", "cat", mod); };
}
Call imagen() {
    return [](const GenerationTarget& t, const fs::path& mod) { return imagen_generate_image(t, key, "a cat", "cat", mod); };
}
Call openrouter(std::string model = "m/flux") {
    return [model](const GenerationTarget& t, const fs::path& mod) {
        return openrouter_generate_image(t, key, model, "a cat", "cat", mod);
    };
}
// The custom endpoint at the fake, its base written as `base` after the origin.
Call custom(std::string base = "/v1", std::string model = "") {
    return [base, model](const GenerationTarget& t, const fs::path& mod) {
        return custom_generate_image(t, t.hosts.openai + base, model, "a cat", "cat", mod);
    };
}
Call edit(std::vector<uint8_t> source) {
    return [source](const GenerationTarget& t, const fs::path& mod) {
        return openai_edit_image(t, key, "make it \"blue\"\r\nnow", source, "make_it_blue", mod);
    };
}

class ImageRequestsTest : public ::testing::Test {
protected:
    fs::path mod() const { return m_dir.path() / "mods" / "cats"; }
    std::string result_text(const Call& call) {
        auto done = call(m_fake.target(), mod());
        return done ? "saved " + done->path : done.error().to_string();
    }

    test::TempDir m_dir;
    GenerationFake m_fake;
};

TEST_F(ImageRequestsTest, SendsEachBodyAndHeaderAsTheServiceExpects) {
    const std::vector<uint8_t> png = testing_fake::png_bytes();
    struct Case {
        std::string_view label;
        Call call;
        std::string_view list, member;
        std::string path;
        std::string body;  // empty: the multipart form, checked below
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::string_view> absent;
        std::string saved;
    };
    const std::string bearer = "Bearer " + std::string(key);
    const std::string json_type = "application/json";
    const std::vector<Case> cases = {
        {"openai", openai(), "data", "b64_json", "/v1/images/generations",
         R"({"model":"gpt-image-1","n":1,"output_format":"png","prompt":"a cat","quality":"auto","size":"1024x1024"})",
         {{"Authorization", bearer}, {"Content-Type", json_type}}, {"x-goog-api-key", "HTTP-Referer"}, "assets/images/cat.png"},
        {"imagen", imagen(), "predictions", "bytesBase64Encoded", "/v1beta/models/imagen-3.0-generate-002:predict",
         R"({"instances":[{"prompt":"a cat"}],"parameters":{"aspectRatio":"1:1","sampleCount":1}})",
         {{"x-goog-api-key", std::string(key)}, {"Content-Type", json_type}}, {"Authorization"}, "assets/images/cat_2.png"},
        {"openrouter", openrouter(), "data", "b64_json", "/api/v1/images/generations",
         R"({"model":"m/flux","n":1,"prompt":"a cat","response_format":"b64_json","size":"1024x1024"})",
         {{"Authorization", bearer}, {"HTTP-Referer", std::string(testing_fake::referer)}, {"X-Title", "Quorvane"},
          {"Content-Type", json_type}},
         {}, "assets/images/cat_3.png"},
        {"custom", custom(), "data", "b64_json", "/v1/images/generations",
         R"({"model":"default","n":1,"prompt":"a cat","response_format":"b64_json","size":"1024x1024"})",
         {{"Content-Type", json_type}}, {"Authorization", "x-goog-api-key", "xi-api-key"}, "assets/images/cat_4.png"},
        {"custom with a model", custom("/v1", "sdxl"), "data", "b64_json", "/v1/images/generations",
         R"({"model":"sdxl","n":1,"prompt":"a cat","response_format":"b64_json","size":"1024x1024"})",
         {{"Content-Type", json_type}}, {"Authorization"}, "assets/images/cat_5.png"},
        {"edit", edit(testing_fake::jpeg_bytes()), "data", "b64_json", "/v1/images/edits", "",
         {{"Authorization", bearer}}, {}, "assets/images/make_it_blue.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        m_fake.fake.script({GenerationFake::image_answer(c.list, c.member, png)});
        EXPECT_EQ(result_text(c.call), "saved " + c.saved);
        EXPECT_EQ(test::read_bytes(mod() / c.saved), png);

        const json seen = m_fake.fake.requests().back();
        EXPECT_EQ(seen["method"], "POST");
        EXPECT_EQ(seen["path"], c.path);
        for (const auto& [name, value] : c.headers) EXPECT_EQ(testing_fake::header(seen, name), value) << name;
        for (const auto name : c.absent) EXPECT_FALSE(testing_fake::header(seen, name)) << name;
        if (!c.body.empty()) {
            EXPECT_EQ(testing_fake::body_of(seen), c.body);
            continue;
        }
        const std::string type = testing_fake::header(seen, "Content-Type").value_or("");
        const std::string prefix = "multipart/form-data; boundary=";
        ASSERT_TRUE(type.starts_with(prefix)) << type;
        const std::string boundary = type.substr(prefix.size());
        EXPECT_EQ(boundary.size(), 32u);
        EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
        auto field = [&](std::string_view name, std::string_view value) {
            return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
                   std::string(value) + "\r\n";
        };
        const std::string expected = field("model", "gpt-image-1") + field("prompt", "make it \"blue\"\r\nnow") +
                                     field("size", "1024x1024") + field("response_format", "b64_json") + "--" + boundary +
                                     "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"input.png\"\r\n"
                                     "Content-Type: image/png\r\n\r\n" +
                                     testing_fake::text_of(testing_fake::jpeg_bytes()) + "\r\n--" + boundary + "--\r\n";
        EXPECT_EQ(testing_fake::body_of(seen), expected);
    }
}

TEST_F(ImageRequestsTest, FailuresReadAsTheShellShowsThem) {
    const std::string generations = m_fake.origin() + "/v1/images/generations";
    const json image_list = {{"data", json::array({{{"b64_json", "QUJD"}}})}};
    auto image_text = [](std::string encoded) { return GenerationFake::answer({{"data", json::array({{{"b64_json", encoded}}})}}); };
    struct Case {
        std::string_view label;
        Call call;
        json reply;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a refused key", openai(), GenerationFake::answer({{"error", {{"message", "bad key"}}}}, 401),
         "OpenAI 401 Unauthorized: bad key"},
        {"a plain failure", custom(), GenerationFake::text_answer("it broke", 500),
         "Custom endpoint 500 Internal Server Error: it broke"},
        {"JSON without a message", openrouter(), GenerationFake::answer({{"error", "slow down"}}, 429),
         R"(OpenRouter 429 Too Many Requests (model: m/flux): {"error":"slow down"})"},
        {"an unknown status", imagen(), GenerationFake::text_answer("odd", 599), "Gemini Imagen 599 <unknown status code>: odd"},
        {"a failure whose body is cut", openai(),
         {{"status", 500}, {"framing", "length"}, {"parts", {{{"data", "half"}}}}, {"drop", true}},
         "OpenAI 500 Internal Server Error: "},
        {"an empty list", openai(), GenerationFake::answer({{"data", json::array()}}), "No b64_json in OpenAI response"},
        {"another member", imagen(), GenerationFake::answer({{"predictions", json::array({{{"x", 1}}})}}),
         "No bytesBase64Encoded in Imagen response"},
        {"a number for the image", openrouter(), GenerationFake::answer({{"data", json::array({{{"b64_json", 5}}})}}),
         "No b64_json in OpenRouter response"},
        {"no list", custom(), GenerationFake::answer(json::object()), "No b64_json in custom endpoint response"},
        {"a success that is not JSON", custom(), GenerationFake::text_answer("<html>"),
         "error decoding response body for url (" + generations + ")"},
        {"a stray symbol", openai(), image_text("QUJ!"), "Invalid symbol 33, offset 3."},
        {"no padding", openai(), image_text("QQ"), "Invalid padding"},
        {"a lone symbol", openai(), image_text("QUJDR"), "Invalid input length: 5"},
        {"stray bits", openai(), image_text("QR=="), "Invalid last symbol 82, offset 1."},
        {"an answer past the cap", custom(),
         {{"status", 200}, {"body", {{"repeat", "A"}, {"count", max_generation_answer_bytes + 1}}}},
         "request or response body error for url (" + generations + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        m_fake.fake.script({c.reply});
        EXPECT_EQ(result_text(c.call), c.message);
    }
    EXPECT_FALSE(fs::exists(mod() / "assets" / "images" / "cat.png")) << "nothing failed after saving";
}

TEST_F(ImageRequestsTest, ACustomBaseLosesEveryTrailingSlash) {
    const std::vector<uint8_t> png = testing_fake::png_bytes();
    for (const std::string base : {"/v1///", "/v1"}) {
        SCOPED_TRACE(base);
        m_fake.fake.script({GenerationFake::image_answer("data", "b64_json", png)});
        auto done = custom(base)(m_fake.target(), mod());
        ASSERT_TRUE(done.ok()) << done.error().to_string();
        const json seen = m_fake.fake.requests().back();
        EXPECT_EQ(seen["path"], "/v1/images/generations");
        EXPECT_FALSE(testing_fake::header(seen, "Authorization"));
    }
}

TEST_F(ImageRequestsTest, OpenRouterWithoutAModelSendsNothing) {
    EXPECT_EQ(result_text(openrouter("")),
              "No image model set. Use /model-image <model> first (e.g. black-forest-labs/flux.2-klein-4b)");
    EXPECT_TRUE(m_fake.fake.requests().empty());
}

// A port nothing listens on: bound, read and closed again.
uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(ImageRequestsTest, AServiceOutOfReachNamesTheUrlWithoutQueryOrUserInfo) {
    const std::string port = std::to_string(closed_port());
    struct Case {
        std::string base, message;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + port + "/v1", "error sending request for url (http://127.0.0.1:" + port + "/v1/images/generations)"},
        {"http://user:secret@127.0.0.1:" + port + "/v1?token=abc", "error sending request for url (http://127.0.0.1:" + port + "/v1)"},
        {"ftp://x", "builder error for url (ftp://x/images/generations)"},
        {"not a url", "builder error for url (not a url/images/generations)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto done = custom_generate_image(m_fake.target(), c.base, "", "a cat", "cat", mod());
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().to_string(), c.message);
    }
    EXPECT_TRUE(m_fake.fake.requests().empty());
}

TEST_F(ImageRequestsTest, AKeyThatCannotBeAHeaderIsRefusedUnsentAndUnshown) {
    const std::string bad_key = "sk-line\r\nX-Injected: 1";
    auto done = openai_generate_image(m_fake.target(), bad_key, "a cat", "cat", mod());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().to_string(), "builder error for url (" + m_fake.origin() + "/v1/images/generations)");
    EXPECT_TRUE(m_fake.fake.requests().empty());
}

TEST_F(ImageRequestsTest, AFailedSaveIsTheRequestsSaveFailure) {
    // The mod's assets is a file, so no folder can be made under it.
    fs::create_directories(mod());
    test::write_text(mod() / "assets", "not a folder");
    const std::vector<uint8_t> png = testing_fake::png_bytes();
    m_fake.fake.script({GenerationFake::image_answer("data", "b64_json", png)});
    EXPECT_EQ(result_text(openai()), "Failed to save image");
    m_fake.fake.script({GenerationFake::image_answer("data", "b64_json", png)});
    EXPECT_EQ(result_text(edit(png)), "Failed to save edited image");
}

}  // namespace
}  // namespace quorvane::agent_tools
