#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"

// What one model request of a turn gives back, whichever backend answered it.
namespace quorvane::agent {

struct ModelReply {
    enum class Kind {
        Text,    // the model asked for no tool: `text` is its whole reply
        Blocks,  // `blocks`: the record's text and tool_use blocks, in order
    };
    Kind kind = Kind::Text;
    std::string text;
    nlohmann::json blocks = nlohmann::json::array();

    static ModelReply of_text(std::string text) { return {Kind::Text, std::move(text), nlohmann::json::array()}; }
    static ModelReply of_blocks(nlohmann::json blocks) { return {Kind::Blocks, {}, std::move(blocks)}; }
};

// Whether a failed model request is worth sending again: its outermost message, lower-cased,
// names a dropped or cut connection, a time-out, an overloaded or rate-limited service, or a
// server error. Both the HTTP backends and the turn's command-line retries ask it.
bool is_transient_error(const Error& error);

}  // namespace quorvane::agent
