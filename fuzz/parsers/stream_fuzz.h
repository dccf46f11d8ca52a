#pragma once
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model_reply_stream.h"
#include "fuzz_check.h"
#include "host/agent_handle.h"

// One streamed reply body, decoded as the HTTP backend decodes it: whole, a byte at a time, and
// in pieces cut where the input's own hash says. The pieces a transfer arrives in must not
// change what the user sees or what the turn gets.
namespace quorvane::fuzz {

struct DecodedStream {
    std::string shown;   // what the output streamed to the user
    std::string result;  // the reply (its kind, text and blocks as JSON), or the error
    bool operator==(const DecodedStream&) const = default;
};

inline DecodedStream decode_stream(agent::WireFormat format, const std::vector<std::string_view>& pieces) {
    host::AgentOutput output;
    const std::atomic<bool> cancel{false};
    agent::ModelReplyStream stream(format, output, cancel);
    stream.reader().on_status(200);
    for (std::string_view piece : pieces)
        if (!stream.reader().on_body(piece)) break;
    auto reply = stream.finish(host::StreamEnd::Complete);
    DecodedStream decoded{host::drain_concat_strings(output), {}};
    if (!reply) {
        decoded.result = "error: " + reply.error().to_string();
    } else {
        // The blocks go into the record, which is saved and sent again: dumping them is the
        // next step every reply meets.
        decoded.result = fmt::format("{} {} {}", reply->kind == agent::ModelReply::Kind::Text ? "text" : "blocks",
                                     reply->text, reply->blocks.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return decoded;
}

// Cut points from a hash of the body, so each input splits its own way and a crash reproduces.
inline std::vector<std::string_view> hashed_pieces(std::string_view body) {
    uint64_t state = 1469598103934665603ull;
    for (unsigned char c : body) state = (state ^ c) * 1099511628211ull;
    std::vector<std::string_view> pieces;
    size_t at = 0;
    while (at < body.size()) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Mostly short pieces, now and then a long one: both cut lines, characters and escapes.
        const size_t span = (state >> 60) < 12 ? 1 + (state >> 33) % 8 : 1 + (state >> 33) % 512;
        pieces.push_back(body.substr(at, span));
        at += pieces.back().size();
    }
    return pieces;
}

inline void fuzz_event_stream(agent::WireFormat format, const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const DecodedStream whole = decode_stream(format, {body});
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    FUZZ_REQUIRE(decode_stream(format, bytes) == whole, "a byte at a time decodes as the whole body");
    FUZZ_REQUIRE(decode_stream(format, hashed_pieces(body)) == whole, "any pieces decode as the whole body");
}

}  // namespace quorvane::fuzz
