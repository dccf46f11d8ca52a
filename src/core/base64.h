#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quorvane::core {

// Standard base64: the RFC 4648 alphabet, "=" filling the last group, no line breaks.
std::string base64_encode(std::span<const uint8_t> bytes);
// The same text appended to `out`.
void base64_append(std::string& out, std::span<const uint8_t> bytes);

// Decodes standard base64 and accepts nothing else: the length a multiple of 4, "=" only at the
// end (one or two), the bits a short last group leaves over zero, no white space or any other
// byte. So one text has one meaning, and a file damaged in its middle is refused instead of read
// around. The error (InvalidData) is one of "Invalid symbol {byte}, offset {n}.", "Invalid input
// length: {symbols}", "Invalid last symbol {byte}, offset {n}." and "Invalid padding", checked in
// that order; it names one byte at most, never the text.
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace quorvane::core
