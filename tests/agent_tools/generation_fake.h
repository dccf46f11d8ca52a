#pragma once
// The fake model service (tests/fixtures/agent/model_server.py) standing in for every image and
// sound service at once, and what its answers and records look like to the generation tests.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/image_requests.h"
#include "core/base64.h"
#include "desktop/model_fake.h"
#include "support/test_support.h"

namespace quorvane::agent_tools::testing_fake {

using json = nlohmann::json;

inline constexpr std::string_view referer = "https://site.example";

inline std::vector<uint8_t> png_bytes() { return test::read_bytes(test::fixture_source("textures/gradient.png")); }
inline std::vector<uint8_t> jpeg_bytes() { return test::read_bytes(test::fixture_source("textures/baseline.jpg")); }

struct GenerationFake {
    test::ModelFake fake;

    std::string origin() const { return fake.url(""); }

    // Every service's origin at the fake.
    GenerationTarget target() const {
        GenerationTarget target;
        target.hosts = {origin(), origin(), origin(), origin(), std::string(referer)};
        return target;
    }

    // A JSON answer.
    static json answer(const json& body, int status = 200) { return {{"status", status}, {"body", {{"json", body}}}}; }
    // An answer of exactly these bytes.
    static json bytes_answer(std::span<const uint8_t> bytes, int status = 200) {
        return {{"status", status}, {"body", {{"base64", core::base64_encode(bytes)}}}};
    }
    static json text_answer(std::string_view text, int status = 200) {
        return bytes_answer({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, status);
    }
    // An image answer: {list: [{member: base64 of the bytes}]}.
    static json image_answer(std::string_view list, std::string_view member, std::span<const uint8_t> bytes) {
        return answer({{list, json::array({{{member, core::base64_encode(bytes)}}})}});
    }
};

// A recorded header's value, the name matched in any case.
inline std::optional<std::string> header(const json& request, std::string_view name) {
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (const auto& pair : request["headers"])
        if (lower(pair[0].get<std::string>()) == lower(std::string(name))) return pair[1].get<std::string>();
    return std::nullopt;
}

// A recorded request's body, byte for byte.
inline std::string body_of(const json& request) {
    auto bytes = core::base64_decode(request["body_base64"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<no body>");
}

inline std::string text_of(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace quorvane::agent_tools::testing_fake
