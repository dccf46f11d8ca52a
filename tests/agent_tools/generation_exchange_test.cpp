#include "agent_tools/generation_exchange.h"

#include "agent_tools/generation_fake.h"
#include "support/test_support.h"

namespace quorvane::agent_tools {
namespace {

using testing_fake::json;

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(ShownUrl, DropsTheQueryTheFragmentAndTheUserInfo) {
    struct Case {
        std::string_view url, shown;
    };
    const Case cases[] = {
        {"https://api.example/v1/images/generations", "https://api.example/v1/images/generations"},
        {"https://api.example/v1/x?key=secret", "https://api.example/v1/x"},
        {"https://me:secret@api.example:8443/v1#frag", "https://api.example:8443/v1"},
        {"https://me@api.example?x=a@b", "https://api.example"},
        {"http://host/a@b/c", "http://host/a@b/c"},
        {"ftp://x/images/generations", "ftp://x/images/generations"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(shown_url(c.url), c.shown);
    }
}

TEST(StatusText, NamesTheStandardPhraseOrSaysItHasNone) {
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
    EXPECT_EQ(status_text(429), "429 Too Many Requests");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(AnswerDetail, IsTheMessageAtItsPlaceOrTheWholeBody) {
    struct Case {
        std::string_view body, pointer, detail;
        bool complete = true;
    };
    const Case cases[] = {
        {R"({"error":{"message":"bad key"}})", "/error/message", "bad key"},
        {R"({"error":{"message":7}})", "/error/message", R"({"error":{"message":7}})"},
        {R"({"error":[{"message":"x"}]})", "/error/message", R"({"error":[{"message":"x"}]})"},
        {R"({"detail":{"message":"text too long"}})", "/detail/message", "text too long"},
        {R"({"error":{"message":"nope"}})", "/detail/message", R"({"error":{"message":"nope"}})"},
        {"plain words", "/error/message", "plain words"},
        {"bad \xFF byte", "/error/message", "bad \xEF\xBF\xBD byte"},
        {"half", "/error/message", "", false},
    };
    const std::string long_text = std::string(max_answer_detail_bytes - 1, 'x') + "\xC3\xA9 and more";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ServiceAnswer answer{500, {c.body.begin(), c.body.end()}, c.complete};
        EXPECT_EQ(answer_detail(answer, c.pointer), c.detail);
    }
    const ServiceAnswer long_answer{500, {long_text.begin(), long_text.end()}};
    EXPECT_EQ(answer_detail(long_answer, "/error/message"), std::string(max_answer_detail_bytes - 1, 'x'))
        << "cut before a character that would not fit";
}

TEST(JsonBody, IsCompactWithSortedKeys) {
    const json body = {{"prompt", "a \"cat\""}, {"n", 1}, {"model", "m"}, {"prompt_influence", 0.3}};
    EXPECT_EQ(testing_fake::text_of(json_body(body)), R"({"model":"m","n":1,"prompt":"a \"cat\"","prompt_influence":0.3})");
    EXPECT_EQ(testing_fake::text_of(json_body({{"text", std::string("a\xFFz")}})), "{\"text\":\"a\xEF\xBF\xBDz\"}");
}

TEST(MultipartForm, FramesEachPartInOrderBetweenFreshBoundaries) {
    MultipartForm form;
    form.add_text("model", "gpt-image-1");
    form.add_text("prompt", "two\r\nlines");
    form.add_file("image", "input.png", "image/png", bytes_of(std::string_view("\x89PNG\0\r\n", 7)));
    auto first = form.encode();
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(first->content_type.starts_with(prefix));
    const std::string boundary = first->content_type.substr(prefix.size());
    ASSERT_EQ(boundary.size(), 32u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string expected = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ngpt-image-1\r\n"
                                 "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\ntwo\r\nlines\r\n"
                                 "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"input.png\"\r\n"
                                 "Content-Type: image/png\r\n\r\n" + std::string("\x89PNG\0\r\n", 7) + "\r\n"
                                 "--" + boundary + "--\r\n";
    EXPECT_EQ(testing_fake::text_of(first->body), expected);
    auto second = form.encode();
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->content_type, first->content_type) << "each form draws its own boundary";
}

TEST(MultipartForm, QuotesWhatWouldEndAParameter) {
    MultipartForm form;
    form.add_file("a\"b", "x\r\n.png", "image/png", {});
    auto encoded = form.encode();
    ASSERT_TRUE(encoded.ok());
    EXPECT_NE(testing_fake::text_of(encoded->body).find("name=\"a%22b\"; filename=\"x%0D%0A.png\""), std::string::npos);
}

TEST(PostToService, AClientThatCouldNotBeSetUpSendsNothing) {
    testing_fake::GenerationFake fake;
    ExchangeSetup setup;
    setup.client_error = "SSL_CERT_FILE contains no certificates";
    auto answer = post_to_service(setup, {host::HttpMethod::Post, fake.origin() + "/v1/x?k=1", {}, {}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().to_string(), "error sending request for url (" + fake.origin() + "/v1/x)");
    EXPECT_TRUE(fake.fake.requests().empty());
}

TEST(PostToService, ARedirectIsAnAnswerNotFollowed) {
    testing_fake::GenerationFake fake;
    fake.fake.script({{{"status", 307}, {"headers", {{"Location", fake.origin() + "/elsewhere"}}}, {"body", {{"json", json::object()}}}}});
    host::HttpHeaders headers;
    headers.emplace_back("xi-api-key", "secret");
    auto answer = post_to_service({}, {host::HttpMethod::Post, fake.origin() + "/v1/x", std::move(headers), {'{', '}'}});
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_EQ(answer->status, 307);
    EXPECT_EQ(fake.fake.requests().size(), 1u);
}

}  // namespace
}  // namespace quorvane::agent_tools
