#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model_reply.h"
#include "agent/stream_lines.h"
#include "host/agent_handle.h"
#include "support/test_support.h"

// What the decoder tests read back: a recorded stream fed in pieces of a given size through the
// line splitter, one decoder call per data line, and what reached the output after each line.
namespace quorvane::agent::decoding {

using nlohmann::json;

struct Decoded {
    ModelReply reply;
    std::vector<std::string> chunks;  // the output's text after each line that pushed any
};

inline std::string recorded_stream(std::string_view name) {
    return test::read_text(test::fixture_source("agent/streams/" + std::string(name)));
}

// The piece sizes every stream is fed in: bytes one by one, odd cuts, and whole.
inline const size_t piece_sizes[] = {1, 3, 7, 61, 1 << 20};

// Feeds `body` in pieces of `piece` bytes; `on_line` gets each line and the output.
template <typename OnLine>
std::vector<std::string> feed_lines(std::string_view body, size_t piece, host::AgentOutput& output, OnLine on_line) {
    std::vector<std::string> chunks;
    StreamLines lines;
    auto take = [&](std::string_view line) {
        on_line(line);
        if (std::string shown = host::drain_concat_strings(output); !shown.empty()) chunks.push_back(std::move(shown));
    };
    for (size_t at = 0; at < body.size(); at += piece) {
        lines.push(body.substr(at, piece));
        while (auto line = TRY_OR_FAIL(lines.next())) take(*line);
    }
    if (auto line = TRY_OR_FAIL(lines.last())) take(*line);
    return chunks;
}

// The reply as one JSON value, so a table can hold the expected one: {"text": …} or {"blocks": …}.
inline json reply_json(const ModelReply& reply) {
    if (reply.kind == ModelReply::Kind::Text) return {{"text", reply.text}};
    return {{"blocks", reply.blocks}};
}

}  // namespace quorvane::agent::decoding
