#include "agent_tools/curl_tool.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/scripted_turn.h"
#include "host/http_test_server.h"

namespace quorvane::agent_tools {
namespace {

using namespace agent::scripted;

class CurlToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = make_state(m_dir.path(), custom_provider());
        m_state->active_target = {agent::TargetKind::Mod, "pong"};
        // Generous: a 17 MiB body must arrive whole on a busy machine. The stall test sets its own.
        m_settings.curl_timeout = std::chrono::seconds(60);
    }
    std::string run(const json& args) {
        return execute_tool(*m_state, "curl", args, m_state->mods_dir, m_settings).text;
    }
    std::string get(std::string_view path) { return run({{"url", m_server.url(path)}}); }
    // What /echo reported of the request, from the tool's answer.
    static json echoed(const std::string& answer) {
        EXPECT_TRUE(answer.starts_with("HTTP 200\n")) << answer;
        return json::parse(answer.substr(answer.find('\n') + 1), nullptr, false);
    }

    test::TempDir m_dir;
    std::unique_ptr<agent::AgentState> m_state;
    ToolSettings m_settings;
    test::TestServer m_server{"agent_tools/curl_server.py"};
};

TEST_F(CurlToolTest, MethodsAreUpperCasedInFullAndCheckedAfterTheUrl) {
    struct Case {
        json args;
        std::string method;  // what the server saw; empty: the call's own answer instead
        std::string answer;
    };
    const std::string echo = m_server.url("/echo");
    const Case cases[] = {
        {{{"url", echo}}, "GET", ""},
        {{{"url", echo}, {"method", "post"}}, "POST", ""},
        {{{"url", echo}, {"method", "po\xef\xac\x86"}}, "POST", ""},  // "poﬆ": the ligature is "ST"
        {{{"url", echo}, {"method", "Put"}}, "PUT", ""},
        {{{"url", echo}, {"method", "delete"}}, "DELETE", ""},
        {{{"url", echo}, {"method", "patch"}}, "PATCH", ""},
        {{{"url", echo}, {"method", 7}}, "GET", ""},
        {{{"url", echo}, {"method", "options"}}, "", "Error: unsupported method 'OPTIONS'"},
        {{{"url", echo}, {"method", ""}}, "", "Error: unsupported method ''"},
        {{{"method", "brew"}}, "", "Error: curl requires 'url'"},
        {{{"url", ""}, {"method", "post"}}, "", "Error: curl requires 'url'"},
        {{{"url", 42}}, "", "Error: curl requires 'url'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const std::string answer = run(c.args);
        if (c.method.empty()) {
            EXPECT_EQ(answer, c.answer);
        } else {
            EXPECT_EQ(echoed(answer).value("method", ""), c.method);
        }
    }
    const std::string head = run({{"url", m_server.url("/text/10")}, {"method", "head"}});
    EXPECT_EQ(head, "HTTP 200\n");
}

TEST_F(CurlToolTest, BodiesAreDecodedAndCutOnACharacter) {
    EXPECT_EQ(get("/text/8192"), "HTTP 200\n" + std::string(8192, 'a'));
    EXPECT_EQ(get("/text/8193"), "HTTP 200\n" + std::string(8192, 'a') + "\n[truncated; 8193 bytes total]");
    EXPECT_EQ(get("/mark"), "HTTP 200\n" + std::string(8191, 'a') + "\n[truncated; 8195 bytes total]");
    EXPECT_EQ(get("/nowhere"), "HTTP 404\nno such page: /nowhere");
    EXPECT_EQ(get("/latin1"), "HTTP 200\ncaf\xc3\xa9");
    EXPECT_EQ(get("/unknown"), "HTTP 200\ncaf\xc3\xa9 \xef\xbf\xbd");
    EXPECT_EQ(get("/bytes/17825792"), "Error: body: response body exceeds 16777216 bytes");
}

TEST_F(CurlToolTest, SendsOnlyTheModelsHeadersAndBody) {
    m_state->anthropic_key = "sk-ant-very-secret";
    m_state->openai_key = "sk-openai-very-secret";
    m_state->openrouter_key = "sk-or-very-secret";
    m_state->gemini_key = "gemini-very-secret";
    const json seen = echoed(run({{"url", m_server.url("/echo")},
                                  {"method", "POST"},
                                  {"headers", {{"X-Trace", "abc"}, {"x-trace", "def"}, {"X-Count", 3}}},
                                  {"body", "{\"a\":1}"}}));
    EXPECT_EQ(seen.value("body", ""), "{\"a\":1}");
    std::vector<std::string> names;
    for (const auto& pair : seen["headers"]) {
        const std::string name = pair[0].get<std::string>();
        const std::string value = pair[1].get<std::string>();
        names.push_back(name);
        EXPECT_EQ(value.find("very-secret"), std::string::npos) << name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Length", "Host", "X-Trace", "x-trace"}));

    const json no_body = echoed(run({{"url", m_server.url("/echo")}, {"method", "POST"}, {"body", {{"a", 1}}}}));
    EXPECT_EQ(no_body.value("body", "x"), "");
}

TEST_F(CurlToolTest, RefusesWhatTheClientRefuses) {
    const std::string bad_value =
        run({{"url", m_server.url("/echo")}, {"headers", {{"X-Ok", "1"}, {"X-Split", "a\nInjected: yes"}}}});
    EXPECT_EQ(bad_value, "Error: send: invalid header 'X-Split'");
    EXPECT_EQ(run({{"url", "file:///etc/passwd"}}), "Error: send: only http and https URLs are allowed");
    EXPECT_EQ(run({{"url", "ftp://127.0.0.1/x"}}), "Error: send: only http and https URLs are allowed");
    const std::string to_file = run({{"url", m_server.url("/to?url=file:///etc/passwd")}});
    EXPECT_TRUE(to_file.starts_with("Error: send: ")) << to_file;
    EXPECT_EQ(to_file.find("root:"), std::string::npos);
}

TEST_F(CurlToolTest, NeverFollowsHttpsDownToHttp) {
    const auto certs = test::make_test_certificates(m_dir.path() / "certs");
    test::TestServer secure("agent_tools/curl_server.py", {certs.cert.string(), certs.key.string()});
    m_state->http_client = host::HttpClient::create(std::vector<std::string>{test::read_text(certs.ca)});
    const std::string direct = run({{"url", secure.tls_url("/text/3")}});
    EXPECT_EQ(direct, "HTTP 200\naaa");
    const std::string down = run({{"url", secure.tls_url("/to?url=" + secure.url("/echo"))}});
    EXPECT_TRUE(down.starts_with("Error: send: ")) << down;
    EXPECT_TRUE(secure.wait_for_line("seen GET /to?url=" + secure.url("/echo")));
}

// The call's headers go only to the origin they were given for: a 307 to another port, or to
// another host on the same port (the same server under another name), is followed with the
// method and body and none of the headers; one to the same origin keeps them.
TEST_F(CurlToolTest, ARedirectToAnotherOriginCarriesNoneOfTheCallsHeaders) {
    test::TestServer other{"agent_tools/curl_server.py"};
    std::string same_port = m_server.url("/echo");
    same_port.replace(same_port.find("127.0.0.1"), 9, "localhost");
    const json headers = {{"X-Auth-Token", "tok-secret"}, {"Private-Token", "pt-secret"}, {"X-Trace", "abc"}};
    struct Case {
        std::string name;
        std::string to;
        bool keeps;
    };
    const Case cases[] = {
        {"another port", other.url("/echo"), false},
        {"another host on the same port", same_port, false},
        {"the same origin", m_server.url("/echo"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json seen = echoed(run({{"url", m_server.url("/to307?url=" + c.to)},
                                      {"method", "POST"},
                                      {"headers", headers},
                                      {"body", "{\"a\":1}"}}));
        EXPECT_EQ(seen.value("method", ""), "POST");
        EXPECT_EQ(seen.value("body", ""), "{\"a\":1}");
        std::vector<std::string> given;
        for (const auto& pair : seen["headers"]) {
            const std::string name = pair[0].get<std::string>();
            if (headers.contains(name)) given.push_back(name);
            if (!c.keeps) {
                EXPECT_EQ(pair[1].get<std::string>().find("secret"), std::string::npos) << name;
            }
        }
        EXPECT_EQ(given.size(), c.keeps ? 3u : 0u);
    }
}

TEST_F(CurlToolTest, AStalledServerTimesOut) {
    m_settings.curl_timeout = std::chrono::milliseconds(2'000);
    const std::string answer = get("/silent");
    EXPECT_TRUE(answer.starts_with("Error: ")) << answer;
    EXPECT_NE(answer.find("imeout"), std::string::npos) << answer;
}

TEST_F(CurlToolTest, LoopbackBypassesTheEnvironmentsProxy) {
    // A port nothing listens on: bound, then closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    const std::string answer = get("/text/2");
    ::unsetenv("http_proxy");
    ::unsetenv("HTTPS_PROXY");
    EXPECT_EQ(answer, "HTTP 200\naa");
}

TEST_F(CurlToolTest, AClientThatFailedToBuildAnswersItsError) {
    m_state->http_client = Error("HTTP client initialization failed: a root certificate does not parse");
    EXPECT_EQ(get("/text/1"), "Error: HTTP client initialization failed: a root certificate does not parse");
}

TEST(UpperCaseMethod, MapsInFull) {
    EXPECT_EQ(upper_case_method("po\xef\xac\x86"), "POST");
    EXPECT_EQ(upper_case_method("stra\xc3\x9f" "e"), "STRASSE");
    EXPECT_EQ(upper_case_method("get"), "GET");
}

}  // namespace
}  // namespace quorvane::agent_tools
