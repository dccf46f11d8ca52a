#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "host/http_client.h"

// The HTTP client of the update traffic (the manifest and the packages): https only, with
// certificate verification always on, over the run's roots (the system's plus SSL_CERT_FILE).
// Any thread.
namespace quorvane::update {

inline constexpr std::string_view update_user_agent = "RodorovoDeriz";
constexpr std::chrono::milliseconds update_connect_timeout{5'000};

class UpdateHttpClient {
public:
    // One GET of `url`, which must start with "https://" (anything else fails as a transport
    // error would, before any connection). A body longer than `max_body_bytes`, announced or
    // sent, fails the request. A `stop` that turns true ends the transfer.
    Result<host::HttpResponse> get(const std::string& url, uint64_t max_body_bytes,
                                   const std::atomic<bool>* stop = nullptr) const;
    // The same GET handed to `sink` as it arrives, under package_stream_limits of the client's
    // time-out. The sink bounds the body itself.
    Result<host::StreamEnd> stream(const std::string& url, host::StreamSink& sink,
                                   const std::atomic<bool>* stop = nullptr) const;

private:
    friend Result<UpdateHttpClient> update_http_client(uint64_t seconds);
    UpdateHttpClient(std::shared_ptr<host::HttpClient> client, std::chrono::seconds timeout);
    std::shared_ptr<host::HttpClient> m_client;
    std::chrono::seconds m_timeout;
};

// What a streamed package request may take: `timeout` in all, the body included, 5 s of it to
// connect, no shorter wait for the head or between bytes, redirects followed on https only.
host::StreamLimits package_stream_limits(std::chrono::seconds timeout);

// A client whose requests may take `seconds` in all, 5 of them to connect. Fails when
// SSL_CERT_FILE names no usable bundle.
Result<UpdateHttpClient> update_http_client(uint64_t seconds);

}  // namespace quorvane::update
