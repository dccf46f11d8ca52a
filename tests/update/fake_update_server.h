#pragma once
// The fake update server (tests/fixtures/update/update_server.py) over a folder of its own, with
// a CA made for the test: the manifest and packages a channel would serve, and the requests that
// reached it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "host/http_client.h"
#include "host/http_test_server.h"
#include "test_support.h"

namespace quorvane::test {

// Sets (or, with no value, removes) environment variables for its lifetime, then puts back what
// was there.
class EnvScope {
public:
    EnvScope() = default;
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;
    ~EnvScope() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

class FakeUpdateServer {
public:
    explicit FakeUpdateServer(const std::filesystem::path& dir)
        : m_folder(made_folder(dir / "site")), m_certs(make_test_certificates(dir / "certs")),
          m_server("update/update_server.py", {m_certs.cert.string(), m_certs.key.string(), m_folder.string()}) {
        const std::optional<std::string> other = m_server.next_line();
        if (!other || other->rfind("other ", 0) != 0) ADD_FAILURE() << "the fake update server named no other origin";
        else m_other_origin = "https://127.0.0.1:" + other->substr(6);
    }

    // Files served under /downloads/; "@BASE@" in them becomes the downloads folder's address.
    const std::filesystem::path& folder() const { return m_folder; }
    // What SSL_CERT_FILE names for the client to trust the server.
    const std::filesystem::path& ca() const { return m_certs.ca; }
    // "https://127.0.0.1:<port>", optionally with a route prefix ("/hang").
    std::string origin(std::string_view route = "") const {
        std::string url = m_server.tls_url("");
        return url + std::string(route);
    }
    std::string http_origin() const { return m_server.url(""); }
    // A second https origin of the same server, whose request lines read "other GET …".
    const std::string& other_origin() const { return m_other_origin; }

    // A manifest offering `name` / `code` with one linux package, `Quorvane-<name>-linux.zip`.
    void write_manifest(std::string_view name, uint32_t code) {
        write_text(m_folder / "manifest.json",
                   "{\"version_name\": \"" + std::string(name) + "\", \"version_code\": " + std::to_string(code) +
                       ", \"downloads\": [{\"platform\": \"linux\", \"url\": \"@BASE@Quorvane-" + std::string(name) +
                       "-linux.zip\", \"sha256\": \"" + std::string(64, 'a') + "\", \"bytes\": 1000}]}\n");
    }

    // The lines the server printed so far (request lines "<scheme> GET <path> <agent>" and the
    // routes' own), up to a marker request this call sends itself and waits for.
    std::vector<std::string> lines_so_far() {
        const std::string marker = "/marker/" + std::to_string(++m_markers);
        auto client = host::HttpClient::create(std::vector<std::string>{read_text(m_certs.ca)});
        EXPECT_TRUE(client.ok());
        if (client.ok()) {
            host::HttpRequest request;
            request.url = origin(marker);
            (void)(*client)->send(request, {.max_body_bytes = 4096, .timeout = std::chrono::seconds(30)});
        }
        std::vector<std::string> lines;
        while (auto line = m_server.next_line()) {
            if (line->rfind("https GET " + marker + " ", 0) == 0) return lines;
            lines.push_back(*line);
        }
        ADD_FAILURE() << "the fake update server never printed the marker " << marker;
        return lines;
    }
    // Waits for the next request line whose path starts with `path` and gives it whole; the
    // lines before it are dropped.
    std::optional<std::string> wait_for_request(std::string_view scheme, std::string_view path) {
        return wait_for_line(std::string(scheme) + " GET " + std::string(path));
    }
    // The same for any line the server prints.
    std::optional<std::string> wait_for_line(std::string_view head) {
        while (auto line = m_server.next_line())
            if (line->rfind(head, 0) == 0) return line;
        ADD_FAILURE() << "the fake update server printed no line starting with " << head;
        return std::nullopt;
    }
    // The request lines among them whose path starts with `path`.
    std::vector<std::string> requests_to(std::string_view scheme, std::string_view path) {
        std::vector<std::string> out;
        const std::string head = std::string(scheme) + " GET " + std::string(path);
        for (const std::string& line : lines_so_far())
            if (line.rfind(head, 0) == 0) out.push_back(line);
        return out;
    }

private:
    static std::filesystem::path made_folder(std::filesystem::path dir) {
        std::filesystem::create_directories(dir);
        return dir;
    }
    std::filesystem::path m_folder;
    TestCertificates m_certs;
    TestServer m_server;
    std::string m_other_origin;
    int m_markers = 0;
};

}  // namespace quorvane::test
