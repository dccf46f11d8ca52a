#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/providers.h"
#include "core/result.h"

// The text of a saved session file, written and read without the agent's state: saving, the
// listing and resume go through these, and so does the session file fuzzer.
namespace quorvane::agent {

// A session file past this is refused unread: the record holds screenshots, but not that many.
constexpr uint64_t max_session_file_bytes = uint64_t{256} << 20;
// Arrays and objects nested deeper than this make a session file unreadable: the record is a
// few levels deep, and every later step over it (saving, sending) would recurse that far.
constexpr size_t max_session_nesting = 256;

// What the parsed form of a session may take in memory, weighed as it is built (see
// parsed_session_bytes): a file of tiny values ("{}," is an object in three bytes) parses into some
// thirty times its size, so the file bound alone does not bound what reading it holds. A record
// of text and screenshots weighs about its file's size.
constexpr uint64_t max_session_parsed_bytes = uint64_t{512} << 20;

// The parsed file, or the parser's own account of what is wrong with it. A file whose parsed form
// would pass max_session_parsed_bytes is refused while it is read, before it holds more, with
// an error of kind InvalidInput.
Result<nlohmann::json> parse_session_text(std::string_view text);

// The memory `value` takes once parsed, as the reader weighs it: each value, array, object, member
// and text counted at what the JSON library and the allocator give it on this platform.
uint64_t parsed_session_bytes(const nlohmann::json& value);

// How many messages the session file holds, counted as it is read in pieces: what the count
// holds does not grow with the file, where parsing it whole would build every message. The
// verdicts and errors are those of reading the file (within max_session_file_bytes, UTF-8) and
// parse_session_text; 0 for a file that parses without a "messages" array.
Result<size_t> count_session_messages(const std::filesystem::path& file);

// The "messages" array of a parsed session file; nullptr when it is not an object holding one.
const nlohmann::json* session_messages(const nlohmann::json& session);

// The target a session file names: "active" when it is a string, else "active_mod" when that is
// one (a mod); nothing otherwise. The name is as written: the caller checks it.
std::optional<ActiveTarget> session_target(const nlohmann::json& session);

// The file's text for `messages`: {"id", "messages"} with every text of the record redacted (the
// Anthropic-style keys and `held_keys`), the keys sorted, two-space indentation, no final line
// feed, and invalid UTF-8 replaced. Built message by message: no copy of the whole record is made.
std::string session_file_text(std::string_view id, std::span<const nlohmann::json> messages,
                              std::span<const std::string_view> held_keys);

// The bytes `message` takes in that text: its redacted text at its depth, the indentation before
// it and the separator after it. Counted without writing the text out.
uint64_t session_message_bytes(const nlohmann::json& message, std::span<const std::string_view> held_keys);

// The bytes of session_file_text for `count` messages that take `message_bytes` together (the sum
// of their session_message_bytes).
uint64_t session_file_bytes(std::string_view id, size_t count, uint64_t message_bytes);

}  // namespace quorvane::agent
