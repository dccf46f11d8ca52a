/*
 * Turns a status number into text through a binary search over one compile-time table ordered by
 * code. `reason_phrase` does the lookup, and `status_with_reason` builds on it, taking an empty
 * view to mean that the code has no phrase. The table is constant, so calls need no set-up, order
 * or locking.
 */
#include "host/http_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace quorvane::host {
namespace {

struct Phrase {
    uint16_t status;
    // Views a string literal, so a phrase handed out stays valid for the whole run.
    std::string_view text;
};

// The IANA registry of status codes, in ascending order.
constexpr std::array phrases = {
    Phrase{100, "Continue"},
    Phrase{101, "Switching Protocols"},
    Phrase{102, "Processing"},
    Phrase{103, "Early Hints"},
    Phrase{200, "OK"},
    Phrase{201, "Created"},
    Phrase{202, "Accepted"},
    Phrase{203, "Non-Authoritative Information"},
    Phrase{204, "No Content"},
    Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"},
    Phrase{207, "Multi-Status"},
    Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"},
    Phrase{300, "Multiple Choices"},
    Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"},
    Phrase{303, "See Other"},
    Phrase{304, "Not Modified"},
    Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"},
    Phrase{308, "Permanent Redirect"},
    Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"},
    Phrase{402, "Payment Required"},
    Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"},
    Phrase{405, "Method Not Allowed"},
    Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"},
    Phrase{408, "Request Timeout"},
    Phrase{409, "Conflict"},
    Phrase{410, "Gone"},
    Phrase{411, "Length Required"},
    Phrase{412, "Precondition Failed"},
    Phrase{413, "Payload Too Large"},
    Phrase{414, "URI Too Long"},
    Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"},
    Phrase{417, "Expectation Failed"},
    Phrase{418, "I'm a teapot"},
    Phrase{421, "Misdirected Request"},
    Phrase{422, "Unprocessable Entity"},
    Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"},
    Phrase{425, "Too Early"},
    Phrase{426, "Upgrade Required"},
    Phrase{428, "Precondition Required"},
    Phrase{429, "Too Many Requests"},
    Phrase{431, "Request Header Fields Too Large"},
    Phrase{451, "Unavailable For Legal Reasons"},
    Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"},
    Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"},
    Phrase{506, "Variant Also Negotiates"},
    Phrase{507, "Insufficient Storage"},
    Phrase{508, "Loop Detected"},
    Phrase{510, "Not Extended"},
    Phrase{511, "Network Authentication Required"},
};
// The binary search below relies on this order, so an entry added out of place stops the build
// instead of making lookups miss. Equal neighbours would still pass, and the search would then
// find the first of them.
static_assert(std::is_sorted(phrases.begin(), phrases.end(),
                             [](const Phrase& a, const Phrase& b) { return a.status < b.status; }));

}  // namespace

std::string_view reason_phrase(uint16_t status) {
    // Finds the first entry whose code is not below `status`: 404 lands on its own entry, 306 on
    // the one for 307, and 600 on the end.
    auto it = std::lower_bound(phrases.begin(), phrases.end(), status,
                               [](const Phrase& p, uint16_t s) { return p.status < s; });
    // The end is ruled out before `it` is read; the equality test then turns down a near match, so
    // 306 does not get the phrase of 307.
    return it != phrases.end() && it->status == status ? it->text : std::string_view{};
}

std::string status_with_reason(uint16_t status) {
    const std::string_view phrase = reason_phrase(status);
    // Without a phrase the number stands alone, with no trailing space: 299 gives "299".
    return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

}  // namespace quorvane::host
