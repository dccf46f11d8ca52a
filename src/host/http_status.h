#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// HTTP status codes as people read them. The HTTP client gives only the number; log lines and
// messages print it with its standard reason phrase.
namespace quorvane::host {

// The standard reason phrase of `status` ("Too Many Requests" for 429); empty for a code the
// standard does not name.
std::string_view reason_phrase(uint16_t status);

// "429 Too Many Requests", or the bare number for a code without a standard phrase.
std::string status_with_reason(uint16_t status);

}  // namespace quorvane::host
