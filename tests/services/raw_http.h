/*
 * Turns one request on a loopback socket into a status, headers and body that a test can compare.
 * RawClient owns the socket and moves raw bytes, parse_reply splits the text it collected, and
 * http_exchange joins the two for the common case. The end of a reply is the server closing the
 * connection, not a Content-Length, so a server that keeps the connection open makes the read last
 * until its time limit.
 */
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A plain TCP client for the local HTTP server's tests: it sends exactly the bytes a test gives
// and reads whatever comes back, so malformed and slow requests can be made on purpose.
namespace quorvane::test {

class RawClient {
public:
    explicit RawClient(uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // The destructor closes the descriptor, so a copy would close it a second time.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }

    // One call may take only part of the bytes, so the loop drops what was sent and goes on with
    // the rest. MSG_NOSIGNAL makes a connection closed by the server return false here instead of
    // killing the test process with SIGPIPE.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    void close_write() { ::shutdown(m_fd, SHUT_WR); }

    // Everything until the server closes, or what came within `limit` (then `timed_out`).
    std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        m_timed_out = false;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                m_timed_out = true;
                return out;
            }
            pollfd p{m_fd, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            // Back to the top, where the deadline check sets m_timed_out; returning here would
            // look like a close by the server.
            if (ready == 0) continue;
            if (ready < 0) return out;
            char buffer[65536];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return out;  // closed (or reset)
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    bool timed_out() const { return m_timed_out; }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_timed_out = false;
};

struct RawReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // Gives the first match only, and the name must be in lower case, as parse_reply stores it.
    // Use count to notice a repeated header.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
    size_t count(std::string_view name) const {
        size_t n = 0;
        for (const auto& h : headers) n += h.first == name;
        return n;
    }
};

// Splits one whole HTTP/1.1 reply; status 0 when `text` holds none.
inline RawReply parse_reply(const std::string& text) {
    RawReply reply;
    size_t head_end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return reply;
    // In "HTTP/1.1 201 Created" the code is the three characters from index 9.
    reply.status = std::stoi(text.substr(9, 3));
    // With no headers the status line ends at head_end, so this lands past it and the loop is
    // skipped.
    size_t line = text.find("\r\n") + 2;
    while (line < head_end) {
        size_t end = text.find("\r\n", line);
        std::string field = text.substr(line, end - line);
        size_t colon = field.find(':');
        std::string name = field.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = colon == std::string::npos ? "" : field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(name, value);
        line = end + 2;
    }
    // The body is taken as it came: chunked coding is not undone and Content-Length is not
    // compared.
    reply.body = text.substr(head_end + 4);
    return reply;
}

// One request on a fresh connection, read until the server closes.
inline RawReply http_exchange(uint16_t port, std::string_view request) {
    RawClient client(port);
    if (!client.connected() || !client.send(request)) return {};
    return parse_reply(client.read_all());
}

}  // namespace quorvane::test
